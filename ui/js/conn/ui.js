// Actions behind the shelf's rows, cards and buttons, and the entry points through
// which the terminal view reports its sessions.
(function () {
  'use strict';

  function selectView(target) {
    const tab = document.querySelector('.tab[data-target="' + target + '"]');
    if (tab) tab.click();
  }

  function toolButton(label, title, open) {
    const b = document.createElement('button');
    b.className = 'icon-btn shelf-tool-btn';
    b.textContent = label;
    b.title = title;
    b.addEventListener('click', function (e) {
      e.stopPropagation();
      open();
    });
    return b;
  }

  // The form's data as the update writes it into a fresh copy of the host record.
  function applyForm(host, data) {
    host.name = data.friendlyName;
    host.hostname = data.host;
    host.username = data.user;
    host.port = data.port;
    host.color = data.color;
    // An empty field keeps the saved password: the form never shows it.
    if (data.pass !== '') host.password = data.pass;
  }

  const Connections = {
    filterText: '',

    init: async function () {
      await ConnStore.load();
      ConnWizard.init();
      const add = document.getElementById('shelf-add-btn');
      if (add) {
        add.addEventListener('click', function (e) {
          e.stopPropagation();
          ConnWizard.show(Connections.handleConnect, 'Connect');
        });
      }
      const filter = document.getElementById('shelf-filter');
      if (filter) {
        filter.addEventListener('input', function () {
          Connections.filterText = filter.value.toLowerCase();
          Connections.render();
        });
      }
      const tools = document.querySelector('#shelf-header .shelf-tools');
      if (tools) {
        tools.replaceChildren(
          toolButton('\uD83D\uDD04 Sync', 'Open Folder Sync Wizard', function () {
            SyncWizard.open();
          }),
          toolButton('\uD83D\uDEE1\uFE0F Checkpoint', 'Auto-Backup Watcher', function () {
            CheckpointWizard.open();
          }));
      }
      Connections.render();
    },

    render: function () {
      if (window.ConnRender) ConnRender.render();
    },

    connectSaved: function (item) {
      selectView('view-ssh');
      SshSession.create(item.name, item.savedId, null);
    },

    deleteSaved: async function (item) {
      const yes = await Modal.confirm('Delete profile "' + item.name + '"?', 'Confirm Delete');
      if (!yes) return;
      try {
        await invoke('delete_ssh_host', { id: item.savedId });
      } catch (e) {
        window.alert('Delete failed: ' + e);
        return;
      }
      await ConnStore.load();
      Connections.render();
    },

    disconnect: async function (id) {
      const item = ConnStore.find(id);
      if (!item || item.type === 'local') return;
      await SshSession.close(id);
    },

    focusTerminal: function (id) {
      selectView('view-ssh');
      if (id === 'local_static') SshSession.create('Local Terminal', 'LOCAL', null);
      else SshSession.activate(id);
    },

    focusSftp: function (id, alt) {
      selectView('view-sftp');
      const item = ConnStore.find(id);
      if (!item) return;
      const hostId = item.hostId === 'quick_connect' ? item.id : item.hostId;
      const existing = Object.values(SftpTabManager.tabs).find(function (t) { return t && t.hostId === hostId; });
      if (existing && !alt) SftpTabManager.activate(existing.id);
      else SftpTabManager.create(item.name, hostId, '.');
      Connections.render();
    },

    // Quick connect: nothing is saved.
    handleConnect: function (data) {
      const payload = { host: data.host, user: data.user, pass: data.pass, port: data.port };
      selectView('view-ssh');
      SshSession.create(data.friendlyName, 'quick_connect', payload);
      ConnWizard.hide();
    },

    editSaved: function (item) {
      ConnWizard.show(function (data) { return Connections.updateSaved(item, data); }, 'Update');
      ConnWizard.fill({
        id: item.savedId,
        name: item.name,
        host: item.hostData ? item.hostData.hostname : '',
        user: item.hostData ? item.hostData.username : '',
        port: item.hostData ? item.hostData.port : 22,
        color: item.hostData && item.hostData.color ? item.hostData.color : null
      });
    },

    // Changes the host in place in a fresh copy of the inventory (same id, key file,
    // group and monitoring kept), so a refused save loses nothing.
    updateSaved: async function (item, data) {
      try {
        const config = await invoke('get_app_config');
        const host = config && config.hosts ? config.hosts[item.savedId] : null;
        if (!host) throw 'This host is no longer saved.';
        applyForm(host, data);
        await invoke('save_app_config', { config: config });
      } catch (e) {
        window.alert(String(e));
        return;
      }
      await ConnStore.load();
      Connections.render();
      ConnWizard.hide();
    },

    add: function (id, name, type, hostId) {
      ConnStore.addActive({ id: id, name: name, type: type, hostId: hostId, status: 'Connecting...' });
      Connections.render();
    },

    remove: function (id) {
      ConnStore.removeById(id);
      Connections.render();
    },

    updateStatus: function (id, status) {
      ConnStore.updateStatus(id, status);
      Connections.render();
    }
  };

  window.Connections = Connections;
})();
