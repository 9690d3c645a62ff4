// Markup of the SFTP context menu; its behaviour lives with the SFTP browser.
Templates.Menus = {
  sftpContextMenu: `
<div class="ctx-item" data-action="rename">Rename</div>
<div class="ctx-item" data-action="delete">Delete</div>
<div class="ctx-divider"></div>
<div class="ctx-item" data-action="copy">Copy</div>
<div class="ctx-item" data-action="cut">Cut</div>
<div class="ctx-item" data-action="sys_copy">Copy to System</div>`
};
