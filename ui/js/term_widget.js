// The terminal widget of the SSH and serial views: an xterm.js widget with the
// page's font and the clipboard controls, the colours of the lines the views write
// into it themselves, its input told apart as typed or pasted, and the queue that
// keeps one send of typed input in flight.
(function () {
  'use strict';

  const TermWidget = {
    CYAN: '\x1b[36m',
    GREEN: '\x1b[32m',
    RED: '\x1b[31m',
    DIM: '\x1b[2m',
    RESET: '\x1b[0m',

    // A widget and its fit add-on, opened in `host`; `options` add to the common ones.
    open: function (host, options) {
      const term = new Terminal(Object.assign({
        fontFamily: 'Consolas, monospace',
        fontSize: 14,
        allowProposedApi: true
      }, options));
      const fit = new FitAddon.FitAddon();
      term.loadAddon(fit);
      term.open(host);
      Utils.enableClipboardControls(term);
      return { term: term, fit: fit };
    },

    // Calls `handler(data, isPaste)` for each input event of the widget. A paste comes
    // through `term.paste` (the clipboard controls) or as a paste event of the widget's
    // text area, which the widget turns into its data event at once.
    onInput: function (term, handler) {
      let pasting = false;
      let timer = null;
      const paste = term.paste.bind(term);
      term.paste = function (text) {
        pasting = true;
        try {
          paste(text);
        } finally {
          pasting = false;
        }
      };
      term.element.addEventListener('paste', function () {
        pasting = true;
        // A paste without text gives no data event.
        clearTimeout(timer);
        timer = setTimeout(function () { pasting = false; }, 0);
      }, true);
      term.onData(function (data) {
        const isPaste = pasting;
        pasting = false;
        handler(data, isPaste);
      });
    },

    // Fits the widget to its host; a hidden host has no size to fit to.
    fit: function (fit) {
      try {
        fit.fit();
      } catch (e) {
        // Fitted again when it is shown.
      }
    },

    // Input of one session: one `send(data)` in flight, and what comes meanwhile joins
    // the next. With `live` given, the queue stops once `live()` says the session has
    // gone. A failed send is not reported (each view says why).
    sendQueue: function (send, live) {
      const q = { pending: '', busy: false };
      async function pump() {
        q.busy = true;
        while (q.pending !== '' && (!live || live())) {
          const data = q.pending;
          q.pending = '';
          try {
            await send(data);
          } catch (e) {
            // Not reported, see above.
          }
        }
        q.busy = false;
      }
      q.push = function (data) {
        q.pending += data;
        if (!q.busy) pump();
      };
      return q;
    }
  };

  window.TermWidget = TermWidget;
})();
