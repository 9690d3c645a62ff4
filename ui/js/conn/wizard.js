// The connection wizard: one SSH host described in a form, then a quick connect, a
// save and connect, or an update of a saved host (the flows live in Connections).
(function () {
  'use strict';

  const DEFAULT_PORT = '22';
  const DEFAULT_COLOR = '#cccccc';
  const BUTTONS = ['wiz-btn-connect', 'wiz-btn-save-connect', 'wiz-btn-cancel'];

  function $(id) { return document.getElementById(id); }

  // A fresh copy of a button drops whatever an earlier init bound to it.
  function rebind(id, handler) {
    const b = $(id);
    if (!b) return;
    const copy = b.cloneNode(true);
    b.parentNode.replaceChild(copy, b);
    copy.addEventListener('click', function (e) {
      e.preventDefault();
      handler();
    });
  }

  // Empty means the default; anything else must be a plain port number.
  function readPort(text) {
    const t = String(text).trim();
    if (t === '') return Number(DEFAULT_PORT);
    if (!/^\d+$/.test(t)) return null;
    const n = Number(t);
    return n >= 1 && n <= 65535 ? n : null;
  }

  let busy = false;

  function setBusy(on) {
    busy = on;
    BUTTONS.forEach(function (id) {
      const b = $(id);
      if (b && id !== 'wiz-btn-cancel') b.disabled = on;
    });
  }

  // Runs one flow with the buttons disabled until it settles.
  async function run(flow) {
    if (busy) return;
    setBusy(true);
    try {
      await flow();
    } finally {
      setBusy(false);
    }
  }

  const ConnWizard = {
    callback: null,
    // The saved host the form was filled from (an edit), or null.
    editedId: null,

    init: function () {
      rebind('wiz-btn-connect', function () {
        const data = ConnWizard.validate();
        const action = ConnWizard.callback;
        if (!data || !action) return;
        run(function () { return action(data); });
      });
      rebind('wiz-btn-save-connect', function () { ConnWizard.onSaveAndConnect(); });
      rebind('wiz-btn-cancel', function () { ConnWizard.hide(); });
    },

    show: function (callback, buttonText) {
      const modal = $('connection-wizard-modal');
      if (!modal) return;
      modal.style.display = 'flex';
      $('wiz-name').value = '';
      $('wiz-host').value = '';
      $('wiz-user').value = '';
      $('wiz-pass').value = '';
      $('wiz-port').value = DEFAULT_PORT;
      $('wiz-color').value = DEFAULT_COLOR;
      $('wiz-host').focus();
      $('wiz-btn-connect').textContent = buttonText || 'Connect';
      ConnWizard.callback = callback || null;
      ConnWizard.editedId = null;
    },

    // Fills the form from a saved host; the password is never part of it.
    fill: function (rec) {
      ConnWizard.editedId = rec.id || null;
      $('wiz-name').value = rec.name || '';
      $('wiz-host').value = rec.host || '';
      $('wiz-user').value = rec.user || '';
      $('wiz-port').value = rec.port === undefined || rec.port === null ? DEFAULT_PORT : String(rec.port);
      if (rec.color) $('wiz-color').value = rec.color;
    },

    hide: function () {
      const modal = $('connection-wizard-modal');
      if (modal) modal.style.display = 'none';
      const pass = $('wiz-pass');
      if (pass) pass.value = '';
      ConnWizard.callback = null;
      ConnWizard.editedId = null;
    },

    validate: function () {
      const host = $('wiz-host').value.trim();
      const user = $('wiz-user').value.trim();
      const name = $('wiz-name').value.trim();
      if (host === '') {
        window.alert('Host is required');
        $('wiz-host').focus();
        return null;
      }
      if (user === '') {
        window.alert('User is required');
        $('wiz-user').focus();
        return null;
      }
      const port = readPort($('wiz-port').value);
      if (port === null) {
        window.alert('Port must be a whole number from 1 to 65535');
        $('wiz-port').focus();
        return null;
      }
      return {
        friendlyName: name || user + '@' + host,
        host: host,
        user: user,
        pass: $('wiz-pass').value,
        port: port,
        color: $('wiz-color').value.toLowerCase()
      };
    },

    onSaveAndConnect: function () {
      if (busy) return Promise.resolve();
      const data = ConnWizard.validate();
      if (!data) return Promise.resolve();
      return run(async function () {
        console.log('[Wizard] Attempting to save host:', data.host);
        const before = new Set(ConnStore.savedIds());
        const args = {
          name: data.friendlyName, host: data.host, user: data.user, pass: data.pass || '',
          port: data.port, color: data.color
        };
        // From an edit an empty field keeps the edited host's password, which the
        // page never holds: the back end copies it.
        if (args.pass === '' && ConnWizard.editedId) args.passFrom = ConnWizard.editedId;
        try {
          await invoke('save_ssh_host', args);
          console.log('[Wizard] Backend save success. Reloading store...');
          await ConnStore.load();
          Connections.render();
          // The host just saved is the one whose id is new, whatever else shares its address.
          const saved = ConnStore.items.find(function (i) {
            return i.status === 'Offline' && i.type === 'ssh' && !before.has(i.savedId) && i.hostData &&
              i.hostData.hostname === data.host && i.hostData.username === data.user && i.name === data.friendlyName;
          });
          if (saved) {
            console.log('[Wizard] Connecting via Saved Profile:', saved.savedId);
            Connections.connectSaved(saved);
          } else {
            console.log('[Wizard] Profile not found in store after save? Connecting ad-hoc.');
            Connections.handleConnect(data);
          }
          ConnWizard.hide();
        } catch (e) {
          console.error('[Wizard] Save Error:', String(e));
          window.alert('Failed to save connection:\n' + e);
        }
      });
    }
  };

  window.ConnWizard = ConnWizard;
})();
