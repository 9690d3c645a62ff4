// Draws the shelf's two panes from ConnStore.items. Both are rebuilt on every call;
// every name and host name goes in as text, colours as style values.
(function () {
  'use strict';

  const CARD_BORDER = '#3e3e42';
  const DROP_BORDER = '#007acc';

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function isActiveView(id) {
    const v = document.getElementById(id);
    return !!v && v.classList.contains('active');
  }

  // The id (SSH view) or host id (SFTP view) of what is on show; none in the serial view.
  function inView() {
    if (isActiveView('view-ssh')) return { ssh: window.AppState.ssh.activeSessionId };
    if (isActiveView('view-sftp')) {
      const panel = SftpTabManager.getActive();
      if (panel && panel.hostId) return { sftp: panel.hostId };
    }
    return {};
  }

  function savedColor(hostId) {
    const saved = ConnStore.items.find(function (i) { return i.status === 'Offline' && i.savedId === hostId; });
    return saved && saved.hostData && saved.hostData.color ? saved.hostData.color : null;
  }

  function cardColor(item) {
    if (item.hostData) return item.hostData.color || '#fff';
    return savedColor(item.hostId) || '#fff';
  }

  function statusColor(item) {
    if (item.status === 'Error') return '#ff5555';
    if (item.type === 'local') return '#8be9fd';
    return '#50fa7b';
  }

  function passesFilter(item, filter) {
    if (!filter) return true;
    if (String(item.name).toLowerCase().indexOf(filter) >= 0) return true;
    // Host names too are matched without regard to case.
    const host = item.hostData && item.hostData.hostname;
    return !!host && String(host).toLowerCase().indexOf(filter) >= 0;
  }

  function stop(handler) {
    return function (e) {
      e.stopPropagation();
      handler(e);
    };
  }

  function savedRow(item) {
    const li = el('li');
    const row = el('div', 'saved-item-row');
    const name = el('span', 'saved-name', item.name);
    name.style.color = (item.hostData && item.hostData.color) || '#e1e1e1';
    const actions = el('div', 'saved-actions');
    const edit = el('span', 'tiny-btn btn-edit', '\u270E');
    edit.title = 'Edit';
    const del = el('span', 'tiny-btn btn-del', '\u2716');
    del.title = 'Delete';
    edit.addEventListener('click', stop(function () { Connections.editSaved(item); }));
    del.addEventListener('click', stop(function () { Connections.deleteSaved(item); }));
    actions.appendChild(edit);
    actions.appendChild(del);
    row.appendChild(name);
    row.appendChild(actions);
    li.appendChild(row);
    li.appendChild(el('div', 'saved-meta', item.hostData ? item.hostData.hostname : ''));
    li.addEventListener('click', function () { Connections.connectSaved(item); });
    return li;
  }

  function resetBorders(list) {
    list.querySelectorAll('.connection-card').forEach(function (c) { c.style.borderColor = CARD_BORDER; });
  }

  function card(item, view, list) {
    const c = el('div', 'connection-card');
    c.setAttribute('data-id', item.id);
    c.draggable = true;
    const lit = (view.ssh && item.id === view.ssh) ||
      (view.sftp && (item.hostId === view.sftp || item.id === view.sftp));
    if (lit) c.classList.add('active-in-view');

    const header = el('div', 'conn-header');
    const name = el('span', 'conn-name', item.name);
    name.title = item.name;
    name.style.color = cardColor(item);
    header.appendChild(name);
    const status = el('div', 'conn-status', item.status);
    status.style.color = statusColor(item);

    const actions = el('div', 'conn-actions');
    const term = el('div', 'conn-btn btn-term', 'Term');
    const sftp = el('div', 'conn-btn btn-sftp', 'SFTP');
    const end = el('div', 'conn-btn btn-end', 'End');
    if (item.type === 'local') end.style.visibility = 'hidden';
    term.addEventListener('click', function (e) { Connections.focusTerminal(item.id, e.altKey); });
    sftp.addEventListener('click', function (e) { Connections.focusSftp(item.id, e.altKey); });
    end.addEventListener('click', function () { Connections.disconnect(item.id); });
    actions.appendChild(term);
    actions.appendChild(sftp);
    actions.appendChild(end);

    c.appendChild(header);
    c.appendChild(status);
    c.appendChild(actions);

    c.addEventListener('dragstart', function (e) {
      ConnRender.dragSrcId = item.id;
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', item.id);
      setTimeout(function () { c.style.opacity = '0.4'; }, 0);
    });
    c.addEventListener('dragover', function (e) {
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      c.style.borderColor = DROP_BORDER;
    });
    c.addEventListener('dragleave', function () { c.style.borderColor = CARD_BORDER; });
    c.addEventListener('drop', function (e) {
      e.preventDefault();
      e.stopPropagation();
      const src = ConnRender.dragSrcId;
      ConnRender.dragSrcId = null;
      if (!src || src === item.id || !ConnStore.find(src)) {
        resetBorders(list);
        return;
      }
      ConnStore.reorderActive(src, item.id);
      ConnRender.render();
    });
    c.addEventListener('dragend', function () {
      c.style.opacity = '1';
      ConnRender.dragSrcId = null;
      resetBorders(list);
    });
    return c;
  }

  const ConnRender = {
    dragSrcId: null,

    render: function () {
      const savedList = document.getElementById('shelf-saved-list');
      const activeList = document.getElementById('shelf-active-list');
      if (!savedList || !activeList || !window.ConnStore) return;
      savedList.replaceChildren();
      activeList.replaceChildren();

      const items = ConnStore.items;
      const saved = items.filter(function (i) { return i.status === 'Offline' && i.type !== 'local' && i.type !== 'serial'; });
      const local = items.filter(function (i) { return i.type === 'local'; });
      const sessions = items.filter(function (i) { return i.status !== 'Offline' && i.type !== 'local'; });
      const active = local.concat(sessions);
      const view = inView();
      const filter = (window.Connections && Connections.filterText) || '';

      const shown = saved.filter(function (i) { return passesFilter(i, filter); });
      if (shown.length === 0) savedList.appendChild(el('li', 'empty-state', 'No profiles'));
      else shown.forEach(function (i) { savedList.appendChild(savedRow(i)); });

      if (active.length === 0) activeList.appendChild(el('div', 'empty-active', 'No active sessions'));
      else active.forEach(function (i) { activeList.appendChild(card(i, view, activeList)); });
    }
  };

  window.ConnRender = ConnRender;
})();
