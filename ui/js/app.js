// Start-up of the page: lock screen, loading the inventory, reload keys, file drops,
// the about button, the close protocol and the unsaved-editor guard.

// Looked up at each call, so a stand-in bridge set by a test reaches start-up too.
function appInvoke(cmd, args) { return window.invoke(cmd, args); }

let unlockRunning = false;
let closeQuestionOpen = false;

function lockElements() {
  return {
    screen: document.getElementById('lock-screen'),
    title: document.querySelector('#lock-screen .lock-title'),
    row: document.querySelector('#lock-screen .lock-row'),
    field: document.getElementById('unlock-pass'),
    button: document.getElementById('btn-unlock'),
    msg: document.getElementById('unlock-msg'),
    retry: document.getElementById('btn-lock-retry')
  };
}

function showLockScreen(mode, message) {
  const el = lockElements();
  if (!el.screen) return;
  const failed = mode === 'error';
  el.screen.classList.toggle('lock-error', failed);
  el.title.textContent = failed ? 'Palisandrix' : 'Palisandrix Locked';
  el.row.classList.toggle('hidden', failed);
  el.retry.classList.toggle('hidden', !failed);
  el.msg.textContent = message || '';
  el.screen.style.display = 'flex';
  (failed ? el.retry : el.field).focus();
}

function hideLockScreen() {
  const el = lockElements();
  if (el.screen) el.screen.style.display = 'none';
}

async function checkLockStatus() {
  let locked;
  try {
    locked = await appInvoke('get_lock_status');
  } catch (e) {
    console.error('Lock check failed:', e);
    // A blank window would leave the user with nothing to do: say so and offer a retry.
    showLockScreen('error', 'Could not read the lock state: ' + e);
    return;
  }
  if (locked === true) {
    showLockScreen('locked', '');
  } else {
    hideLockScreen();
    await performLoad();
  }
}

function setUnlockBusy(on) {
  const el = lockElements();
  unlockRunning = on;
  el.field.disabled = on;
  el.button.disabled = on;
}

async function unlockApp() {
  if (unlockRunning) return;  // repeated Enter during the key derivation
  const el = lockElements();
  const password = el.field.value;
  if (password === '') return;
  setUnlockBusy(true);
  let answer;
  try {
    answer = await appInvoke('unlock_app', { password: password });
  } catch (e) {
    setUnlockBusy(false);
    // Any other refusal (a damaged inventory, say) is shown as the back end words it.
    el.msg.textContent = String(e) || 'Invalid Password';
    el.field.focus();
    el.field.select();
    return;
  }
  if (answer !== true) {
    setUnlockBusy(false);
    el.msg.textContent = 'Internal Error';
    return;
  }
  hideLockScreen();
  el.field.value = '';
  el.msg.textContent = '';
  console.log('[Unlock] Success. Reloading store...');
  try {
    await performLoad();
  } finally {
    setUnlockBusy(false);
  }
}

async function performLoad() {
  if (!window.ConnStore) return;
  await ConnStore.load();
  console.log('[App] Refreshing serial list with loaded names...');
  Serial.refreshList();
  ConnRender.render();
}

function onReloadKey(e) {
  const isR = (e.key === 'r' || e.key === 'R') && (e.ctrlKey || e.metaKey);
  if (e.key !== 'F5' && !isR) return;
  e.preventDefault();
  const sftp = document.getElementById('view-sftp');
  if (sftp && sftp.classList.contains('active')) {
    console.log('[App] Intercepted Ctrl+R -> Refreshing SFTP');
    window.refreshSftp(undefined, false);
  } else {
    console.log('[App] Intercepted Refresh -> Ignored to preserve state');
  }
}

function onAboutClick(e) {
  e.preventDefault();
  const about = document.getElementById('about-modal');
  if (!about) return;
  about.style.display = 'flex';
  Templates.refreshSecurityStatus();
}

function editorIsDirty() {
  return !!(window.SftpEditor && SftpEditor.isDirty === true);
}


async function onCloseRequest() {
  if (closeQuestionOpen) return;  // one question at a time; a second close adds nothing
  closeQuestionOpen = true;
  try {
    if (editorIsDirty()) {
      const leave = await Modal.confirm('You have unsaved changes in the SFTP editor.\n\nExit anyway?', 'Unsaved Changes');
      if (!leave) return;
    }
    appInvoke('force_app_exit').catch(function (e) { console.error('Exit failed:', e); });
  } finally {
    closeQuestionOpen = false;
  }
}

function installEditorGuard() {
  document.body.addEventListener('click', function (e) {
    if (!editorIsDirty()) return;
    const tab = e.target && e.target.closest ? e.target.closest('.tab') : null;
    if (!tab || tab.classList.contains('active') || tab.getAttribute('data-target') === 'view-sftp') return;
    e.preventDefault();
    e.stopPropagation();
    Modal.confirm('You have unsaved changes. Discard them?', 'Unsaved Changes').then(function (discard) {
      if (!discard) return;
      SftpEditor.discardChanges();
      tab.click();
    });
  }, true);
}

document.addEventListener('DOMContentLoaded', async function () {
  console.log('App Starting...');
  Templates.inject();
  Templates.initSecurityUI();
  ConnWizard.init();

  const retry = document.getElementById('btn-lock-retry');
  if (retry) retry.addEventListener('click', function () { checkLockStatus(); });
  try {
    await checkLockStatus();
  } catch (e) {
    // The views, the close protocol and the shelf must still come up.
    console.error('Inventory load failed:', e);
  }

  // A file dropped where nothing takes it must not be opened by the web view.
  window.addEventListener('dragover', function (e) { e.preventDefault(); });
  window.addEventListener('drop', function (e) { e.preventDefault(); });
  document.addEventListener('keydown', onReloadKey);

  initTabs();
  initSerial();
  initSSH();
  initSFTP();
  Connections.init();
  startPoller();

  Utils.bindEnterKey('unlock-pass', unlockApp);
  const unlockBtn = document.getElementById('btn-unlock');
  if (unlockBtn) unlockBtn.addEventListener('click', unlockApp);
  const drawerBtn = document.getElementById('serial-settings-toggle');
  if (drawerBtn) drawerBtn.addEventListener('click', function () { Utils.toggle('serial-settings-drawer'); });
  const aboutBtn = document.getElementById('btn-about');
  if (aboutBtn) aboutBtn.addEventListener('click', onAboutClick);

  await listen('app-close-request', onCloseRequest);
  installEditorGuard();
  window.AppState.started = true;
  window.AppState.startedAt = Date.now();
  console.log('Initialization Complete.');
});
