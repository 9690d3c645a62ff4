// Markup of the checkpoint wizard.
Templates.Modals.checkpointWizard = `
<div class="modal-box cp-box">
  <div class="modal-title cp-title">
    <span class="cp-title-text">&#x1F6E1;&#xFE0F; Auto-Checkpoint</span>
    <span class="wiz-close" id="cp-btn-x" title="Cancel">&times;</span>
  </div>
  <div class="modal-body cp-body">
    <div class="cp-card">
      <div class="cp-caption">Target Folder</div>
      <div class="cp-path-row">
        <input type="text" id="cp-path" class="cp-path" placeholder="Select a local folder..." autocomplete="off" spellcheck="false">
        <button id="cp-browse-btn" class="cp-browse" title="Browse">&#x1F4C2;</button>
      </div>
    </div>
    <div class="cp-numbers">
      <label class="cp-field"><span class="cp-label">Interval (Minutes)</span>
        <input type="number" id="cp-interval" class="cp-number" value="60" min="5"></label>
      <label class="cp-field"><span class="cp-label">Retention (Count)</span>
        <input type="number" id="cp-retention" class="cp-number" value="10" min="1"></label>
    </div>
    <label class="cp-field"><span class="cp-label">Excludes (Comma separated)</span>
      <textarea id="cp-excludes" class="cp-excludes" spellcheck="false">node_modules, target, .git, .vscode, dist, build, .Checkpoints</textarea></label>
    <div class="cp-note">Automatic checkpoints are not available in this version: no backups are made. The settings are kept while the window is open.</div>
  </div>
  <div class="modal-buttons cp-footer">
    <button id="cp-btn-stop" class="cp-btn-stop">Stop Watcher</button>
    <span class="cp-spacer"></span>
    <button id="cp-btn-start" class="cp-btn-start">Keep Settings</button>
    <button id="cp-btn-cancel" class="cp-btn-cancel">Cancel</button>
  </div>
</div>`;
