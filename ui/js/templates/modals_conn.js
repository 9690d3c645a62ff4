// Markup of the connection wizard and the sync wizard (filled in by their owners).
var Templates = window.Templates = window.Templates || {};
Templates.Modals = Templates.Modals || {};

Templates.Modals.connectionWizard = `
<div class="modal-box"><div class="modal-title">New Connection</div><div class="modal-body"></div></div>`;

Templates.Modals.syncWizard = `
<div class="modal-box"><div class="modal-title">Folder Sync</div><div class="modal-body"></div></div>`;
