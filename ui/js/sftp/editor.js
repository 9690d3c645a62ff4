// Text editor of the SFTP view: one file at a time, a gutter that follows wrapped
// lines, unsaved-change tracking, and save through the back end.
//
// The bytes are kept faithful: each line keeps its own ending (LF, CRLF or CR) and a
// leading byte-order mark is restored on save, and a file that is not valid UTF-8
// opens read-only rather than being rewritten with replacement characters.
(function () {
  'use strict';

  const TRUNCATION_NOTICE = '\n\n[!!! WARNING: FILE TRUNCATED - TOO LARGE FOR EDITOR !!!]';
  const LARGE = 100 * 1024 * 1024;

  function el(id) { return document.getElementById(id); }

  function status(text, colour) {
    const s = el('sftp-status-msg');
    if (!s) return;
    delete s.dataset.listingError;
    s.textContent = text;
    s.style.color = colour || '#888';
  }

  function decodeBase64(b64) {
    const bin = atob(b64 || '');
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }

  // Line endings as loaded, and which ones a saved text keeps. The text area holds
  // LF only, so the loaded text is split into its lines' text and their endings; on
  // save each line that is still there keeps its own ending (matched by a line diff of
  // the loaded text against the new one), and a changed or new line takes the ending
  // of the line it replaced, or of its neighbour.
  const LineEndings = {
    DIFF_BUDGET: 2000000,

    // {text with LF only, endings: null when the file has no CR, else one per line break}
    split: function (text) {
      if (text.indexOf('\r') === -1) return { text: text, endings: null };
      const endings = text.match(/\r\n|\r|\n/g) || [];
      return { text: text.replace(/\r\n?/g, '\n'), endings: endings };
    },

    name: function (ending) { return ending === '\r\n' ? 'CRLF' : ending === '\r' ? 'CR' : 'LF'; },

    common: function (endings) {
      let count = {}, best = '\n', most = -1;
      for (let i = 0; i < endings.length; i++) {
        const n = count[endings[i]] = (count[endings[i]] || 0) + 1;
        if (n > most) { most = n; best = endings[i]; }
      }
      return best;
    },

    // The bytes to save for `text`, whose lines were loaded as `baseline` with
    // `endings`; null when the file mixes endings and the diff is too large to say which
    // lines stayed (unless `force`: then the changed part takes the common ending).
    join: function (baseline, endings, text, force) {
      if (!endings) return text;
      let first = endings[0], uniform = true;
      for (let u = 1; u < endings.length && uniform; u++) uniform = endings[u] === first;
      if (uniform) return first === '\n' ? text : text.replace(/\n/g, first);

      const a = baseline.split('\n'), b = text.split('\n');
      let pairs = [];
      let pre = 0;
      while (pre < a.length && pre < b.length && a[pre] === b[pre]) { pairs.push([pre, pre]); pre++; }
      let suf = 0;
      while (suf < a.length - pre && suf < b.length - pre && a[a.length - 1 - suf] === b[b.length - 1 - suf]) suf++;
      const middle = diffPairs(a, pre, a.length - suf, b, pre, b.length - suf, this.DIFF_BUDGET);
      const guessed = middle === null;
      if (guessed && !force) return null;
      pairs = pairs.concat(middle || []);
      for (let s = suf; s > 0; s--) pairs.push([a.length - s, b.length - s]);
      pairs.push([a.length, b.length]);  // the end, matched to nothing

      const common = this.common(endings);
      function own(i) { return i >= 0 && i < endings.length ? endings[i] : null; }
      // Where no old line gives one: the ending of the line before, else after.
      function near(i) { return own(i - 1) || own(i) || common; }
      const ends = [];
      function put(j, ending) { if (j < b.length - 1) ends[j] = ending; }
      let lastA = -1, lastB = -1;
      for (let p = 0; p < pairs.length; p++) {
        const i = pairs[p][0], j = pairs[p][1];
        const a0 = lastA + 1, b0 = lastB + 1;
        for (let k = b0; k < j; k++) {
          if (guessed) { put(k, common); continue; }
          // In a replaced run the last new line takes the run's last ending (the break
          // that stays); the others pair up with the old lines in order.
          const from = a0 >= i ? -1 : k === j - 1 ? i - 1 : Math.min(a0 + (k - b0), i - 1);
          put(k, own(from) || near(a0));
        }
        if (j < b.length) put(j, own(i) || near(i));
        lastA = i; lastB = j;
      }
      // A CR and the LF of an empty line after it would read as one CRLF break and
      // join the two lines: that empty line takes the CR of the line before instead.
      for (let j = 1; j < ends.length; j++) {
        if (ends[j - 1] === '\r' && b[j] === '' && ends[j] === '\n') ends[j] = '\r';
      }
      const out = [];
      for (let j = 0; j < b.length; j++) { out.push(b[j]); if (j < ends.length) out.push(ends[j]); }
      return out.join('');
    }
  };

  // Matched line pairs [i, j] of a[a0, a1) and b[b0, b1) (Myers' diff), null past `budget` steps.
  function diffPairs(a, a0, a1, b, b0, b1, budget) {
    const n = a1 - a0, m = b1 - b0, max = n + m, off = max + 1;
    let v = new Array(2 * max + 3).fill(0), trace = [], work = 0;
    for (let d = 0; d <= max; d++) {
      trace.push(v.slice(off - d - 1, off + d + 2));
      work += 2 * d;
      for (let k = -d; k <= d; k += 2) {
        let x = (k === -d || (k !== d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
        let y = x - k;
        while (x < n && y < m && a[a0 + x] === b[b0 + y]) { x++; y++; work++; }
        v[off + k] = x;
        if (++work > budget) return null;
        if (x >= n && y >= m) return backtrack(trace, d, n, m, a0, b0);
      }
    }
    return [];
  }

  function backtrack(trace, depth, n, m, a0, b0) {
    let pairs = [], x = n, y = m;
    for (let d = depth; d > 0; d--) {
      const t = trace[d], k = x - y;
      const down = k === -d || (k !== d && t[k - 1 + d + 1] < t[k + 1 + d + 1]);
      const pk = down ? k + 1 : k - 1;
      const px = t[pk + d + 1], py = px - pk;
      const sx = down ? px : px + 1;
      while (x > sx) { x--; y--; pairs.push([a0 + x, b0 + y]); }
      x = px; y = py;
    }
    while (x > 0 && y > 0) { x--; y--; pairs.push([a0 + x, b0 + y]); }
    return pairs.reverse();
  }

  const SftpEditor = {
    currentFile: null,
    currentHostId: null,
    isDirty: false,
    isSpellcheck: false,
    lineHeight: 21,
    paddingVert: 20,
    _baseline: '',
    _endings: null,   // the ending of each line as loaded ('' after the last); null: all LF
    _bom: false,
    _gone: false,     // the file was deleted in the browser since it was opened
    _loadSeq: 0,
    _heights: new Map(),   // measured visual line counts by line text, for one width
    _measuredWidth: -1,

    init: function () {
      const ta = el('sftp-textarea'), gutter = el('sftp-gutter'), ghost = el('sftp-measure-ghost');
      if (!ta || !gutter || !ghost) return;
      const self = this;
      let resizeTimer = null;
      window.addEventListener('resize', function () {
        clearTimeout(resizeTimer);
        resizeTimer = setTimeout(function () { self.updateGutter(); }, 50);
      });
      ta.addEventListener('input', function () {
        self.updateGutter();
        const dirty = ta.value !== self._baseline;
        if (dirty !== self.isDirty) self.setDirty(dirty);
      });
      ta.addEventListener('scroll', function () { gutter.scrollTop = ta.scrollTop; });
      ta.addEventListener('keydown', function (e) {
        const ctrl = e.ctrlKey || e.metaKey;
        const key = (e.key || '').toLowerCase();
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
            const s = ta.selectionStart, en = ta.selectionEnd;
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
      const mark = el('sftp-unsaved-indicator');
      if (mark) mark.style.display = this.isDirty ? 'inline' : 'none';
      const btn = el('sftp-save-btn');
      if (btn) btn.disabled = !this.isDirty;
    },

    // A rename or move of the file open, or of a folder above it, on its host: the
    // editor follows, so a save writes to the file it shows. A move onto it replaces
    // it, as a delete does.
    pathMoved: function (hostId, src, dst) {
      if (!this.currentFile || hostId !== this.currentHostId) return;
      if (SftpOps.insideItself(src, this.currentFile)) {
        const top = String(src).replace(/\/+$/, '');
        this.currentFile = String(dst).replace(/\/+$/, '') + this.currentFile.slice(top.length);
        el('sftp-filename').textContent = this.currentFile;
      } else if (SftpOps.insideItself(dst, this.currentFile)) {
        this.pathDeleted(hostId, dst);
      }
    },

    // A delete of the file open, or of a folder above it: a later save asks first, as
    // it would make the file again.
    pathDeleted: function (hostId, path) {
      if (!this.currentFile || hostId !== this.currentHostId || !SftpOps.insideItself(path, this.currentFile)) return;
      this._gone = true;
      status('Deleted', '#f1fa8c');
    },

    discardChanges: function () {
      const ta = el('sftp-textarea');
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
      const ta = el('sftp-textarea'), gutter = el('sftp-gutter'), ghost = el('sftp-measure-ghost');
      if (!ta || !gutter || !ghost) return;
      const width = ta.clientWidth;
      if (width !== this._measuredWidth) {
        this._heights = new Map();
        this._measuredWidth = width;
        ghost.style.width = width + 'px';
      }
      const lines = ta.value.split('\n');
      const out = [];
      for (let i = 0; i < lines.length; i++) {
        const text = lines[i];
        let rows = text.length === 0 ? 1 : this._heights.get(text);
        if (rows === undefined) {
          ghost.textContent = text + '\u200B';
          rows = Math.max(1, Math.round(Math.max(0, ghost.offsetHeight - this.paddingVert) / this.lineHeight));
          this._heights.set(text, rows);
        }
        out.push(String(i + 1));
        for (let r = 1; r < rows; r++) out.push('\u00A0');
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
      const ta = el('sftp-textarea');
      if (!(force && path === this.currentFile)) {
        this.currentFile = path;
        this.currentHostId = SftpUtils.getActiveSshId();
      }
      const hostId = this.currentHostId;
      const seq = ++this._loadSeq;
      this._gone = false;
      this.setDirty(false);
      el('sftp-placeholder').style.display = 'none';
      el('sftp-editor-wrapper').style.display = 'flex';
      ta.value = 'Loading...';
      ta.disabled = true;
      el('sftp-filename').textContent = path;
      status('Downloading...', '#888');
      el('sftp-gutter').textContent = '';

      let content = null, error = null;
      try {
        content = await window.invoke('sftp_read_file', { hostId: hostId, path: path });
      } catch (e) {
        error = e;
      }
      // Another file opened meanwhile; the one open may have moved, which keeps it.
      if (seq !== this._loadSeq || hostId !== this.currentHostId) return;

      if (error !== null) {
        ta.value = 'Error loading file:\n' + String(error);
        status('Error', '#ff5555');
        this.updateGutter();
        return;
      }
      const bytes = decodeBase64(content && content.data);
      let readOnlyReason = null;
      let text;
      this._bom = bytes.length >= 3 && bytes[0] === 0xEF && bytes[1] === 0xBB && bytes[2] === 0xBF;
      try {
        text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: false }).decode(bytes);
      } catch (e) {
        // A cut can fall inside a character; only that tail may be undecodable.
        text = new TextDecoder('utf-8').decode(bytes);
        if (!(content && content.truncated)) readOnlyReason = 'Read-Only (not valid UTF-8)';
      }
      // The text area holds LF only; the endings are put back on save.
      const split = LineEndings.split(text);
      text = split.text;
      this._endings = split.endings;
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
      const self = this;
      setTimeout(function () { self.updateGutter(); }, 50);
    },

    save: async function () {
      if (!this.currentFile) return;
      const ta = el('sftp-textarea');
      if (ta.readOnly) {
        if (ta.dataset.readonlyReason === 'Read-Only (Truncated)') {
          window.alert('Cannot save truncated file. Please download it instead.');
        } else {
          window.alert('This file is not valid UTF-8 and is shown read-only, so that saving cannot change its bytes.');
        }
        return;
      }
      const seq = this._loadSeq;
      if (this._gone) {
        const again = await Modal.confirm('"' + this.currentFile + '" was deleted. Save the text as a new file?',
          'Save');
        if (!again || seq !== this._loadSeq) return;
      }
      const path = this.currentFile, hostId = this.currentHostId;
      const selStart = ta.selectionStart, selEnd = ta.selectionEnd;
      const text = ta.value;
      let content = LineEndings.join(this._baseline, this._endings, text);
      if (content === null) {
        if (!window.confirm('This file mixes line endings (LF, CRLF, CR) and too much of it changed to tell which ' +
            'lines stayed as they were. Lines in the changed part will be saved with ' +
            LineEndings.name(LineEndings.common(this._endings)) + ' endings. Save anyway?')) return;
        content = LineEndings.join(this._baseline, this._endings, text, true);
      }
      const savedEndings = LineEndings.split(content).endings;
      if (this._bom) content = '\uFEFF' + content;
      status('Uploading...', '#888');
      el('sftp-save-btn').disabled = true;
      ta.disabled = true;
      let error = null;
      try {
        await window.invoke('sftp_write_file', { hostId: hostId, path: path, content: content });
      } catch (e) {
        error = e;
      }
      // The answer applies only to the file still open; one moved meanwhile still
      // has the text to save under its new name.
      if (seq !== this._loadSeq || hostId !== this.currentHostId) return;
      if (error === null && path === this.currentFile) {
        this._gone = false;
        this._baseline = text;
        this._endings = savedEndings;  // the next save compares with what is on disk now
        this.setDirty(false);
        status('Saved successfully', '#50fa7b');
        setTimeout(function () { const s = el('sftp-status-msg'); if (s) s.style.color = '#888'; }, 2000);
        window.refreshSftp(undefined, false);
      } else if (error !== null) {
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
  window.SftpLineEndings = LineEndings;
})();
