// The page's own state, the bridge to the back end and the start of background work.
// The bridge object is injected before any page script runs; without it the page
// cannot work at all, so a missing bridge stops here.
window.invoke = window.__PALISANDRIX__.invoke;
window.listen = window.__PALISANDRIX__.listen;

window.AppState = {
  serial: { term: null, fit: null, activeSessionId: null },
  ssh: { sessions: {}, activeSessionId: null },
  shelf: { open: true },
  // Page log. Callers pass their own message; bridge arguments (which may hold
  // passwords) are never written here.
  log: function (msg) {
    console.log('[' + new Date().toLocaleTimeString() + '] ' + msg);
  }
};

// Background loops and listeners, started once by the start-up sequence.
async function startPoller() {
  pollSerialLoop();
  await initSshListeners();
  initShelf();
}

listen('debug-log', function (e) {
  AppState.log('[Backend] ' + e.payload);
});
