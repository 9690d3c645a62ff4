// Terminal sessions of the SSH view: one xterm.js widget per SSH or local shell,
// input sent in order, output fed to the widget at the pace it parses, and the
// widget's size kept in step with the shell's.
(function () {
  'use strict';

  const THEME = {
    background: '#1e1e1e', foreground: '#d4d4d4', cursor: '#ffffff',
    black: '#000000', brightBlack: '#666666', red: '#cd3131', brightRed: '#f14c4c',
    green: '#0dbc79', brightGreen: '#23d18b', yellow: '#e5e510', brightYellow: '#f5f543',
    blue: '#2472c8', brightBlue: '#3b8eea', magenta: '#bc3fbc', brightMagenta: '#d670d6',
    cyan: '#11a8cd', brightCyan: '#29b8db', white: '#e5e5e5', brightWhite: '#ffffff'
  };
  const RESIZE_DEBOUNCE_MS = 200;
  const ACTIVATE_FIT_MS = 50;
  const CONNECT_SIZE_MS = 100;
  // Output goes into the widget as pieces of up to this size, joined from the events
  // queued for it. The widget parses each write without a break and draws only between
  // writes, and a drawing of the screen costs about as much as parsing a few hundred
  // kilobytes: smaller pieces spend a flood drawing. A piece is a few tens of ms of
  // parsing at most, short enough that the page keeps answering.
  const WIDGET_PIECE = 1024 * 1024;
  // After a piece this large (a flood, not typing) the next one is handed over in a
  // later task: the events that arrived while it was parsed join that piece, and a
  // drawing that is due comes first, so the widget draws about once per piece.
  const FLOOD_PIECE = 32 * 1024;
  const PASTE_PREVIEW = 30;

  const { CYAN, GREEN, RED, RESET } = TermWidget;

  function sessions() { return window.AppState.ssh.sessions; }

  const makeId = Utils.makeSessionId;

  const plain = Utils.plainText;

  function isLive(s) {
    return sessions()[s.id] === s;
  }

  function isLocal(s) {
    return s.hostId === 'LOCAL';
  }

  // ---- input: one send in flight per session; what comes meanwhile joins the next ----
  // Input failures are not reported (a failed connect answers "Session not found").
  function inputQueue(s) {
    const cmd = isLocal(s) ? 'send_local_pty_data' : 'send_ssh_data';
    return TermWidget.sendQueue(function (data) {
      return invoke(cmd, { sessionId: s.id, data: data });
    }, function () { return isLive(s); });
  }

  function sendInput(s, data) {
    if (s.ended) return;  // the terminal has said its shell is gone
    s.input.push(data);
  }

  function pasteLines(data) {
    const text = data.replace(/\x1b\[20[01]~/g, '');
    if (text.length <= 1 || !/[\r\n]/.test(text)) return null;
    const lines = text.split(/\r\n|\n|\r/).filter(function (l) { return l !== ''; });
    return lines.length > 1 ? lines : null;
  }

  async function onInput(s, data) {
    const lines = pasteLines(data);
    if (lines) {
      const msg = '\u26A0\uFE0F PASTE WARNING \u26A0\uFE0F\n\nInput contains ' + lines.length + ' lines.\n\n' +
        'First line: "' + lines[0].substr(0, PASTE_PREVIEW) + '..."\n\nSend to terminal?';
      const ok = await Modal.confirm(msg, 'Paste Safety');
      if (!isLive(s)) return;
      // The dialog took the keyboard: give it back, so the Enter that runs the
      // pasted lines reaches the shell. In a later task, so the rest of the key that
      // answered (its keypress) still goes to the dialog's button, not to the shell.
      setTimeout(function () {
        if (isLive(s) && window.AppState.ssh.activeSessionId === s.id) s.term.focus();
      }, 0);
      if (!ok) return;
    }
    sendInput(s, data);
  }

  // ---- output: fed at the widget's own pace (its write callbacks) ----
  function nextPiece(p, limit) {
    const q = p.queue;
    let size = 0;
    for (let i = 0; i < q.length && size < limit; i++) size += q[i].bytes.length - q[i].taken;
    size = Math.min(size, limit);
    const first = q[0];
    const joined = first.bytes.length - first.taken < size;
    const piece = joined ? new Uint8Array(size) : first.bytes.subarray(first.taken, first.taken + size);
    let at = 0;
    while (q.length > 0 && (at < size || q[0].taken >= q[0].bytes.length)) {
      const chunk = q[0];
      const part = chunk.bytes.subarray(chunk.taken, chunk.taken + size - at);
      if (joined) piece.set(part, at);
      at += part.length;
      chunk.taken += part.length;
      if (chunk.taken >= chunk.bytes.length) {
        q.shift();
        // Settles the event once the widget has taken all of it: the back end then
        // sends more while the widget parses, but never runs further ahead than that.
        chunk.done();
      }
    }
    p.queued -= size;
    return piece;
  }

  // At most one piece is unparsed in the widget: what waits behind it stays joinable.
  function drainOutput(s) {
    const p = s.output;
    while (!p.later && p.queue.length > 0 && p.unparsed < WIDGET_PIECE && isLive(s)) {
      const piece = nextPiece(p, WIDGET_PIECE - p.unparsed);
      if (piece.length === 0) return;
      p.unparsed += piece.length;
      s.term.write(piece, function () {
        p.unparsed -= piece.length;
        if (piece.length >= FLOOD_PIECE) drainLater(s);
        else drainOutput(s);
      });
    }
  }

  // A task of its own without a timer: the web view holds nested zero-delay timers to
  // 4 ms each, which a flood would pay once per piece.
  const laterTasks = [];
  const laterChannel = new MessageChannel();
  laterChannel.port1.onmessage = function () { laterTasks.shift()(); };
  function nextTask(run) {
    laterTasks.push(run);
    laterChannel.port2.postMessage(null);
  }

  function drainLater(s) {
    const p = s.output;
    if (p.later) return;
    p.later = true;
    nextTask(function () {
      p.later = false;
      drainOutput(s);
    });
  }

  function feedOutput(s, bytes) {
    return new Promise(function (resolve) {
      s.output.queue.push({ bytes: bytes, taken: 0, done: resolve });
      s.output.queued += bytes.length;
      drainOutput(s);
    });
  }

  function dropOutput(s) {
    s.output.queue.forEach(function (c) { c.done(); });
    s.output.queue = [];
    s.output.queued = 0;
  }

  // ---- size: the shell follows every change of the widget's rows and columns ----
  async function pumpSize(s) {
    const z = s.size;
    z.busy = true;
    const cmd = isLocal(s) ? 'resize_local_pty' : 'resize_ssh_session';
    while (z.ready && isLive(s) && z.want && (!z.sent || z.want.rows !== z.sent.rows || z.want.cols !== z.sent.cols)) {
      const want = z.want;
      try {
        await invoke(cmd, { sessionId: s.id, rows: want.rows, cols: want.cols });
      } catch (e) {
        // Not reported; the next change tries again.
      }
      z.sent = want;
    }
    z.busy = false;
  }

  function wantSize(s, rows, cols) {
    if (!rows || !cols) return;
    s.size.want = { rows: rows, cols: cols };
    if (!s.size.busy) pumpSize(s);
  }

  function newRecord(id, name, hostId) {
    const container = document.createElement('div');
    container.className = 'terminal-instance';
    container.id = 'term-' + id;
    document.getElementById('ssh-terminals-container').appendChild(container);

    const widget = TermWidget.open(container, { drawBoldTextInBrightColors: true, theme: THEME });
    const s = {
      id: id, name: name, term: widget.term, fit: widget.fit, container: container, hostId: hostId,
      metrics: null,
      ended: false,
      input: null,
      output: { queue: [], queued: 0, unparsed: 0, later: false },
      size: { ready: false, want: null, sent: null, busy: false }
    };
    s.input = inputQueue(s);
    return s;
  }

  async function startLocal(s) {
    s.term.write(CYAN + '--- Local Terminal ---' + RESET + '\r\n');
    const rows = s.term.rows, cols = s.term.cols;
    try {
      await invoke('spawn_local_pty', { sessionId: s.id, rows: rows, cols: cols });
    } catch (e) {
      if (isLive(s)) s.term.write('\r\n' + RED + 'Failed to spawn PTY: ' + plain(e) + RESET + '\r\n');
      return;
    }
    s.size.sent = { rows: rows, cols: cols };
    s.size.ready = true;
    // The widget may have been resized while the shell started.
    wantSize(s, s.term.rows, s.term.cols);
  }

  async function startSsh(s, payload) {
    s.term.write('Connecting to ' + plain(s.name) + '...\r\n');
    try {
      await invoke('connect_ssh', { sessionId: s.id, hostId: s.hostId, payload: payload || null });
    } catch (e) {
      if (!isLive(s)) return;
      s.term.write('\r\n' + RED + 'Connection Error: ' + plain(e) + RESET + '\r\n');
      Connections.updateStatus(s.id, 'Error');
      return;
    }
    if (!isLive(s)) {
      // Closed while connecting: the shell that just opened has no widget any more.
      invoke('disconnect_ssh', { sessionId: s.id }).catch(function () {});
      return;
    }
    if (s.ended) return;  // the shell went before the answer came
    s.term.write('\r\n' + GREEN + 'Authenticated.' + RESET + '\r\n\r\n');
    Connections.updateStatus(s.id, 'Connected');
    // The back end opens every shell at 80 by 24.
    s.size.sent = { rows: 24, cols: 80 };
    s.size.ready = true;
    wantSize(s, s.term.rows, s.term.cols);
    setTimeout(function () { if (isLive(s)) SshSession.fitAndSend(s.id); }, CONNECT_SIZE_MS);
  }

  const SshSession = {
    init: function () {
      window.addEventListener('resize', SshSession.debounce(function () {
        const id = window.AppState.ssh.activeSessionId;
        if (id && sessions()[id]) SshSession.fitAndSend(id);
      }, RESIZE_DEBOUNCE_MS));
    },

    create: async function (name, hostId, payload) {
      const id = makeId();
      const s = newRecord(id, name, hostId);
      s.term.onData(function (data) { onInput(s, data); });
      s.term.onResize(function (dims) { wantSize(s, dims.rows, dims.cols); });
      sessions()[id] = s;
      if (!isLocal(s)) Connections.add(id, name, 'ssh', hostId, payload);
      SshSession.activate(id);
      // Shown now, so the shell starts at the widget's real size.
      TermWidget.fit(s.fit);
      if (isLocal(s)) await startLocal(s);
      else await startSsh(s, payload);
    },

    activate: function (id) {
      const ssh = window.AppState.ssh;
      ssh.activeSessionId = id;
      Object.values(sessions()).forEach(function (s) { s.container.classList.remove('active'); });
      const s = sessions()[id];
      if (!s) return;
      s.container.classList.add('active');
      setTimeout(function () {
        if (!isLive(s)) return;
        TermWidget.fit(s.fit);
        s.term.focus();
      }, ACTIVATE_FIT_MS);
      const status = document.getElementById('ssh-status-text');
      if (status) status.textContent = 'Active: ' + s.name;
      const group = document.getElementById('ssh-metrics-container');
      if (group) group.style.display = isLocal(s) ? 'none' : 'flex';
      // Only this session's own figures, or dashes until its first sample.
      if (!isLocal(s)) updateMetrics(s.metrics);
      Connections.render();
    },

    close: async function (id) {
      const s = sessions()[id];
      if (!s) return;
      if (!isLocal(s)) {
        try {
          await invoke('disconnect_ssh', { sessionId: id });
        } catch (e) {
          return;
        }
        if (!isLive(s)) return;
      }
      delete sessions()[id];
      dropOutput(s);
      s.container.remove();
      s.term.dispose();
      if (!isLocal(s)) Connections.remove(id);
      const ssh = window.AppState.ssh;
      if (ssh.activeSessionId !== id) return;
      const rest = Object.keys(sessions());
      if (rest.length > 0) {
        SshSession.activate(rest[rest.length - 1]);
        return;
      }
      ssh.activeSessionId = null;
      const status = document.getElementById('ssh-status-text');
      if (status) status.textContent = 'SSH Idle';
      const group = document.getElementById('ssh-metrics-container');
      if (group) group.style.display = 'none';
      hideTooltip();
      Connections.render();
    },

    fitAndSend: function (id) {
      const s = sessions()[id];
      if (!s) return;
      TermWidget.fit(s.fit);
      const dims = s.fit.proposeDimensions();
      if (dims && dims.rows && dims.cols) wantSize(s, dims.rows, dims.cols);
    },

    debounce: function (fn, wait) {
      let timer = null;
      return function () {
        const args = arguments, self = this;
        clearTimeout(timer);
        timer = setTimeout(function () { fn.apply(self, args); }, wait);
      };
    },

    // Output of one "ssh-data" event; settles once the widget has taken it in.
    deliver: function (id, data) {
      const s = sessions()[id];
      if (!s || !s.term) return undefined;
      return feedOutput(s, data instanceof Uint8Array ? data : Uint8Array.from(data));
    },

    // The shell behind a terminal has gone ("ssh-ended"): one line after its last
    // output, the card's failure state, and no more figures or input.
    end: function (id, reason) {
      const s = sessions()[id];
      if (!s || s.ended) return;
      s.ended = true;
      s.metrics = null;
      const why = reason ? 'Session ended: ' + plain(reason) : 'Session ended';
      // The cursor goes too: nothing typed here reaches a shell any more.
      feedOutput(s, new TextEncoder().encode('\r\n' + RED + why + RESET + '\r\n\x1b[?25l'));
      if (isLocal(s)) return;
      Connections.updateStatus(id, 'Error');
      if (window.AppState.ssh.activeSessionId === id) {
        updateMetrics(null);
        hideTooltip();
      }
    },

    // Figures of one "ssh-metrics" event; true when they belong to the session on show.
    recordMetrics: function (id, stats) {
      const s = sessions()[id];
      if (!s || s.ended) return false;
      s.metrics = stats;
      return window.AppState.ssh.activeSessionId === id;
    }
  };

  window.SshSession = SshSession;
})();
