// The serial view: the device list, one terminal widget shared by every serial
// session, the toolbar and settings drawer, and what the poll loop hands over.
(function () {
  'use strict';

  const RESIZE_DEBOUNCE_MS = 200;
  const DEFAULT_BAUD = 115200;

  const { CYAN, DIM, RED, GREEN, RESET } = TermWidget;
  // The widget's full reset, sent in its input stream so that output still being
  // parsed ends up before it, not on the freshly cleared screen.
  const WIDGET_RESET = '\x1bc';
  const TIMED_OUT = { timedOut: true };

  const makeId = Utils.makeSessionId;

  const plain = Utils.plainText;

  function el(id) { return document.getElementById(id); }

  // Sends are not reported: while the device is searched for, the back end discards them.
  function sendQueue(sid) {
    return TermWidget.sendQueue(function (data) {
      return invoke('send_serial_data', { sessionId: sid, data: data });
    });
  }

  function term() { return window.AppState.serial.term; }

  function write(text) {
    const t = term();
    if (t) t.write(text);
  }

  // Backslash escapes of the prefix and suffix fields, replaced in this order.
  function unescapeTx(text) {
    return String(text)
      .replace(/\\r/g, '\r')
      .replace(/\\n/g, '\n')
      .replace(/\\t/g, '\t')
      .replace(/\\x([0-9a-fA-F]{2})/g, function (m, hex) { return String.fromCharCode(parseInt(hex, 16)); });
  }

  // What goes out for one input event of session `sid`. Typed keys go out as typed,
  // in lines: the prefix goes before a line's first character, and the suffix takes
  // the place of the Enter key's CR (with no suffix the CR stays). A paste goes as
  // one piece, its line begun with the prefix when not yet begun and ended by the
  // suffix. `midLine` holds the sessions whose current line has begun.
  function frame(midLine, sid, data, isPaste, prefix, suffix) {
    let begun = midLine[sid] === true;
    let out = '';
    if (isPaste) {
      out = (begun ? '' : prefix) + data + suffix;
      begun = suffix === '' && !/[\r\n](\x1b\[201~)?$/.test(data);
    } else {
      const lineEnd = suffix === '' ? '\r' : suffix;
      for (const ch of data) {
        if (!begun) out += prefix;
        if (ch === '\r') {
          out += lineEnd;
          begun = false;
        } else {
          out += ch;
          begun = true;
        }
      }
    }
    if (begun) midLine[sid] = true;
    else delete midLine[sid];
    return out;
  }

  function fieldText(id) {
    const f = el(id);
    return f ? f.value : '';
  }

  function savedName(instanceId) {
    if (!window.ConnStore || !Array.isArray(ConnStore.items)) return null;
    const item = ConnStore.items.find(function (i) { return i.type === 'serial' && i.savedId === instanceId; });
    return item ? item.name : null;
  }

  // The model part of a friendly name "<model> (<device node>)". The node shows in a
  // column of its own, and a replugged device may come back on another node, so a
  // saved name that still carries the node it had then drops it as well.
  function withoutNode(name, dev) {
    name = String(name || '');
    const tail = '(' + dev.port_name + ')';
    if (name.endsWith(tail)) name = name.slice(0, name.length - tail.length);
    return name.replace(/\s*\(\/dev\/[^()]*\)$/, '').trim();
  }

  function shownName(dev) {
    return withoutNode(savedName(dev.instance_id) || dev.friendly_name, dev);
  }

  function placeholder(list, text, isError) {
    list.textContent = '';
    const li = document.createElement('li');
    li.className = 'empty-state' + (isError ? ' list-error' : '');
    li.textContent = text;
    list.appendChild(li);
  }

  function setLostLook(on) {
    const host = el('serial-terminal');
    if (host) host.classList.toggle('serial-disconnected', on);
  }

  function lostLookOn() {
    const host = el('serial-terminal');
    return !!host && host.classList.contains('serial-disconnected');
  }

  // Each list load is numbered; only the newest one draws.
  let listSeq = 0;
  // The last device list drawn, so a redraw after a state change needs no back-end call.
  let devices = [];
  // The start in progress: its session id and device.
  let starting = null;

  const Serial = {
    sessions: {},
    isConnecting: false,
    debounceTimer: null,
    // Output of a session that arrived after another was shown; written when it is shown again.
    held: {},
    // Sends of each session: one call in flight, what comes meanwhile joins the next.
    tx: {},
    // Sessions whose current line has begun (its prefix sent).
    midLine: {},
    // A start that never answers must not leave the view "Connecting..." for good.
    connectTimeoutMs: 15000,

    init: function () {
      const widget = TermWidget.open(el('serial-terminal'), { theme: { background: '#000000' }, cursorBlink: true });
      const t = widget.term, fit = widget.fit;
      window.AppState.serial.term = t;
      window.AppState.serial.fit = fit;
      TermWidget.fit(fit);  // may not be laid out yet: the tab switch fits again
      t.write(CYAN + '--- Palisan Serial Ready ---' + RESET + '\r\n');

      const refit = function () {
        clearTimeout(Serial.debounceTimer);
        Serial.debounceTimer = setTimeout(function () { TermWidget.fit(fit); }, RESIZE_DEBOUNCE_MS);
      };
      window.addEventListener('resize', refit);
      // The settings drawer and the shelf change the host's height without a window resize.
      // (A feature of the web view, not a page module: an older one may lack it.)
      if (typeof ResizeObserver === 'function') new ResizeObserver(refit).observe(el('serial-terminal'));
      TermWidget.onInput(t, Serial.onInput);

      const refresh = el('refresh-btn');
      if (refresh) refresh.addEventListener('click', function () { Serial.refreshList(); });
      const dtr = el('chk-dtr');
      if (dtr) dtr.addEventListener('change', function () { Serial.togglePin('dtr', dtr.checked); });
      const rts = el('chk-rts');
      if (rts) rts.addEventListener('change', function () { Serial.togglePin('rts', rts.checked); });
      const baud = el('setting-baud');
      if (baud) baud.addEventListener('change', function () { el('serial-baud-display').textContent = baud.value; });

      Serial.refreshList();
    },

    refreshList: async function () {
      const list = el('serial-list');
      if (!list) return;
      const seq = ++listSeq;
      placeholder(list, 'Scanning...');
      let answer;
      try {
        answer = await invoke('list_serial_devices');
      } catch (e) {
        if (seq !== listSeq) return;
        devices = [];
        placeholder(list, 'Error: ' + e, true);
        return;
      }
      if (seq !== listSeq) return;
      devices = Array.isArray(answer) ? answer : [];
      Serial.render();
    },

    // Draws the last list received.
    render: function () {
      const list = el('serial-list');
      if (!list) return;
      if (devices.length === 0) {
        placeholder(list, 'No devices found');
        return;
      }
      list.textContent = '';
      const active = window.AppState.serial.activeSessionId;
      devices.forEach(function (dev) {
        const sid = Serial.sessions[dev.instance_id];
        const name = shownName(dev);

        const li = document.createElement('li');
        const row = document.createElement('div');
        row.className = 'dev-row';
        if (sid) row.classList.add(sid === active ? 'active' : 'connected');
        const port = document.createElement('span');
        port.className = 'dev-name';
        port.textContent = dev.port_name;
        const detail = document.createElement('span');
        detail.className = 'dev-detail';
        detail.textContent = name;
        detail.title = name;
        row.appendChild(port);
        row.appendChild(detail);

        const edit = document.createElement('button');
        edit.className = 'icon-btn edit-btn';
        edit.textContent = '\u270E';
        edit.title = 'Rename';
        edit.addEventListener('click', function (e) {
          e.stopPropagation();
          Serial.rename(dev, name);
        });

        li.appendChild(row);
        li.appendChild(edit);
        li.addEventListener('click', function () { Serial.connect(dev); });
        list.appendChild(li);
      });
    },

    rename: function (dev, current) {
      const answer = window.prompt('Set Friendly Name for ' + dev.port_name, current);
      if (answer === null) return;
      const name = answer === '' ? withoutNode(dev.friendly_name, dev) : answer;
      ConnStore.saveSerial(dev.instance_id, name, null);
    },

    connect: async function (dev) {
      const known = Serial.sessions[dev.instance_id];
      if (known) {
        window.AppState.serial.activeSessionId = known;
        write(WIDGET_RESET);
        write(CYAN + '--- Switched to ' + plain(dev.port_name) + ' ---' + RESET + '\r\n');
        const held = Serial.held[known];
        delete Serial.held[known];
        if (held) held.forEach(function (bytes) { write(bytes); });
        Serial.render();
        Serial.setStatusText('Connected');
        setLostLook(false);
        return;
      }
      if (Serial.isConnecting) return;
      Serial.isConnecting = true;
      write(WIDGET_RESET);
      write('Connecting to ' + plain(dev.port_name) + '...\r\n');
      setLostLook(false);
      let baud = parseInt(fieldText('setting-baud'), 10);
      if (!Number.isFinite(baud)) baud = DEFAULT_BAUD;
      const sid = makeId();
      window.AppState.serial.activeSessionId = sid;
      starting = { sessionId: sid, instanceId: dev.instance_id };
      Serial.setStatusText('Connecting...');

      const call = invoke('start_serial_session', {
        profileId: 'quick_connect', deviceInstanceId: dev.instance_id, sessionId: sid, baudRate: baud
      });
      let timer = null;
      const timeout = new Promise(function (resolve, reject) {
        timer = setTimeout(function () { reject(TIMED_OUT); }, Serial.connectTimeoutMs);
      });
      try {
        await Promise.race([call, timeout]);
        Serial.sessions[dev.instance_id] = sid;
        Serial.render();
        const pfx = fieldText('serial-tx-prefix');
        if (window.AppState.serial.activeSessionId === sid) {
          write(DIM + '[Config] Baud: ' + baud + ' | Pfx: ' + (pfx === '' ? '(none)' : pfx) +
                ' | Sfx: ' + fieldText('serial-tx-suffix') + RESET + '\r\n');
        }
      } catch (e) {
        const timedOut = e === TIMED_OUT;
        const text = timedOut ? 'No answer from the serial port after ' + Math.round(Serial.connectTimeoutMs / 1000) + ' s' : e;
        if (window.AppState.serial.activeSessionId === sid) write('\r\nError: ' + plain(text) + '\r\n');
        if (timedOut) {
          // Should the start still succeed, that session runs in the back end: take it
          // up rather than leave it holding the port unseen.
          call.then(function () {
            if (Serial.sessions[dev.instance_id]) return;
            Serial.sessions[dev.instance_id] = sid;
            Serial.render();
          }).catch(function () {});
        }
      } finally {
        clearTimeout(timer);
        starting = null;
        Serial.isConnecting = false;
      }
    },

    // A session whose start is still outstanding is not polled: the back end does
    // not know it yet and would call it "Disconnected".
    shouldPoll: function (sid) {
      return !(starting && starting.sessionId === sid);
    },

    // One poll answer for `sid`; the loop in js/serial_poll calls this.
    applyPoll: function (sid, answer) {
      if (!answer || typeof answer !== 'object') return;
      let bytes = null;
      if (typeof answer.data === 'string' && answer.data !== '') {
        try {
          bytes = Utils.base64ToUint8Array(answer.data);
        } catch (e) {
          bytes = null;  // undecodable: dropped, the loop goes on
        }
      }
      if (window.AppState.serial.activeSessionId !== sid) {
        // Answer for a session no longer shown: its output waits for it, its status is not ours.
        if (bytes && bytes.length) (Serial.held[sid] = Serial.held[sid] || []).push(bytes);
        return;
      }
      if (bytes && bytes.length) write(bytes);
      if (typeof answer.status === 'string' && answer.status !== '') Serial.updateStatus(answer.status);
    },

    setStatusText: function (text) {
      const bar = el('serial-status-bar');
      if (bar && bar.textContent !== text) bar.textContent = text;
    },

    updateStatus: function (status) {
      Serial.setStatusText(status);
      const active = window.AppState.serial.activeSessionId;
      const isError = status.indexOf('Error') !== -1;
      // "Error" comes from a session the back end keeps reconnecting: the device keeps
      // it, and a click shows it again. "Disconnected" is the answer for an id the
      // back end does not know, so only then is the device free for a new start.
      if (status === 'Disconnected') {
        const dev = Object.keys(Serial.sessions).find(function (k) { return Serial.sessions[k] === active; });
        if (dev !== undefined) {
          delete Serial.sessions[dev];
          Serial.render();
        }
      }
      if (status === 'Searching' || isError || status === 'Disconnected') {
        if (!lostLookOn()) {
          setLostLook(true);
          write('\r\n' + RED + '[STATUS: ' + plain(status) + ']' + RESET + '\r\n');
        }
      } else if (status === 'Connected' && lostLookOn()) {
        setLostLook(false);
        write('\r\n' + GREEN + '[STATUS: Connected]' + RESET + '\r\n');
      }
    },

    onInput: function (data, isPaste) {
      const sid = window.AppState.serial.activeSessionId;
      if (!sid) return;
      const echo = el('serial-local-echo');
      const out = frame(Serial.midLine, sid, data, !!isPaste, unescapeTx(fieldText('serial-tx-prefix')),
                        unescapeTx(fieldText('serial-tx-suffix')));
      if (echo && echo.checked) write(out);
      Serial.send(sid, out);
    },

    send: function (sid, data) {
      const q = Serial.tx[sid] || (Serial.tx[sid] = sendQueue(sid));
      q.push(data);
    },

    togglePin: function (pin, enabled) {
      const sid = window.AppState.serial.activeSessionId;
      if (!sid) return;
      invoke('toggle_serial_pin', { sessionId: sid, pin: pin, enabled: !!enabled }).catch(function () {});
    },

    unescapeTx: unescapeTx
  };

  window.Serial = Serial;
  window.initSerial = function () { Serial.init(); };
})();
