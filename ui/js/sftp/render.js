// Draws one listing into a panel's list.
var SftpRender = window.SftpRender = {
  currentPathRef: '.',

  list: function (listEl, entries, path, callbacks) {
    this.currentPathRef = path;
    if (!listEl._dragInitialized && window.SftpDrag && typeof SftpDrag.init === 'function') {
      SftpDrag.init(listEl);
      listEl._dragInitialized = true;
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
      up.addEventListener('click', function (e) { SftpUI.onRowClick(e, up, callbacks); });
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

  row: function (entry, dir, callbacks) {
    var name = String(entry.name);
    var full = SftpUtils.entryPath(dir, name);
    var li = document.createElement('li');
    li.dataset.path = full;
    li.dataset.isdir = entry.is_dir ? 'true' : 'false';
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
    del.addEventListener('click', function (e) {
      e.stopPropagation();
      if (callbacks.onDelete) callbacks.onDelete(full, !!entry.is_dir, false);
    });
    right.append(size, del);
    li.append(left, right);

    li.addEventListener('click', function (e) { SftpUI.onRowClick(e, li, callbacks, entry); });
    li.addEventListener('contextmenu', function (e) {
      e.preventDefault();
      if (!SftpUI.selection.has(full)) SftpUI.setSelection(full), SftpUI.setFocusVisuals(li);
      if (callbacks.onContextMenu) callbacks.onContextMenu(e, li);
    });
    li.addEventListener('dragstart', function (e) { if (callbacks.onDragStart) callbacks.onDragStart(e, li); });
    li.addEventListener('dragend', function (e) { if (callbacks.onDragEnd) callbacks.onDragEnd(e, li); });
    return li;
  }
};
