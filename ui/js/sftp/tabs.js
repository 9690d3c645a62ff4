// Browser panels: each bound for its life to one host id, showing one folder.
const SftpTabManager = window.SftpTabManager = {
  tabs: {},
  activeTabId: null,
  _listSeq: 0,

  create: function (name, hostId, initialPath) {
    const id = 'sftp_tab_' + Math.random().toString(36).slice(2, 11);
    const path = initialPath || '.';
    const panel = document.createElement('div');
    panel.className = 'sftp-session-panel';
    panel.id = 'panel_' + id;
    panel.style.display = 'none';

    const bar = document.createElement('div');
    bar.className = 'sftp-path-bar';
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'sftp-path-input';
    input.spellcheck = false;
    input.value = path;
    const refresh = document.createElement('button');
    refresh.className = 'sftp-refresh-btn icon-btn';
    refresh.title = 'Refresh';
    refresh.textContent = '\u21BB';
    const go = document.createElement('button');
    go.className = 'sftp-go-btn icon-btn';
    go.textContent = 'Go';
    bar.append(input, refresh, go);

    const list = document.createElement('ul');
    list.className = 'inventory-list sftp-list';
    list.tabIndex = 0;
    panel.append(bar, list);
    document.getElementById('sftp-sessions-container').appendChild(panel);

    const tab = { id: id, name: name, hostId: hostId, path: path, panel: panel };
    this.tabs[id] = tab;

    const goTo = function () {
      const text = input.value.trim();
      refreshSftp(text || tab.path);
    };
    go.addEventListener('click', goTo);
    refresh.addEventListener('click', function () { refreshSftp(tab.path); });
    input.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); goTo(); }
    });
    this.activate(id);
    return tab;
  },

  activate: function (id) {
    const tab = this.tabs[id];
    if (!tab) return;
    Object.keys(this.tabs).forEach(function (k) { this.tabs[k].panel.style.display = 'none'; }, this);
    tab.panel.style.display = 'flex';
    this.activeTabId = id;
    refreshSftp(tab.path);
    Connections.render();
  },

  getActive: function () {
    return this.activeTabId ? this.tabs[this.activeTabId] || null : null;
  }
};
