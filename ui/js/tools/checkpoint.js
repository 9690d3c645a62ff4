// Checkpoint wizard: the settings of automatic folder checkpoints. This version has
// no watcher behind the dialog, so its note and its Keep Settings button say so
// plainly instead of claiming that backups will be made; the settings stay in the
// dialog for the session.
(function () {
  'use strict';

  function el(id) { return document.getElementById(id); }

  function wholeNumber(id, fallback) {
    const n = parseInt(el(id).value, 10);
    return isNaN(n) ? fallback : n;
  }

  const CheckpointWizard = {
    activeWatchers: new Set(),

    open: function () {
      if (!el('cp-btn-start') && window.Templates && Templates.injectModal && Templates.Modals) {
        Templates.injectModal('checkpoint-wizard-modal', Templates.Modals.checkpointWizard);
      }
      const overlay = el('checkpoint-wizard-modal');
      if (!overlay) return;
      const self = this;
      // Bound again on every opening; onclick replaces the previous binding.
      el('cp-btn-cancel').onclick = function () { self.hide(); };
      el('cp-btn-x').onclick = function () { el('cp-btn-cancel').click(); };
      el('cp-browse-btn').onclick = function () { self.browse(); };
      el('cp-btn-start').onclick = function () { self.start(); };
      el('cp-btn-stop').onclick = function () { self.stop(); };
      overlay.onclick = function (e) { if (e.target === overlay) self.hide(); };
      this.checkStatus(el('cp-path').value);
      overlay.style.display = 'flex';
    },

    hide: function () {
      const overlay = el('checkpoint-wizard-modal');
      if (overlay) overlay.style.display = 'none';
    },

    checkStatus: function (path) {
      const watched = !!path && this.activeWatchers.has(path);
      el('cp-btn-start').style.display = watched ? 'none' : 'inline-block';
      el('cp-btn-stop').style.display = watched ? 'inline-block' : 'none';
      el('cp-path').disabled = watched;
    },

    browse: function () {
      const answer = window.prompt('Enter absolute path to folder:');
      if (answer === null || answer === '') return;
      el('cp-path').value = String(answer).replace(/\\/g, '/');
      this.checkStatus(el('cp-path').value);
    },

    start: function () {
      const path = el('cp-path').value.trim();
      const interval = wholeNumber('cp-interval', 60);
      if (!path) {
        window.alert('Path is required.');
        return;
      }
      console.log('[Checkpoint] Automatic checkpoints are not available; settings kept for ' + path +
        ' (' + interval + 'm)');
      window.alert('Automatic checkpoints are not available in this version.\n\n' +
        'No backups will be made. Your settings are kept:\nTarget: ' + path + '\nInterval: ' + interval + ' min');
      this.checkStatus(path);
    },

    stop: function () {
      const path = el('cp-path').value.trim();
      if (!path) return;
      this.activeWatchers.delete(path);
      this.checkStatus(path);
    }
  };

  window.CheckpointWizard = CheckpointWizard;
})();
