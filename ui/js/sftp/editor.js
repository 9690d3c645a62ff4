// Text editor of the SFTP view: one file at a time, a gutter that follows wrapped
// lines, unsaved-change tracking, and save through the back end.
//
// The bytes are kept faithful: the file's line endings (LF or CRLF) and a leading
// byte-order mark are restored on save, and a file that is not valid UTF-8 opens
// read-only rather than being rewritten with replacement characters.
(function () {
  'use strict';

  var TRUNCATION_NOTICE = '\n\n[!!! WARNING: FILE TRUNCATED - TOO LARGE FOR EDITOR !!!]';
  var LARGE = 100 * 1024 * 1024;

  function el(id) { return document.getElementById(id); }

  function status(text, colour) {
    var s = el('sftp-status-msg');
    if (!s) return;
    s.textContent = text;
    s.style.color = colour || '#888';
  }

  function decodeBase64(b64) {
    var bin = atob(b64 || '');
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }

  var SftpEditor = {
    currentFile: null,
    currentHostId: null,
    isDirty: false,
    isSpellcheck: false,
    lineHeight: 21,
    paddingVert: 20,
    _baseline: '',
    _crlf: false,
    _bom: false,
    _loadSeq: 0,
    _heights: new Map(),   // measured visual line counts by line text, for one width
    _measuredWidth: -1,

    init: function () {
      var ta = el('sftp-textarea'), gutter = el('sftp-gutter'), ghost = el('sftp-measure-ghost');
      if (!ta || !gutter || !ghost) return;
      var self = this;
      var resizeTimer = null;
      window.addEventListener('resize', function () {
        clearTimeout(resizeTimer);
        resizeTimer = setTimeout(function () { self.updateGutter(); }, 50);
      });
      ta.addEventListener('input', function () {
        self.updateGutter();
        var dirty = ta.value !== self._baseline;
        if (dirty !== self.isDirty) self.setDirty(dirty);
      });
      ta.addEventListener('scroll', function () { gutter.scrollTop = ta.scrollTop; });
      ta.addEventListener('keydown', function (e) {
        var ctrl = e.ctrlKey || e.metaKey;
        var key = (e.key || '').toLowerCase();
        if (ctrl && key === 's') { e.preventDefault(); self.save(); return; }
        if (ctrl && key === 'r') {
          e.preventDefault();
          if (!self.currentFile) return;
          // A reload drops unsaved changes, so it asks first when there are any.
          if (self.isDirty && !window.confirm('You have unsaved changes. Discard them?')) return;
          self.load(self.currentFile, 0, true);
          return;
        }
        if (e.key === 'Tab') {
          e.preventDefault();
          if (!document.execCommand || !document.execCommand('insertText', false, '\t')) {
            var s = ta.selectionStart, en = ta.selectionEnd;
            ta.setRangeText('\t', s, en, 'end');
            ta.dispatchEvent(new Event('input'));
          }
          self.updateGutter();
        }
      });
      el('sftp-save-btn').addEventListener('click', function () { self.save(); });
      el('sftp-spellcheck-btn').addEventListener('click', function () {
        self.isSpellcheck = !self.isSpellcheck;
        ta.spellcheck = self.isSpellcheck;
        this.classList.toggle('active', self.isSpellcheck);
        ta.value = ta.value;
        self.updateGutter();
      });
    },

    setDirty: function (flag) {
      this.isDirty = !!flag;
      var mark = el('sftp-unsaved-indicator');
      if (mark) mark.style.display = this.isDirty ? 'inline' : 'none';
      var btn = el('sftp-save-btn');
      if (btn) btn.disabled = !this.isDirty;
    },

    discardChanges: function () {
      var ta = el('sftp-textarea');
      if (ta) ta.value = this._baseline;
      this.setDirty(false);
      this.updateGutter();
    },

    checkDirty: function () {
      if (!this.isDirty) return true;
      return window.confirm('You have unsaved changes. Discard them?');
    },

    // Line numbers. Each distinct line text is measured once per width, so typing
    // remeasures only the line that changed.
    updateGutter: function () {
      var ta = el('sftp-textarea'), gutter = el('sftp-gutter'), ghost = el('sftp-measure-ghost');
      if (!ta || !gutter || !ghost) return;
      var width = ta.clientWidth;
      if (width !== this._measuredWidth) {
        this._heights = new Map();
        this._measuredWidth = width;
        ghost.style.width = width + 'px';
      }
      var lines = ta.value.split('\n');
      var out = [];
      for (var i = 0; i < lines.length; i++) {
        var text = lines[i];
        var rows = text.length === 0 ? 1 : this._heights.get(text);
        if (rows === undefined) {
          ghost.textContent = text + '\u200B';
          rows = Math.max(1, Math.round(Math.max(0, ghost.offsetHeight - this.paddingVert) / this.lineHeight));
          this._heights.set(text, rows);
        }
        out.push(String(i + 1));
        for (var r = 1; r < rows; r++) out.push('\u00A0');
      }
      if (this._heights.size > 20000) this._heights = new Map();
      gutter.textContent = out.join('\n');
      gutter.scrollTop = ta.scrollTop;
    },

    load: async function (path, size, force) {
      if (!force && !this.checkDirty()) return;
      if (Number(size) > LARGE) {
        window.alert('File is extremely large (>100MB). Even preview might be slow.');
        return;
      }
      var ta = el('sftp-textarea');
      if (!(force && path === this.currentFile)) {
        this.currentFile = path;
        this.currentHostId = SftpUtils.getActiveSshId();
      }
      var hostId = this.currentHostId;
      var seq = ++this._loadSeq;
      this.setDirty(false);
      el('sftp-placeholder').style.display = 'none';
      el('sftp-editor-wrapper').style.display = 'flex';
      ta.value = 'Loading...';
      ta.disabled = true;
      el('sftp-filename').textContent = path;
      status('Downloading...', '#888');
      el('sftp-gutter').textContent = '';

      var content = null, error = null;
      try {
        content = await window.invoke('sftp_read_file', { hostId: hostId, path: path });
      } catch (e) {
        error = e;
      }
      if (seq !== this._loadSeq || path !== this.currentFile || hostId !== this.currentHostId) return;

      if (error !== null) {
        ta.value = 'Error loading file:\n' + String(error);
        status('Error', '#ff5555');
        this.updateGutter();
        return;
      }
      var bytes = decodeBase64(content && content.data);
      var readOnlyReason = null;
      var text;
      this._bom = bytes.length >= 3 && bytes[0] === 0xEF && bytes[1] === 0xBB && bytes[2] === 0xBF;
      try {
        text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: false }).decode(bytes);
      } catch (e) {
        // A cut can fall inside a character; only that tail may be undecodable.
        text = new TextDecoder('utf-8').decode(bytes);
        if (!(content && content.truncated)) readOnlyReason = 'Read-Only (not valid UTF-8)';
      }
      this._crlf = text.indexOf('\r\n') !== -1;
      if (this._crlf) text = text.replace(/\r\n/g, '\n');
      if (content && content.truncated) {
        text += TRUNCATION_NOTICE;
        readOnlyReason = 'Read-Only (Truncated)';
      }
      ta.readOnly = readOnlyReason !== null;
      ta.dataset.readonlyReason = readOnlyReason || '';
      status(readOnlyReason || 'Ready', readOnlyReason ? '#f1fa8c' : '#888');
      this._baseline = text;
      ta.value = text;
      ta.disabled = false;
      var self = this;
      setTimeout(function () { self.updateGutter(); }, 50);
    },

    save: async function () {
      if (!this.currentFile) return;
      var ta = el('sftp-textarea');
      if (ta.readOnly) {
        if (ta.dataset.readonlyReason === 'Read-Only (Truncated)') {
          window.alert('Cannot save truncated file. Please download it instead.');
        } else {
          window.alert('This file is not valid UTF-8 and is shown read-only, so that saving cannot change its bytes.');
        }
        return;
      }
      var path = this.currentFile, hostId = this.currentHostId;
      var selStart = ta.selectionStart, selEnd = ta.selectionEnd;
      var text = ta.value;
      var content = this._crlf ? text.replace(/\n/g, '\r\n') : text;
      if (this._bom) content = '\uFEFF' + content;
      status('Uploading...', '#888');
      el('sftp-save-btn').disabled = true;
      ta.disabled = true;
      var error = null;
      try {
        await window.invoke('sftp_write_file', { hostId: hostId, path: path, content: content });
      } catch (e) {
        error = e;
      }
      // The answer applies only to the file still open.
      if (path !== this.currentFile || hostId !== this.currentHostId) return;
      if (error === null) {
        this._baseline = text;
        this.setDirty(false);
        status('Saved successfully', '#50fa7b');
        setTimeout(function () { var s = el('sftp-status-msg'); if (s) s.style.color = '#888'; }, 2000);
        if (typeof window.refreshSftp === 'function') window.refreshSftp(undefined, false);
      } else {
        window.alert('Upload Failed: ' + String(error));
        status('Upload Failed', '#ff5555');
      }
      ta.disabled = false;
      ta.focus();
      ta.setSelectionRange(selStart, selEnd);
      if (ta.value !== this._baseline) this.setDirty(true);
      else el('sftp-save-btn').disabled = true;
    }
  };

  window.SftpEditor = SftpEditor;
})();
