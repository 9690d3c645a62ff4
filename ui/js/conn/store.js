// The shelf's list of connection items: the local computer, the open sessions, the
// saved hosts and the named serial devices. Of each saved host the page keeps only
// what it shows and connects by; passwords never stay in the page.
(function () {
  'use strict';

  const LOCAL_ID = 'local_static';
  const OFFLINE = 'Offline';

  function localItem(withHostData) {
    const item = { id: LOCAL_ID, name: 'This Computer', type: 'local', status: 'Ready', hostId: 'LOCAL' };
    if (withHostData) item.hostData = { color: '#007acc' };
    return item;
  }

  // The fields of a saved host the page may hold.
  function publicHost(h) {
    return {
      id: h.id,
      name: h.name,
      hostname: h.hostname,
      username: h.username,
      port: h.port,
      color: h.color === undefined ? null : h.color
    };
  }

  const byName = new Intl.Collator(undefined, { sensitivity: 'base' });

  // Each load is numbered; an answer older than one already drawn is dropped.
  let loadSeq = 0;
  let appliedSeq = 0;

  const ConnStore = {
    items: [],

    load: async function () {
      console.log('[ConnStore] Loading...');
      const seq = ++loadSeq;
      let config;
      try {
        config = await invoke('get_app_config');
      } catch (e) {
        console.warn('[ConnStore] Load failed (Locked?):', e);
        if (ConnStore.items.length === 0) ConnStore.items.push(localItem(false));
        return;
      }
      if (seq < appliedSeq) return;
      appliedSeq = seq;
      // Taken now, not when the load started, so sessions opened meanwhile stay.
      const kept = ConnStore.items.filter(function (i) { return i.status !== OFFLINE; });
      const local = kept.find(function (i) { return i.id === LOCAL_ID; }) || localItem(true);
      const others = kept.filter(function (i) { return i.id !== LOCAL_ID; });

      const hosts = Object.values((config && config.hosts) || {}).map(publicHost);
      hosts.sort(function (a, b) { return byName.compare(String(a.name), String(b.name)); });
      const saved = hosts.map(function (h) {
        return { id: h.id, savedId: h.id, name: h.name, type: 'ssh', status: OFFLINE, hostData: h };
      });
      const serial = Object.entries((config && config.serial_instances) || {}).map(function (entry) {
        const info = entry[1] || {};
        return {
          id: entry[0], savedId: entry[0], name: info.friendly_name || 'Serial Device', type: 'serial',
          status: OFFLINE, color: info.color === undefined ? null : info.color
        };
      });
      ConnStore.items = [local].concat(others, saved, serial);
    },

    saveSerial: async function (instanceId, name, color) {
      try {
        await invoke('save_serial_device', { instanceId: instanceId, friendlyName: name, color: color });
        await ConnStore.load();
        Serial.refreshList();
      } catch (e) {
        console.error('Failed to save serial info');
        window.alert('Error saving serial device: ' + e);
      }
    },

    addActive: function (rec) {
      if (ConnStore.find(rec.id)) return;
      const item = { id: rec.id, name: rec.name, type: rec.type, status: rec.status || 'Connected', hostId: rec.hostId };
      const at = ConnStore.items.findIndex(function (i) { return i.status === OFFLINE; });
      if (at < 0) ConnStore.items.push(item);
      else ConnStore.items.splice(at, 0, item);
    },

    reorderActive: function (srcId, targetId) {
      const items = ConnStore.items;
      const from = items.findIndex(function (i) { return i.id === srcId; });
      const to = items.findIndex(function (i) { return i.id === targetId; });
      if (from < 0 || to < 0) return;
      const moved = items.splice(from, 1)[0];
      items.splice(to, 0, moved);
    },

    removeById: function (id) {
      if (id === LOCAL_ID) return;
      ConnStore.items = ConnStore.items.filter(function (i) { return i.id !== id; });
    },

    updateStatus: function (id, status) {
      const item = ConnStore.find(id);
      if (item) item.status = status;
    },

    find: function (id) {
      return ConnStore.items.find(function (i) { return i.id === id; });
    },

    getSavedByHostUser: function (host, user) {
      return ConnStore.items.find(function (i) {
        return i.status === OFFLINE && i.hostData && i.hostData.hostname === host && i.hostData.username === user;
      });
    },

    savedIds: function () {
      return ConnStore.items.filter(function (i) { return i.status === OFFLINE && i.type === 'ssh'; })
        .map(function (i) { return i.savedId; });
    }
  };

  window.ConnStore = ConnStore;
})();
