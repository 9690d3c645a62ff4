// Top tabs (one active tab and view at a time) and the folding of the connections shelf.

const TAB_FIT_DELAY_MS = 50;
const SHELF_RESIZE_DELAY_MS = 320;

function switchView(tab) {
  const target = tab.getAttribute('data-target');
  if (!target) return;  // the about button has no view
  const view = document.getElementById(target);
  if (!view) return;
  document.querySelectorAll('.tab').forEach(function (t) { t.classList.remove('active'); });
  document.querySelectorAll('.view-panel').forEach(function (v) { v.classList.remove('active'); });
  tab.classList.add('active');
  view.classList.add('active');

  if (target === 'view-serial') {
    const fit = window.AppState.serial.fit;
    if (fit) setTimeout(function () { fit.fit(); }, TAB_FIT_DELAY_MS);
  } else if (target === 'view-ssh') {
    const ssh = window.AppState.ssh;
    const session = ssh.activeSessionId ? ssh.sessions[ssh.activeSessionId] : null;
    // Only the widget is fitted here; the size reaches the back end on the next resize.
    if (session && session.fit) setTimeout(function () { session.fit.fit(); }, TAB_FIT_DELAY_MS);
  } else if (target === 'view-sftp') {
    handleSftpTabActivation();
  }
  Connections.render();
}

function initTabs() {
  document.querySelectorAll('.tab').forEach(function (tab) {
    tab.addEventListener('click', function () { switchView(tab); });
  });
}

function toggleShelf(open) {
  const shelf = document.getElementById('bottom-shelf');
  if (!shelf) return;
  const state = window.AppState.shelf;
  state.open = typeof open === 'boolean' ? open : !state.open;
  shelf.classList.toggle('shelf-expanded', state.open);
  shelf.classList.toggle('shelf-collapsed', !state.open);
  // Terminals and the editor refit once the height transition has ended.
  setTimeout(function () { window.dispatchEvent(new Event('resize')); }, SHELF_RESIZE_DELAY_MS);
}

function initShelf() {
  const header = document.getElementById('shelf-header');
  if (!header) return;
  header.addEventListener('click', function (e) {
    if (e.target.closest && e.target.closest('.shelf-tools')) return;
    toggleShelf();
  });
}

// ---- sftp browser: handleSftpTabActivation (owned by the SFTP browser) ----
// Choosing the SFTP tab re-lists the active panel, or opens a panel for the active
// terminal session; with neither, the browser column stays empty.
function handleSftpTabActivation() {
  if (!window.SftpTabManager) return;
  const panel = SftpTabManager.getActive();
  if (panel) {
    window.refreshSftp(panel.path);
    return;
  }
  const ssh = window.AppState && AppState.ssh;
  const session = ssh && ssh.activeSessionId ? ssh.sessions[ssh.activeSessionId] : null;
  if (!session) return;
  const hostId = session.hostId === 'quick_connect' ? ssh.activeSessionId : session.hostId;
  SftpTabManager.create(session.name || ssh.activeSessionId, hostId, '.');
}
// ---- end sftp browser ----
