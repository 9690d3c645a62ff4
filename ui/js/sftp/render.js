// Draws one listing into a panel's list.
var SftpRender = window.SftpRender = {
  currentPathRef: '.',

  list: function (listEl, entries, path, callbacks) {
    this.currentPathRef = path;
    if (!listEl._dragInitialized && window.SftpDrag && typeof SftpDrag.init === 'function') {
      SftpDrag.init(listEl);
      listEl._dragInitialized = true;
    }
    if (!listEl._rowEventsBound) {
      SftpRender.bindRowEvents(listEl);
      listEl._rowEventsBound = true;
    }
    listEl._callbacks = callbacks;
    listEl._currentPath = path;
    listEl.replaceChildren();

    if (path !== '/') {
      var parent = SftpUtils.getParentPath(path) || '/';
      var up = document.createElement('li');
      up.dataset.path = parent;
      up.dataset.isdir = 'true';
      up.className = 'sftp-up-row';
      var upName = document.createElement('span');
      upName.className = 'sftp-name text-accent';
      upName.textContent = '\uD83D\uDCC1 ..';
      up.appendChild(upName);
      up.addEventListener('dragover', function (e) { e.preventDefault(); up.classList.add('drag-over'); });
      up.addEventListener('dragleave', function () { up.classList.remove('drag-over'); });
      up.addEventListener('drop', function () { up.classList.remove('drag-over'); });
      listEl.appendChild(up);
    }

    if (!entries || entries.length === 0) {
      var empty = document.createElement('li');
      empty.className = 'empty-state';
      empty.textContent = '(Empty - Drop files here)';
      listEl.appendChild(empty);
      return;
    }

    var frag = document.createDocumentFragment();
    entries.forEach(function (entry) {
      frag.appendChild(SftpRender.row(entry, path, callbacks));
    });
    listEl.appendChild(frag);
  },

  // Rows carry only data; one set of listeners per list serves every row, so a
  // listing of many thousand entries draws quickly.
  bindRowEvents: function (listEl) {
    function rowOf(e) {
      var li = e.target.closest ? e.target.closest('li[data-path]') : null;
      return li && listEl.contains(li) ? li : null;
    }
    function entryOf(li) {
      if (li.classList.contains('sftp-up-row')) return undefined;
      return { is_dir: li.dataset.isdir === 'true', size: Number(li.dataset.size) || 0 };
    }
    listEl.addEventListener('click', function (e) {
      var li = rowOf(e);
      if (!li || !listEl._callbacks) return;
      var cb = listEl._callbacks;
      if (e.target.closest('.del-btn')) {
        e.stopPropagation();
        if (cb.onDelete) cb.onDelete(li.dataset.path, li.dataset.isdir === 'true', false);
        return;
      }
      SftpUI.onRowClick(e, li, cb, entryOf(li));
    });
    listEl.addEventListener('contextmenu', function (e) {
      var li = rowOf(e);
      if (!li || li.classList.contains('sftp-up-row') || !listEl._callbacks) return;
      e.preventDefault();
      if (!SftpUI.selection.has(li.dataset.path)) { SftpUI.setSelection(li.dataset.path); SftpUI.setFocusVisuals(li); }
      if (listEl._callbacks.onContextMenu) listEl._callbacks.onContextMenu(e, li);
    });
    listEl.addEventListener('dragstart', function (e) {
      var li = rowOf(e);
      if (li && listEl._callbacks && listEl._callbacks.onDragStart) listEl._callbacks.onDragStart(e, li);
    });
    listEl.addEventListener('dragend', function (e) {
      var li = rowOf(e);
      if (li && listEl._callbacks && listEl._callbacks.onDragEnd) listEl._callbacks.onDragEnd(e, li);
    });
  },

  row: function (entry, dir, callbacks) {
    var name = String(entry.name);
    var full = SftpUtils.entryPath(dir, name);
    var li = document.createElement('li');
    li.dataset.path = full;
    li.dataset.isdir = entry.is_dir ? 'true' : 'false';
    li.dataset.size = String(entry.size || 0);
    li.draggable = true;
    li.title = name;
    if (name.charAt(0) === '.') li.classList.add('dotfile');

    var left = document.createElement('div');
    left.className = 'sftp-row-left';
    var label = document.createElement('span');
    label.className = 'sftp-name ' + (entry.is_dir ? 'text-accent' : 'text-white');
    label.title = name;
    label.textContent = (entry.is_dir ? '\uD83D\uDCC1' : '\uD83D\uDCC4') + ' ' + name;
    left.appendChild(label);

    var right = document.createElement('div');
    right.className = 'sftp-row-right';
    var size = document.createElement('span');
    size.className = 'sftp-size';
    size.textContent = entry.is_dir ? '' : SftpUtils.formatShortSize(entry.size);
    var del = document.createElement('button');
    del.className = 'del-btn';
    del.title = 'Delete';
    del.textContent = '\u2716';
    right.append(size, del);
    li.append(left, right);

    return li;
  }
};
