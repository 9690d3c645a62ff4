// Markup of the generic dialog, the progress panel and the about box.
// The first of the templates scripts: the others add to this.
const Templates = window.Templates = { Modals: {} };

Templates.Modals.genericModal = `
<div class="modal-box">
  <div id="modal-title" class="modal-title">Confirm</div>
  <div id="modal-body" class="modal-body">Message...</div>
  <div class="modal-buttons">
    <button id="modal-btn-cancel" class="btn-secondary">Cancel</button>
    <button id="modal-btn-ok">OK</button>
  </div>
</div>`;

Templates.Modals.progressModal = `
<div id="progress-title" class="progress-title">Uploading...</div>
<div id="progress-bar-bg" class="progress-bar-bg"><div id="progress-bar-fill" class="progress-bar-fill"></div></div>
<div class="progress-row">
  <div id="progress-detail" class="progress-detail">Starting...</div>
  <button id="progress-cancel-btn" class="progress-cancel-btn">Cancel</button>
</div>`;

Templates.Modals.aboutModal = `
<div class="modal-box about-box">
  <div class="modal-title">About Palisandrix</div>
  <div class="modal-body about-body">
    <div class="about-header"><h2>Palisandrix v0.1.0</h2></div>
    <div class="about-row">
      <div class="about-map-col">
        <div id="kb-tooltip" class="kb-desc-box">Interactive Map<br>Hover over highlighted keys to see available shortcuts.</div>
        <div id="kb-svg-container" class="kb-container"></div>
      </div>
      <div class="about-side-col">
        <div class="sec-panel">
          <div class="sec-heading">&#128274; SECURITY SETTINGS</div>
          <div id="sec-status" class="sec-status">Status: <span id="sec-status-text">Checking...</span></div>
          <div id="sec-actions">
            <button id="btn-sec-change" class="sec-full">Set Master Password</button>
            <div id="sec-form" class="sec-form">
              <input type="password" id="sec-old-pass" class="sec-full hidden" placeholder="Current Password" autocomplete="off">
              <input type="password" id="sec-new-pass" class="sec-full" placeholder="New Password" autocomplete="off">
              <input type="password" id="sec-confirm-pass" class="sec-full" placeholder="Confirm Password" autocomplete="off">
              <div class="sec-form-buttons">
                <button id="btn-sec-save" class="sec-save">Save</button>
                <button id="btn-sec-cancel" class="sec-cancel">Cancel</button>
              </div>
              <button id="btn-sec-remove" class="sec-full sec-remove">Remove Password</button>
              <div id="sec-msg" class="sec-msg"></div>
            </div>
          </div>
        </div>
      </div>
    </div>
  </div>
  <div class="modal-buttons">
    <button id="btn-about-close">Close</button>
  </div>
</div>`;
