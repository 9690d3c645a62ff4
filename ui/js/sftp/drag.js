// Drag and drop in the browser: rows dragged onto folder rows are moved; files
// dropped from the desktop arrive from the window as "files-dropped" and go to the
// upload queue of the panel and folder under the drop point.
const SftpDrag = window.SftpDrag = (function () {
  'use strict';

  function folderTarget(node) {
    const li = node && node.closest ? node.closest('li[data-path]') : null;
    return li && li.dataset.isdir === 'true' ? li : null;
  }

  let current = null;
  function mark(li) {
    if (current && current !== li) current.classList.remove('drag-over');
    current = li;
    if (li) li.classList.add('drag-over');
  }

  function onDragStart(e, li) {
    const path = li.dataset.path;
    SftpUI.dragState = SftpUI.selection.has(path)
      ? { mode: 'multi', items: SftpUI.getSelectedItems(), fromPanel: true }
      : { mode: 'single', path: path, name: SftpUtils.baseName(path), fromPanel: true };
    if (e.dataTransfer) {
      e.dataTransfer.effectAllowed = 'copyMove';
      e.dataTransfer.setData('text/plain', 'internal');
    }
    setTimeout(function () { li.style.opacity = '0.5'; }, 0);
  }

  // The drag state ends with the drag, so a later drop from elsewhere moves nothing.
  function onDragEnd(e, li) {
    li.style.opacity = '1';
    mark(null);
    setTimeout(function () { SftpUI.dragState = null; }, 0);
  }

  async function dropInternal(dest) {
    const state = SftpUI.dragState;
    SftpUI.dragState = null;
    if (!state || !state.fromPanel) return;
    const items = state.mode === 'multi' ? state.items : [{ path: state.path, name: state.name }];
    for (let i = 0; i < items.length; i++) {
      if (items[i].path === dest) continue;
      if (SftpOps.insideItself(items[i].path, dest)) continue;
      await SftpOps.moveEntry(items[i].path, SftpUtils.joinPath(dest, items[i].name));
    }
  }

  function init(list) {
    list.addEventListener('dragover', function (e) {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = SftpUI.dragState ? 'move' : 'copy';
      mark(folderTarget(e.target));
    });
    list.addEventListener('dragleave', function (e) { if (e.target === list) mark(null); });
    list.addEventListener('drop', function (e) {
      e.preventDefault();
      e.stopPropagation();
      const target = folderTarget(e.target);
      mark(null);
      if (!list._callbacks) return;
      // Desktop files come through the window's own event; here only our rows move.
      if (SftpUI.dragState) dropInternal(target ? target.dataset.path : list._currentPath);
    });
  }

  // The window's drop of desktop files: the point picks the panel list and the folder.
  function onFilesDropped(payload) {
    if (!payload || !Array.isArray(payload.files)) return;
    const view = document.getElementById('view-sftp');
    if (!view || !view.classList.contains('active')) return;
    const node = document.elementFromPoint(Number(payload.x) || 0, Number(payload.y) || 0);
    const list = SftpUI.getActiveList();
    if (!node || !list || !list.contains(node) || !list._callbacks) return;
    const target = folderTarget(node);
    let dest = target && !target.classList.contains('sftp-up-row') ? target.dataset.path : list._currentPath;
    if (target && target.classList.contains('sftp-up-row')) dest = target.dataset.path;
    if (payload.refused && payload.refused.length) {
      Modal.alert('These entries were not uploaded:\n' + payload.refused.map(function (r) {
        return r.name + ': ' + r.error;
      }).join('\n'), 'Upload');
    }
    const emptyFolders = Array.isArray(payload.emptyFolders) ? payload.emptyFolders : [];
    if (payload.files.length || emptyFolders.length) SftpTransfer.uploadFiles(payload.files, dest, emptyFolders);
  }

  listen('files-dropped', function (ev) {
    onFilesDropped(ev && ev.payload !== undefined ? ev.payload : ev);
  });

  return { init: init, onDragStart: onDragStart, onDragEnd: onDragEnd, dropInternal: dropInternal,
    onFilesDropped: onFilesDropped };
})();
