// File operations of the SFTP browser on the active panel.
const SftpOps = window.SftpOps = (function () {
  'use strict';

  function hostId() { return SftpUtils.getActiveSshId(); }
  function relist() { return window.refreshSftp ? window.refreshSftp() : null; }

  // The editor follows its file through the browser's own moves and deletes.
  function moved(id, src, dst) { if (window.SftpEditor) SftpEditor.pathMoved(id, src, dst); }
  function deleted(id, path) { if (window.SftpEditor) SftpEditor.pathDeleted(id, path); }

  // Names already in the folder shown, so an operation can ask before it replaces one.
  function shownNames() {
    const list = SftpUI.getActiveList();
    const names = new Set();
    if (!list) return names;
    list.querySelectorAll('li[data-path]').forEach(function (li) {
      if (!li.classList.contains('sftp-up-row')) names.add(SftpUtils.baseName(li.dataset.path));
    });
    return names;
  }

  // True when `dst` is `src` itself or lies below it.
  function insideItself(src, dst) {
    const s = String(src).replace(/\/+$/, ''), d = String(dst).replace(/\/+$/, '');
    return d === s || d.indexOf(s + '/') === 0;
  }

  async function diagnoseError(action, pathOrError, maybeError) {
    const error = maybeError === undefined ? pathOrError : maybeError;
    await Modal.alert(action + ' failed: ' + String(error), 'Error');
  }

  function createEntry(isDir) {
    SftpUI.showPhantomInput(isDir, async function (name) {
      const tab = SftpTabManager.getActive();
      if (!tab) return;
      const full = (tab.path === '.' || !tab.path) ? name : SftpUtils.joinPath(tab.path, name);
      console.log('[SFTP] Creating ' + (isDir ? 'folder' : 'file'));
      try {
        await invoke('sftp_create_entry', { hostId: tab.hostId, path: full, isDir: !!isDir });
        await relist();
        if (!isDir && window.SftpEditor) setTimeout(function () { SftpEditor.load(full, 0); }, 200);
      } catch (e) {
        await diagnoseError('Creation', e);
      }
    });
  }

  async function renameEntry(oldPath, newName) {
    if (!SftpTabManager.getActive()) return;
    const parent = SftpUtils.getParentPath(oldPath);
    const dst = parent ? SftpUtils.joinPath(parent, newName) : newName;
    if (shownNames().has(newName) &&
        !(await Modal.confirm('"' + newName + '" already exists here. Replace it?', 'Replace'))) {
      return relist();
    }
    const id = hostId();
    try {
      await invoke('sftp_rename', { hostId: id, src: oldPath, dst: dst });
      moved(id, oldPath, dst);
    } catch (e) {
      await diagnoseError('Rename', e);
    }
    relist();
  }

  async function removeOne(path, isDir, recursive) {
    const id = hostId();
    try {
      // A local folder fails without the flag, so it too meets the recursive question.
      await invoke('sftp_delete', { hostId: id, path: path, recursive: !!recursive });
      deleted(id, path);
      relist();
    } catch (e) {
      if (isDir && !recursive) {
        const again = await Modal.confirm('Failed to delete folder "' + path + '".\nReason: ' + String(e) +
          '\n\nIt may not be empty. Delete recursively?', 'Recursive Delete Required');
        if (again) return removeOne(path, isDir, true);
        return;
      }
      await diagnoseError('Delete', e);
    }
  }

  // Every delete asks first, naming the entries and their count.
  async function deleteItems(items) {
    items = items.filter(function (i) { return i && i.path; });
    if (!items.length || !SftpTabManager.getActive()) return;
    const names = SftpUtils.nameList(items.map(function (i) { return i.name; }));
    const text = items.length === 1 ? 'Delete ' + (items[0].isDir ? 'folder' : 'file') + ':\n' + names + '?'
      : 'Delete these ' + items.length + ' items?\n' + names;
    if (!(await Modal.confirm(text, 'Delete'))) return;
    items.forEach(function (i) { removeOne(i.path, i.isDir, false); });
  }

  function deleteEntry(path, isDir) {
    return deleteItems([{ path: path, name: SftpUtils.baseName(path), isDir: !!isDir }]);
  }

  function deleteSelected() { return deleteItems(SftpUI.getSelectedItems()); }

  async function moveEntry(src, dst, skipQuestion) {
    if (!SftpTabManager.getActive() || src === dst) return;
    if (insideItself(src, dst)) {
      await Modal.alert('A folder cannot be moved into itself.', 'Move');
      return;
    }
    if (!skipQuestion && SftpUtils.getParentPath(dst) === SftpTabManager.getActive().path &&
        shownNames().has(SftpUtils.baseName(dst)) &&
        !(await Modal.confirm('"' + SftpUtils.baseName(dst) + '" already exists here. Replace it?', 'Replace'))) {
      return;
    }
    const id = hostId();
    try {
      await invoke('sftp_rename', { hostId: id, src: src, dst: dst });
      moved(id, src, dst);
    } catch (e) {
      await diagnoseError('Move', e);
    }
    relist();
  }

  return {
    diagnoseError: diagnoseError, createEntry: createEntry, createNew: createEntry, renameEntry: renameEntry,
    deleteEntry: deleteEntry, deleteSelected: deleteSelected, deleteItems: deleteItems, moveEntry: moveEntry,
    insideItself: insideItself, shownNames: shownNames, moved: moved
  };
})();
