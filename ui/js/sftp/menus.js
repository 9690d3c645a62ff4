// The context menu of SFTP rows.
const SftpMenus = window.SftpMenus = {
  hide: function () {
    const m = document.getElementById('sftp-ctx-menu');
    if (m) m.style.display = 'none';
  },

  // Opened by a right click on a row: acts on the selection.
  show: function (e, li) {
    const old = document.getElementById('sftp-ctx-menu');
    if (!old) return;
    const items = SftpUI.getSelectedItems();
    if (!items.length) return;
    const menu = old.cloneNode(true);  // no handler of an earlier showing survives
    old.replaceWith(menu);
    menu.style.left = e.clientX + 'px';
    menu.style.top = e.clientY + 'px';
    menu.style.display = 'block';
    const many = items.length > 1;
    menu.querySelectorAll('.ctx-item').forEach(function (item) {
      const action = item.dataset.action;
      item.classList.remove('disabled');
      if (action === 'rename') {
        item.textContent = many ? 'Rename (Single only)' : 'Rename';
        if (many) item.classList.add('disabled');
      } else if (action === 'delete') {
        item.textContent = many ? 'Delete ' + items.length + ' items' : 'Delete';
      } else if (action === 'copy') {
        item.textContent = many ? 'Copy ' + items.length + ' items' : 'Copy';
      }
      item.addEventListener('click', function (ev) {
        ev.stopPropagation();
        SftpMenus.hide();
        if (action === 'rename' && !many) {
          const row = Array.from(li.parentElement.querySelectorAll('li')).find(function (r) { return r.dataset.path === items[0].path; });
          if (row) SftpUI.startInlineRename(row, items[0].path);
        } else if (action === 'delete') {
          SftpOps.deleteItems(items);
        } else if (action === 'copy') {
          SftpClipboard.copy(items);
        } else if (action === 'cut') {
          SftpClipboard.cut(items);
        } else if (action === 'sys_copy') {
          if (many) { window.alert('System clipboard only supports one file at a time.'); return; }
          SftpClipboard.copyToSystem(items[0].path).then(function (err) {
            if (err) window.alert('Copy Failed: ' + err);
          });
        }
      });
    });
  }
};
