// Markup of the connection wizard and the sync wizard (filled in by their owners).
var Templates = window.Templates = window.Templates || {};
Templates.Modals = Templates.Modals || {};

Templates.Modals.connectionWizard = `
<div class="modal-box wiz-box">
  <div class="modal-title">New Connection</div>
  <div class="modal-body wiz-body">
    <div class="wiz-row">
      <label class="wiz-cell wiz-full"><span class="wiz-label">Friendly Name (Optional)</span>
        <input type="text" id="wiz-name" placeholder="e.g. Production DB" autocomplete="off"></label>
    </div>
    <div class="wiz-row">
      <label class="wiz-cell wiz-three-quarters"><span class="wiz-label">Host</span>
        <input type="text" id="wiz-host" placeholder="192.168.1.1" autocomplete="off"></label>
      <label class="wiz-cell wiz-quarter"><span class="wiz-label">Port</span>
        <input type="text" id="wiz-port" value="22" autocomplete="off"></label>
    </div>
    <div class="wiz-row">
      <label class="wiz-cell wiz-half"><span class="wiz-label">User</span>
        <input type="text" id="wiz-user" placeholder="root" autocomplete="off"></label>
      <label class="wiz-cell wiz-half"><span class="wiz-label">Password</span>
        <input type="password" id="wiz-pass" placeholder="Optional" autocomplete="off"></label>
    </div>
    <div class="wiz-row wiz-row-bottom">
      <label class="wiz-cell wiz-third"><span class="wiz-label">Label Color</span>
        <input type="color" id="wiz-color" value="#cccccc"></label>
    </div>
  </div>
  <div class="modal-buttons wiz-buttons">
    <button id="wiz-btn-connect">Connect</button>
    <div class="wiz-buttons-right">
      <button id="wiz-btn-save-connect">Connect &amp; Save</button>
      <button id="wiz-btn-cancel">Cancel</button>
    </div>
  </div>
</div>`;

Templates.Modals.syncWizard = `
<div class="modal-box"><div class="modal-title">Folder Sync</div><div class="modal-body"></div></div>`;
