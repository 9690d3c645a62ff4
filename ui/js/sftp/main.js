// SFTP view start-up, the listing of the active panel, and the browser's keys.
(function () {
  'use strict';

  function listingCallbacks() {
    return {
      onNavigate: function (p) { refreshSftp(p); },
      onOpen: function (p, size) { if (window.SftpEditor && SftpEditor.load) SftpEditor.load(p, size); },
      onDelete: function (p, isDir, recursive) { if (window.SftpOps && SftpOps.deleteEntry) SftpOps.deleteEntry(p, isDir, recursive); },
      onMove: function (src, dst) { if (window.SftpOps && SftpOps.moveEntry) SftpOps.moveEntry(src, dst); },
      onUpload: function (files, folder) { if (window.SftpTransfer && SftpTransfer.uploadFiles) SftpTransfer.uploadFiles(files, folder); }
    };
  }

  // Lists a folder into the active panel. Each panel numbers its listings, so an
  // answer that is not the newest for its panel is dropped, and what arrives goes to
  // the panel that asked for it.
  async function refreshSftp(pathOverride) {
    const tab = SftpTabManager.getActive();
    if (!tab) return;
    const path = (typeof pathOverride === 'string' && pathOverride !== '') ? pathOverride : (tab.path || '.');
    tab.path = path;
    const input = tab.panel.querySelector('.sftp-path-input');
    if (input && document.activeElement !== input) input.value = path;
    if (!tab.hostId || tab.hostId === 'quick_connect') {
      SftpUI.showNotConnected();
      return;
    }
    const seq = tab.listSeq = (tab.listSeq || 0) + 1;
    SftpUI.showLoading();
    const list = tab.panel.querySelector('.sftp-list');
    try {
      const entries = await window.invoke('sftp_list_files', { hostId: tab.hostId, path: path });
      if (seq !== tab.listSeq) return;
      SftpUI.renderList(list, entries || [], path, listingCallbacks());
    } catch (err) {
      if (seq !== tab.listSeq || SftpTabManager.getActive() !== tab) return;
      const text = String(err);
      SftpUI.showError(text);
      const lower = text.toLowerCase();
      if (lower.indexOf('permission') !== -1 || lower.indexOf('access') !== -1) {
        if (window.SftpOps && SftpOps.diagnoseError) SftpOps.diagnoseError('Folder Access', text);
        else Modal.alert('Folder Access failed: ' + text, 'Error');
      }
    }
  }

  function inTextField(el) {
    if (!el) return false;
    const tag = el.tagName;
    return tag === 'TEXTAREA' || (tag === 'INPUT' && el.type !== 'button' && el.type !== 'checkbox');
  }

  function onKey(e) {
    const view = document.getElementById('view-sftp');
    if (!view || !view.classList.contains('active')) return;
    const target = document.activeElement;
    if (target && target.classList && target.classList.contains('sftp-inline-input')) return;
    const ctrl = e.ctrlKey || e.metaKey;

    if (e.key === 'F6') {
      e.preventDefault();
      const ta = document.getElementById('sftp-textarea');
      if (ta && target === ta) {
        const list = SftpUI.getActiveList();
        if (list) { list.focus(); SftpUI.restoreFocus(); }
      } else if (ta && !ta.disabled) {
        ta.focus();
      }
      return;
    }
    const tab = SftpTabManager.getActive();
    if (!tab || inTextField(target)) return;
    if (e.key === 'Escape') { SftpUI.hideContextMenu(); return; }

    const lowerKey = (e.key || '').toLowerCase();
    if (ctrl && e.shiftKey && lowerKey === 'n') {
      e.preventDefault();
      if (window.SftpOps && SftpOps.createNew) SftpOps.createNew(true);
      return;
    }
    if (ctrl && e.shiftKey && lowerKey === 'j') {
      e.preventDefault();
      if (window.SftpOps && SftpOps.createNew) SftpOps.createNew(false);
      return;
    }

    const inPanel = target && tab.panel.contains(target);
    if (!inPanel) return;
    switch (e.key) {
      case 'ArrowDown': e.preventDefault(); SftpUI.moveFocus(1); return;
      case 'ArrowUp': e.preventDefault(); SftpUI.moveFocus(-1); return;
      case 'Enter': {
        e.preventDefault();
        const row = SftpUI.getFocusedItem();
        if (row) row.dispatchEvent(new MouseEvent('click', { bubbles: true }));
        return;
      }
      case 'Backspace': {
        e.preventDefault();
        const parent = SftpUtils.getParentPath(tab.path);
        if (parent) refreshSftp(parent);
        return;
      }
      case 'Delete': {
        e.preventDefault();
        if (window.SftpOps && SftpOps.deleteSelected) SftpOps.deleteSelected();
        return;
      }
      case 'F2': {
        e.preventDefault();
        const items = SftpUI.getSelectedItems();
        if (items.length !== 1 || SftpUI.selection.size !== 1) return;
        const li = Array.from(SftpUI.getActiveList().querySelectorAll('li')).find(function (r) { return r.dataset.path === items[0].path; });
        if (li) SftpUI.startInlineRename(li, items[0].path);
        return;
      }
    }
    // Copy and cut take the selection into the page's clipboard, as the menu's items do.
    if (ctrl && (lowerKey === 'c' || lowerKey === 'x') && window.SftpClipboard) {
      const chosen = SftpUI.getSelectedItems();
      if (!chosen.length) return;
      e.preventDefault();
      if (lowerKey === 'c') SftpClipboard.copy(chosen); else SftpClipboard.cut(chosen);
      return;
    }
    if (ctrl && lowerKey === 'v') {
      e.preventDefault();
      if (window.SftpClipboard && SftpClipboard.paste) SftpClipboard.paste(tab.path);
    }
  }

  function initSFTP() {
    SftpEditor.init();
    document.addEventListener('click', function (e) {
      if (e.target.closest && e.target.closest('.ctx-menu')) return;
      SftpUI.hideContextMenu();
    });
    document.addEventListener('keydown', onKey);
    window.refreshSftp = refreshSftp;
  }

  window.refreshSftp = refreshSftp;
  window.initSFTP = initSFTP;
})();
