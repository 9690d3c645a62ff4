// Puts the dialogs and menus into the page once, and wires the security settings.
(function () {
  'use strict';

  const DIALOG_IDS = {
    genericModal: 'modal-overlay',
    progressModal: 'progress-modal',
    aboutModal: 'about-modal',
    connectionWizard: 'connection-wizard-modal',
    syncWizard: 'sync-wizard-modal',
    checkpointWizard: 'checkpoint-wizard-modal'
  };
  const KEYBOARD_DELAY_MS = 100;

  // sftpContextMenu -> sftp-ctx-menu
  function menuId(key) {
    const words = key.replace(/([A-Z])/g, ' $1').trim().toLowerCase().split(/\s+/);
    const n = words.length;
    if (n >= 2 && words[n - 2] === 'context' && words[n - 1] === 'menu') words.splice(n - 2, 2, 'ctx', 'menu');
    return words.join('-');
  }

  function hideAbout() {
    const about = document.getElementById('about-modal');
    if (about) about.style.display = 'none';
    Templates.clearSecurityFields();
  }

  const BACKGROUND_CLOSE = {
    'connection-wizard-modal': function () { if (window.ConnWizard && ConnWizard.hide) ConnWizard.hide(); },
    'sync-wizard-modal': function () { if (window.SyncWizard && SyncWizard.hide) SyncWizard.hide(); },
    'checkpoint-wizard-modal': function () { if (window.CheckpointWizard && CheckpointWizard.hide) CheckpointWizard.hide(); },
    'about-modal': hideAbout
  };

  // Template markup is our own constant text; nothing from outside goes through here.
  Templates.injectModal = function (id, html, className) {
    if (document.getElementById(id)) return;
    const el = document.createElement('div');
    el.id = id;
    el.className = className || 'modal-overlay';
    el.style.display = 'none';
    if (id.indexOf('wizard') >= 0 || id.indexOf('about') >= 0) el.style.zIndex = '6000';
    el.innerHTML = html;
    document.body.appendChild(el);
  };

  Templates.injectMenu = function (id, html) {
    if (document.getElementById(id)) return;
    const el = document.createElement('div');
    el.id = id;
    el.className = 'ctx-menu';
    el.style.display = 'none';
    el.innerHTML = html;
    document.body.appendChild(el);
  };

  Templates.inject = function () {
    if (document.getElementById('about-modal')) return;
    console.log('[Loader] Injecting templates...');
    Object.keys(Templates.Modals).forEach(function (key) {
      const id = DIALOG_IDS[key];
      if (!id) return;
      Templates.injectModal(id, Templates.Modals[key], key === 'progressModal' ? 'progress-modal' : 'modal-overlay');
    });
    Object.keys(Templates.Menus || {}).forEach(function (key) {
      Templates.injectMenu(menuId(key), Templates.Menus[key]);
    });
    if (window.KeyboardRenderer) setTimeout(function () { KeyboardRenderer.render(); }, KEYBOARD_DELAY_MS);

    window.addEventListener('click', function (e) {
      const el = e.target;
      const close = el && el.id ? BACKGROUND_CLOSE[el.id] : null;
      if (close && el.style.display !== 'none') close();
    });
    const closeBtn = document.getElementById('btn-about-close');
    if (closeBtn) closeBtn.addEventListener('click', hideAbout);
    // Escape closes the about box (and the keyboard map in it) as Close does. The
    // wizards keep their own close rules: a half-typed form never goes on a stray key.
    document.addEventListener('keydown', function (e) {
      const about = document.getElementById('about-modal');
      if (e.key !== 'Escape' || !about || about.style.display === 'none') return;
      e.preventDefault();
      hideAbout();
    });
  };

  // Security settings. The back end wants the current password to change or remove a
  // set one, so the form asks for it while the key is protected. Success is judged by
  // the status read back afterwards, never by the call alone.
  Templates.initSecurityUI = function () {
    const changeBtn = document.getElementById('btn-sec-change');
    if (!changeBtn) return;
    const $ = function (id) { return document.getElementById(id); };
    const form = $('sec-form');
    const oldPass = $('sec-old-pass');
    const newPass = $('sec-new-pass');
    const confirmPass = $('sec-confirm-pass');
    const saveBtn = $('btn-sec-save');
    const cancelBtn = $('btn-sec-cancel');
    const removeBtn = $('btn-sec-remove');
    const msg = $('sec-msg');
    const statusText = $('sec-status-text');
    let encrypted = null;
    let busy = false;

    function clearFields() {
      [oldPass, newPass, confirmPass].forEach(function (f) { if (f) f.value = ''; });
    }
    Templates.clearSecurityFields = clearFields;

    function setBusy(on) {
      busy = on;
      [changeBtn, saveBtn, cancelBtn, removeBtn].forEach(function (b) { if (b) b.disabled = on; });
    }

    function showMessage(text) {
      if (msg) msg.textContent = text || '';
    }

    function applyStatus(isEncrypted) {
      encrypted = isEncrypted;
      statusText.textContent = isEncrypted ? 'Encrypted' : 'Plain';
      statusText.style.color = isEncrypted ? '#50fa7b' : '#f1fa8c';
      changeBtn.textContent = isEncrypted ? 'Change Password' : 'Set Master Password';
      removeBtn.style.display = isEncrypted ? 'block' : 'none';
      if (oldPass) oldPass.classList.toggle('hidden', !isEncrypted);
    }

    function closeForm() {
      form.style.display = 'none';
      changeBtn.style.display = 'block';
      clearFields();
      showMessage('');
    }

    Templates.refreshSecurityStatus = async function () {
      try {
        const status = await invoke('get_security_status');
        applyStatus(status === true);
        return status === true;
      } catch (e) {
        return null;  // the status line keeps its last answer
      }
    };

    // Sends one change; true when the status read back shows the wanted state.
    async function apply(newValue, wantEncrypted) {
      setBusy(true);
      showMessage('');
      try {
        const args = { newPass: newValue };
        if (encrypted) args.oldPass = oldPass ? oldPass.value : '';
        await invoke('set_master_password', args);
      } catch (e) {
        showMessage(String(e));
        return false;
      } finally {
        clearFields();
        setBusy(false);
      }
      const status = await Templates.refreshSecurityStatus();
      if (status !== wantEncrypted) {
        showMessage(status === null ? 'Could not read the security status' : 'The password was not changed');
        return false;
      }
      return true;
    }

    changeBtn.addEventListener('click', function () {
      changeBtn.style.display = 'none';
      form.style.display = 'flex';
      showMessage('');
      (encrypted && oldPass ? oldPass : newPass).focus();
    });

    cancelBtn.addEventListener('click', closeForm);

    saveBtn.addEventListener('click', async function () {
      if (busy) return;
      const a = newPass.value;
      const b = confirmPass.value;
      if (a !== b) {
        window.alert('Passwords do not match');
        return;
      }
      if (a === '') return;
      if (await apply(a, true)) {
        window.alert('Password Set');
        closeForm();
      }
    });

    removeBtn.addEventListener('click', async function () {
      if (busy) return;
      const sure = await Modal.confirm('Remove the master password? The inventory key will then be stored without protection.',
                                       'Remove Password');
      if (!sure) return;
      if (await apply(null, false)) {
        window.alert('Password Removed');
        closeForm();
      }
    });
  };
})();
