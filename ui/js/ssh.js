// Start-up of the SSH view, called once by the page start-up.
function initSSH() {
  SshSession.init();
}

// The terminals' events, listened to once by the background start-up.
async function initSshListeners() {
  await Promise.all([
    listen('ssh-data', function (e) {
      const p = e.payload;
      if (!p) return undefined;
      return SshSession.deliver(p.id, p.data);
    }),
    listen('ssh-metrics', function (e) {
      const p = e.payload;
      if (!p) return;
      if (SshSession.recordMetrics(p.id, p.stats)) updateMetrics(p.stats);
    }),
    listen('ssh-ended', function (e) {
      const p = e.payload;
      if (!p) return;
      SshSession.end(p.id, p.reason);
    })
  ]);
  AppState.log('SSH Event Listeners Initialized');
}
