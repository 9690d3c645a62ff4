// The page's own clipboard of remote paths, and Copy to System.
const SftpClipboard = window.SftpClipboard = {
  sourcePaths: [],
  operation: null,
  sourceHostId: null,

  copy: function (items) {
    this.sourcePaths = items.map(function (i) { return i.path; });
    this.operation = 'copy';
    this.sourceHostId = SftpUtils.getActiveSshId();
    console.log('[Clipboard] Copied ' + items.length + ' items');
  },

  cut: function (items) {
    this.sourcePaths = items.map(function (i) { return i.path; });
    this.operation = 'cut';
    this.sourceHostId = SftpUtils.getActiveSshId();
    console.log('[Clipboard] Cut ' + items.length + ' items');
    if (window.refreshSftp) window.refreshSftp();
  },

  clear: function () { this.sourcePaths = []; this.operation = null; this.sourceHostId = null; },

  paste: async function (folder) {
    if (!this.sourcePaths.length || !this.operation) return;
    const id = SftpUtils.getActiveSshId();
    if (!id) return;
    if (id !== this.sourceHostId) {
      window.alert('Cross-server copy not yet implemented. Use System Clipboard (Alt+Click).');
      return;
    }
    const names = SftpOps.shownNames();
    const plan = [];
    for (let i = 0; i < this.sourcePaths.length; i++) {
      const src = this.sourcePaths[i];
      const name = SftpUtils.baseName(src);
      const dst = SftpUtils.joinPath(folder, name);
      if (dst === src) continue;
      if (SftpOps.insideItself(src, dst)) {
        window.alert('Paste failed: "' + name + '" cannot be put inside itself.');
        return;
      }
      plan.push({ src: src, dst: dst, name: name });
    }
    const clashes = plan.filter(function (p) { return names.has(p.name); });
    if (clashes.length && !(await Modal.confirm('These names already exist here and would be replaced:\n' +
        clashes.map(function (c) { return '**' + c.name + '**'; }).join('\n') + '\n\nReplace them?', 'Replace'))) {
      return;
    }
    SftpUI.showLoading();
    const op = this.operation;
    for (let k = 0; k < plan.length; k++) {
      try {
        await invoke(op === 'copy' ? 'sftp_copy' : 'sftp_rename', { hostId: id, src: plan[k].src, dst: plan[k].dst });
        if (op === 'cut') SftpOps.moved(id, plan[k].src, plan[k].dst);
      } catch (e) {
        window.alert('Paste failed: ' + String(e));
        console.error('[Clipboard] Paste failed');
        if (window.refreshSftp) window.refreshSftp();
        return;
      }
    }
    if (op === 'cut') this.clear();
    if (window.refreshSftp) window.refreshSftp();
  },

  // The file onto the desktop clipboard (the back end arms the paste hook); the
  // promise gives the error text, or null on success. Only the Alt+click gesture
  // passes its row, which flashes; the context menu's item does not.
  copyToSystem: async function (path, row) {
    const target = row || null;
    if (target) target.style.background = '#007acc';
    let err = null;
    try {
      await invoke('sftp_to_clipboard', { hostId: SftpUtils.getActiveSshId(), path: path });
    } catch (e) {
      err = String(e);
    }
    if (target) {
      target.style.background = err ? '#dc3545' : '#28a745';
      setTimeout(function () { target.style.background = ''; }, 500);
    }
    return err;
  }
};
