// Markup of the checkpoint wizard (filled in by its owner).
var Templates = window.Templates = window.Templates || {};
Templates.Modals = Templates.Modals || {};

Templates.Modals.checkpointWizard = `
<div class="modal-box"><div class="modal-title">Checkpoint</div><div class="modal-body"></div></div>`;
