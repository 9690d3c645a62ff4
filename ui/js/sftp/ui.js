// Selection, focus and the state rows of the SFTP browser (one selection for the page).
const SftpUI = window.SftpUI = {
  selection: new Set(),
  lastFocusedPath: null,
  isNavigating: false,
  dragState: null,

  getActiveList: function () {
    const tab = SftpTabManager.getActive();
    return tab ? tab.panel.querySelector('.sftp-list') : null;
  },

  _rows: function () {
    const list = this.getActiveList();
    if (!list) return [];
    return Array.from(list.querySelectorAll('li')).filter(function (li) { return li.dataset.path !== undefined; });
  },

  getFocusedItem: function () {
    const list = this.getActiveList();
    return list ? list.querySelector('li.focused-file') : null;
  },

  // The rows of the active list for one path.
  _rowsFor: function (list, path) {
    return Array.from(list.querySelectorAll('li[data-path="' + CSS.escape(path) + '"]'));
  },

  // Only rows whose marks change are touched: a listing can hold many thousand rows.
  // A large selection (select all) takes one pass over every row instead.
  SELECTION_BY_PATH_MAX: 64,

  redrawSelection: function () {
    const list = this.getActiveList();
    if (!list) return;
    const self = this;
    const mark = function (li) {
      li.classList.toggle('selected', self.selection.has(li.dataset.path));
      li.classList.toggle('focused-file', li.dataset.path === self.lastFocusedPath);
    };
    if (this.selection.size > this.SELECTION_BY_PATH_MAX) {
      this._rows().forEach(mark);
      return;
    }
    list.querySelectorAll('li.selected[data-path], li.focused-file[data-path]').forEach(mark);
    const paths = Array.from(this.selection);
    if (this.lastFocusedPath !== null && this.lastFocusedPath !== undefined) paths.push(this.lastFocusedPath);
    paths.forEach(function (path) { self._rowsFor(list, path).forEach(mark); });
  },

  setFocusVisuals: function (li) {
    const list = this.getActiveList();
    if (list) list.querySelectorAll('li.focused-file[data-path]').forEach(function (r) { r.classList.remove('focused-file'); });
    if (!li) return;
    li.classList.add('focused-file');
    this.lastFocusedPath = li.dataset.path;
  },

  // The focused row's neighbour (a row with a path), or the first row when none has
  // the focus; the ends stay where they are.
  moveFocus: function (direction) {
    const list = this.getActiveList();
    if (!list) return;
    const path = this.lastFocusedPath;
    let row = path === null || path === undefined ? null : this._rowsFor(list, path)[0];
    if (!row) {
      row = list.querySelector('li[data-path]');
    } else {
      let next = row;
      do {
        next = direction < 0 ? next.previousElementSibling : next.nextElementSibling;
      } while (next && !(next.tagName === 'LI' && next.hasAttribute('data-path')));
      if (next) row = next;
    }
    if (!row) return;
    this.setFocusVisuals(row);
    this.setSelection(row.dataset.path);
    row.scrollIntoView({ block: 'nearest' });
  },

  restoreFocus: function () {
    const rows = this._rows();
    if (rows.length === 0) return;
    const self = this;
    const row = rows.find(function (r) { return r.dataset.path === self.lastFocusedPath; }) || rows[0];
    this.setFocusVisuals(row);
  },

  addToSelection: function (path) { this.selection.add(path); this.redrawSelection(); },
  removeFromSelection: function (path) { this.selection.delete(path); this.redrawSelection(); },
  setSelection: function (paths) {
    this.selection = new Set(Array.isArray(paths) ? paths : [paths]);
    this.redrawSelection();
  },
  clearSelection: function () { this.selection = new Set(); this.redrawSelection(); },

  // The selected rows in row order; the ".." row never counts.
  getSelectedItems: function () {
    return this._rows().filter(function (li) {
      return li.classList.contains('selected') && !li.classList.contains('sftp-up-row');
    }).map(function (li) {
      return { path: li.dataset.path, name: SftpUtils.baseName(li.dataset.path), isDir: li.dataset.isdir === 'true' };
    });
  },

  _state: function (text, cls) {
    const list = this.getActiveList();
    if (!list) return null;
    const li = document.createElement('li');
    li.className = 'empty-state' + (cls ? ' ' + cls : '');
    li.textContent = text;
    list.replaceChildren(li);
    return list;
  },

  showLoading: function () {
    this.clearSelection();
    this._state('Loading...');
  },

  showError: function (message) {
    this.isNavigating = false;
    const text = String(message);
    console.error('SFTP Error:', text);
    const status = document.getElementById('sftp-status-msg');
    if (status) {
      // The next listing that succeeds puts back what the editor had shown.
      if (!status.dataset.listingError) {
        this._statusBeforeError = { text: status.textContent, colour: status.style.color };
      }
      status.dataset.listingError = '1';
      status.textContent = 'Error: ' + text;
      status.style.color = '#ff5555';
    }
    const list = this._state('Error: ' + text, 'sftp-error-row');
    const tab = SftpTabManager.getActive();
    if (list && tab && tab.path !== '/' && tab.path !== '.') {
      const up = document.createElement('li');
      up.className = 'sftp-go-up-row';
      const span = document.createElement('span');
      span.className = 'sftp-name text-accent';
      span.textContent = '\uD83D\uDCC1 .. (Go Up)';
      up.appendChild(span);
      up.addEventListener('click', function () { refreshSftp(SftpUtils.getParentPath(tab.path) || '/'); });
      list.appendChild(up);
    }
  },

  showNotConnected: function () {
    this.isNavigating = false;
    this._state('Not Connected / Select a Tab', 'sftp-not-connected');
  },

  renderList: function (listEl, entries, path, callbacks) {
    const self = this;
    this.isNavigating = false;
    const status = document.getElementById('sftp-status-msg');
    if (status && status.dataset.listingError) {
      delete status.dataset.listingError;
      const before = this._statusBeforeError || { text: '', colour: '' };
      status.textContent = before.text;
      status.style.color = before.colour;
    }
    this.selection = new Set();
    const keepFocus = path === SftpRender.currentPathRef && this.lastFocusedPath !== null;
    if (!keepFocus) this.lastFocusedPath = null;
    const guarded = Object.assign({}, callbacks, {
      onNavigate: function (p) {
        if (self.isNavigating) return;
        self.isNavigating = true;
        callbacks.onNavigate(p);
      },
      onDragStart: function (e, li) { if (window.SftpDrag && SftpDrag.onDragStart) SftpDrag.onDragStart(e, li); },
      onDragEnd: function (e, li) { if (window.SftpDrag && SftpDrag.onDragEnd) SftpDrag.onDragEnd(e, li); },
      onContextMenu: function (e, li) { if (window.SftpMenus && SftpMenus.show) SftpMenus.show(e, li); }
    });
    SftpRender.list(listEl, entries, path, guarded);
    if (keepFocus) this.restoreFocus();
  },

  // Mouse gestures on a row (the ".." row has no entry).
  onRowClick: function (e, li, callbacks, entry) {
    if (e.target.closest && (e.target.closest('.del-btn') || e.target.closest('input'))) return;
    const list = li.parentElement;
    if (list && list.focus) list.focus();
    const path = li.dataset.path;
    if (e.altKey && entry && !entry.is_dir) {
      if (window.SftpClipboard && SftpClipboard.copyToSystem) SftpClipboard.copyToSystem(path, li);
      return;
    }
    const isUp = li.classList.contains('sftp-up-row');
    if ((e.ctrlKey || e.metaKey) && isUp) return;
    if (e.ctrlKey || e.metaKey) {
      if (this.selection.has(path)) this.removeFromSelection(path);
      else { this.addToSelection(path); this.lastFocusedPath = path; this.redrawSelection(); }
      return;
    }
    if (e.shiftKey && this.lastFocusedPath !== null) {
      const rows = this._rows().filter(function (r) { return !r.classList.contains('empty-state'); });
      const self = this;
      const a = rows.findIndex(function (r) { return r.dataset.path === self.lastFocusedPath; });
      const b = rows.indexOf(li);
      if (a < 0 || b < 0) return;
      const lo = Math.min(a, b), hi = Math.max(a, b);
      // ".." never joins a selection: an action on it would hit the parent folder.
      for (let i = lo; i <= hi; i++) {
        if (!rows[i].classList.contains('sftp-up-row')) this.selection.add(rows[i].dataset.path);
      }
      this.redrawSelection();
      return;
    }
    this.setSelection(isUp ? [] : path);
    this.setFocusVisuals(li);
    if (li.dataset.isdir === 'true') callbacks.onNavigate(path);
    else if (callbacks.onOpen) callbacks.onOpen(path, entry ? entry.size : 0);
  },

  hideContextMenu: function () { if (window.SftpMenus && SftpMenus.hide) SftpMenus.hide(); },
  startInlineRename: function (li, path) { if (window.SftpInputs && SftpInputs.startRename) SftpInputs.startRename(li, path); },
  showPhantomInput: function (isDir, onCommit) { if (window.SftpInputs && SftpInputs.showPhantom) SftpInputs.showPhantom(isDir, onCommit); }
};
