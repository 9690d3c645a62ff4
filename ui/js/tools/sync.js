// Sync wizard: compares a local folder with a folder on a saved host (a dry run),
// shows the plan, and carries it out on request.
//
// Only the newest analysis of the current opening counts: each analysis takes a
// sequence number and each opening a generation, and an answer that is not the
// newest of the open dialog is dropped, so a late plan for other paths can never
// become what Execute sends.
(function () {
  'use strict';

  const DEFAULT_EXCLUDES = 'node_modules, .git, .DS_Store, target, .vscode';

  const ACTION_LOOK = {
    Upload: { icon: '\u2B06\uFE0F', label: 'Upload' },
    Download: { icon: '\u2B07\uFE0F', label: 'Download', colour: '#8be9fd' },
    DeleteRemote: { icon: '\uD83D\uDDD1\uFE0F', label: 'Delete', colour: '#ff5555' },
    CreateDir: { icon: '\uD83D\uDCC1', label: 'New Dir', colour: '#bd93f9' }
  };

  function el(id) { return document.getElementById(id); }

  function shortSize(bytes) {
    return SftpUtils.formatShortSize(bytes);
  }

  // A block of centred lines; each line is [text, css] and is set as text.
  function centred(colour, lines, padding) {
    const box = document.createElement('div');
    box.className = 'sync-placeholder';
    box.style.color = colour;
    if (padding) box.style.padding = padding;
    lines.forEach(function (line) {
      const d = document.createElement('div');
      d.textContent = line[0];
      if (line[1]) d.style.cssText = line[1];
      box.appendChild(d);
    });
    return box;
  }

  function showInList(node) {
    const list = el('sync-list');
    list.replaceChildren(node);
  }

  function countOf(actions, direction) {
    return actions.filter(function (a) { return a.direction === direction; }).length;
  }

  function parseExcludes(text) {
    return String(text || '').split(/[,\n]/).map(function (s) { return s.trim(); })
      .filter(function (s) { return s.length > 0; });
  }

  const SyncWizard = {
    currentPlan: null,
    _initialized: false,
    _generation: 0,   // bumped on every opening
    _analysisSeq: 0,  // bumped on every analysis
    _running: 0,      // analyses of this opening still waiting
    _executing: false,

    parseExcludes: parseExcludes,

    ensureInit: function () {
      if (this._initialized) return;
      const overlay = el('sync-wizard-modal');
      if (!overlay) return;
      const self = this;
      el('sync-btn-analyze').addEventListener('click', function () { self.analyze(); });
      el('sync-btn-execute').addEventListener('click', function () { self.execute(); });
      el('sync-btn-cancel').addEventListener('click', function () { self.hide(); });
      el('sync-btn-x').addEventListener('click', function () { el('sync-btn-cancel').click(); });
      overlay.addEventListener('click', function (e) { if (e.target === overlay) self.hide(); });
      this._initialized = true;
    },

    open: async function () {
      this.ensureInit();
      const overlay = el('sync-wizard-modal');
      if (!overlay) {
        console.error('Sync Modal Template missing.');
        return;
      }
      this._generation++;
      this._running = 0;
      await this._fillHosts();

      el('sync-results-container').style.display = 'none';
      el('sync-list').replaceChildren();
      el('sync-local-path').value = '';
      el('sync-remote-path').value = '';
      el('sync-excludes').value = DEFAULT_EXCLUDES;
      el('sync-btn-execute').style.display = 'none';
      delete el('sync-btn-execute').dataset.retry;
      el('sync-status-msg').textContent = '';
      el('sync-btn-analyze').disabled = false;
      this.currentPlan = null;

      overlay.style.display = 'flex';
      el('sync-local-path').focus();
    },

    hide: function () {
      const overlay = el('sync-wizard-modal');
      if (overlay) overlay.style.display = 'none';
    },

    _fillHosts: async function () {
      let hosts = [];
      try {
        const config = await window.invoke('get_app_config');
        const map = (config && config.hosts) || {};
        Object.keys(map).forEach(function (k) {
          const h = map[k] || {};
          hosts.push({ id: String(h.id || k), name: String(h.name || ''), hostname: String(h.hostname || '') });
        });
      } catch (e) {
        hosts = [];
      }
      hosts.sort(function (a, b) { return a.name.localeCompare(b.name); });
      document.querySelectorAll('.sync-host-select').forEach(function (select) {
        const first = document.createElement('option');
        first.value = '';
        first.textContent = 'Select Host...';
        first.disabled = true;
        first.selected = true;
        const options = [first];
        hosts.forEach(function (h) {
          const o = document.createElement('option');
          o.value = h.id;
          o.textContent = h.name + ' (' + h.hostname + ')';
          options.push(o);
        });
        select.replaceChildren.apply(select, options);
        select.value = '';
      });
    },

    analyze: async function () {
      const localPath = el('sync-local-path').value.trim();
      const remotePath = el('sync-remote-path').value.trim();
      const hostId = el('sync-remote-host').value;
      const mode = el('sync-mode').value;
      const excludes = parseExcludes(el('sync-excludes').value);
      if (!localPath || !hostId || !remotePath) {
        window.alert('Please provide Local Path, Remote Host, and Remote Path.');
        return;
      }

      const generation = this._generation;
      const seq = ++this._analysisSeq;
      this._running++;
      el('sync-btn-analyze').disabled = true;

      el('sync-status-msg').textContent = '';
      el('sync-total-size').textContent = '';
      el('sync-results-container').style.display = 'flex';
      showInList(centred('#888', [
        ['\uD83D\uDD0D', 'font-size:24px'],
        ['Scanning file trees...'],
        ['Comparing local vs remote metadata', 'font-size:11px;opacity:0.7']
      ]));
      el('sync-summary-text').textContent = 'Analyzing...';
      el('sync-btn-execute').style.display = 'none';

      let plan = null, error = null;
      try {
        plan = await window.invoke('sftp_sync_dry_run', {
          hostId: hostId, localPath: localPath, remotePath: remotePath, mode: mode, excludes: excludes
        });
      } catch (e) {
        error = e;
      }

      if (generation !== this._generation) return;  // the dialog was opened again meanwhile
      this._running--;
      if (this._running <= 0) el('sync-btn-analyze').disabled = false;
      if (seq !== this._analysisSeq) return;  // a newer analysis owns the dialog

      if (error === null) {
        this.currentPlan = { hostId: hostId, localPath: localPath, remotePath: remotePath, mode: mode,
          excludes: excludes, actions: (plan && plan.actions) || [] };
        this.renderResults(plan || { actions: [], total_up_bytes: 0, total_down_bytes: 0 });
      } else {
        let message = String(error);
        if (message.indexOf('Local path not found') !== -1) message = 'The local directory does not exist.';
        showInList(centred('#ff5555', [['Analysis Failed', 'font-weight:bold'], [message]], '20px'));
        el('sync-summary-text').textContent = 'Error';
      }
    },

    renderResults: function (plan) {
      const actions = (plan && plan.actions) || [];
      const list = el('sync-list');
      list.replaceChildren();
      const executeBtn = el('sync-btn-execute');
      delete executeBtn.dataset.retry;

      if (actions.length === 0) {
        showInList(centred('#50fa7b', [['\u2728', 'font-size:24px'], ['Everything is in sync.']]));
        el('sync-summary-text').textContent = 'Synced';
        executeBtn.style.display = 'none';
        return;
      }

      el('sync-summary-text').textContent = 'Pending: ' + countOf(actions, 'Upload') + ' Uploads, ' +
        countOf(actions, 'Download') + ' Downloads, ' + countOf(actions, 'DeleteRemote') + ' Deletions';
      el('sync-total-size').textContent = 'Traffic: \u2191' + shortSize(plan.total_up_bytes || 0) +
        ' \u2193' + shortSize(plan.total_down_bytes || 0);

      const table = document.createElement('table');
      table.className = 'sync-table';
      actions.forEach(function (a, i) {
        const look = ACTION_LOOK[a.direction] || { icon: '\u2753', label: String(a.direction), colour: '#fff' };
        const colour = look.colour || (a.reason === 'New' ? '#50fa7b' : '#f1fa8c');
        const row = document.createElement('tr');
        if (i % 2 === 1) row.className = 'sync-row-odd';
        const cells = [
          [look.icon, 'sync-cell-icon'],
          [look.label, 'sync-cell-action'],
          [String(a.rel_path), 'sync-cell-path'],
          [String(a.reason), 'sync-cell-reason']
        ];
        cells.forEach(function (c) {
          const td = document.createElement('td');
          td.className = c[1];
          td.textContent = c[0];
          row.appendChild(td);
        });
        row.children[1].style.color = colour;
        table.appendChild(row);
      });
      list.appendChild(table);

      executeBtn.style.display = 'inline-block';
      executeBtn.disabled = false;
      executeBtn.textContent = 'Execute ' + actions.length + ' Changes';
    },

    // The confirmation names the deletions; a plan that would only delete remote
    // files (an empty or wrong local folder in mirror mode) asks a second time.
    _confirm: function (actions) {
      const n = actions.length;
      const deletions = countOf(actions, 'DeleteRemote');
      let text = 'Are you sure you want to apply ' + n + ' changes?';
      if (deletions > 0) text += '\n\nThis includes ' + deletions + ' remote deletion' + (deletions === 1 ? '' : 's') + '.';
      if (!window.confirm(text)) return false;
      if (deletions > 0 && deletions === n) {
        return window.confirm('This plan only deletes files on the remote host (' + deletions +
          ') and uploads nothing. Is "' + this.currentPlan.localPath + '" really the folder to mirror?');
      }
      return true;
    },

    execute: async function () {
      if (this._executing) return;
      const plan = this.currentPlan;
      if (!plan || !plan.actions || plan.actions.length === 0) return;
      const executeBtn = el('sync-btn-execute');

      // After a failure, "Retry" analyses again and shows the fresh plan first: the old
      // plan may hold deletions that were already done.
      if (executeBtn.dataset.retry === '1') {
        delete executeBtn.dataset.retry;
        el('sync-local-path').value = plan.localPath;
        el('sync-remote-path').value = plan.remotePath;
        el('sync-remote-host').value = plan.hostId;
        el('sync-mode').value = plan.mode;
        el('sync-excludes').value = plan.excludes.join(', ');
        await this.analyze();
        return;
      }

      const n = plan.actions.length;
      if (!this._confirm(plan.actions)) return;

      const generation = this._generation;
      this._executing = true;
      executeBtn.disabled = true;
      executeBtn.textContent = 'Syncing...';
      el('sync-btn-analyze').disabled = true;
      el('sync-status-msg').textContent = 'Executing... Do not close this window.';
      showInList(centred('#007acc', [
        ['\u23F3', 'font-size:24px'],
        ['Applying ' + n + ' changes...'],
        ['This may take a while for large files.', 'font-size:11px;color:#888']
      ]));

      let error = null;
      try {
        await window.invoke('sftp_sync_execute', {
          hostId: plan.hostId, localBase: plan.localPath, remoteBase: plan.remotePath, actions: plan.actions
        });
      } catch (e) {
        error = e;
      }
      this._executing = false;
      if (generation !== this._generation) return;
      if (this._running <= 0) el('sync-btn-analyze').disabled = false;

      if (error === null) {
        showInList(centred('#50fa7b', [
          ['\u2705', 'font-size:32px'],
          ['Sync Complete!', 'font-size:14px;font-weight:bold'],
          [n + ' actions performed successfully.', 'font-size:12px;opacity:0.8']
        ]));
        executeBtn.style.display = 'none';
        el('sync-summary-text').textContent = 'Finished';
        el('sync-status-msg').textContent = '';
      } else {
        const message = String(error);
        const lines = [['Execution Error', 'font-weight:bold'], [message]];
        if (message.indexOf('Permission denied') !== -1) lines.push(['Tip: Check ownership of the remote folder.', 'margin-top:8px;color:#888']);
        else if (message.indexOf('Connection lost') !== -1 || message.indexOf('Channel closed') !== -1) {
          lines.push(['Tip: The SSH connection may have timed out.', 'margin-top:8px;color:#888']);
        }
        showInList(centred('#ff5555', lines, '20px'));
        executeBtn.disabled = false;
        executeBtn.textContent = 'Retry';
        executeBtn.dataset.retry = '1';
        el('sync-status-msg').textContent = 'Error Occurred';
      }
    }
  };

  window.SyncWizard = SyncWizard;
})();
