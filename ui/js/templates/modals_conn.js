// Markup of the connection wizard and the sync wizard (filled in by their owners).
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
<div class="modal-box sync-box">
  <div class="modal-title sync-title">
    <span class="sync-title-text">&#x1F504; Sync Folders <span class="sync-badge">Dry Run Mode</span></span>
    <span class="wiz-close" id="sync-btn-x" title="Close">&times;</span>
  </div>
  <div class="sync-middle">
    <div class="sync-form">
      <div class="sync-cards">
        <div class="sync-card">
          <div class="sync-caption sync-caption-local">&#x1F4BB; Local Source</div>
          <input type="text" id="sync-local-path" class="sync-input" placeholder="/home/me/projects/myapp" autocomplete="off" spellcheck="false">
        </div>
        <div class="sync-card">
          <div class="sync-caption sync-caption-remote">&#x2601;&#xFE0F; Remote Dest</div>
          <select id="sync-remote-host" class="sync-host-select sync-input"></select>
          <input type="text" id="sync-remote-path" class="sync-input" placeholder="/var/www/html" autocomplete="off" spellcheck="false">
        </div>
      </div>
      <div class="sync-options">
        <label class="sync-option"><span class="sync-option-label">Sync Mode</span>
          <select id="sync-mode" class="sync-input">
            <option value="mirror" selected>&#x27A1; Mirror (Push Local to Remote)</option>
            <option value="bidirectional">&#x21C6; Bidirectional (Merge Newer)</option>
          </select></label>
        <label class="sync-option sync-option-grow"><span class="sync-option-label">Excludes</span>
          <input type="text" id="sync-excludes" class="sync-input sync-mono" autocomplete="off" spellcheck="false"></label>
        <button id="sync-btn-analyze" class="sync-btn-analyze">&#x1F50D; Analyze</button>
      </div>
    </div>
    <div id="sync-results-container" class="sync-results">
      <div class="sync-results-header">
        <span id="sync-summary-text" class="sync-summary">Pending Actions</span>
        <span id="sync-total-size" class="sync-total"></span>
      </div>
      <div id="sync-list" class="sync-list"></div>
    </div>
  </div>
  <div class="modal-buttons sync-footer">
    <span id="sync-status-msg" class="sync-status"></span>
    <button id="sync-btn-execute" class="sync-btn-execute">&#x1F680; Execute</button>
    <button id="sync-btn-cancel" class="sync-btn-close">Close</button>
  </div>
</div>`;
