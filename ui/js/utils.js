// Small helpers shared by every page script.
(function () {
  'use strict';

  function isShown(el) {
    if (el.classList.contains('hidden')) return false;
    return window.getComputedStyle(el).display !== 'none';
  }

  // The web view reads only text/plain;charset=utf-8 from the clipboard; many X
  // programs (xterm, xclip) offer just UTF8_STRING or STRING. When the page's own
  // read finds nothing, the back end reads it through GTK, which converts those.
  function readClipboardText() {
    const own = navigator.clipboard ? navigator.clipboard.readText().catch(function () { return ''; })
      : Promise.resolve('');
    return own.then(function (text) {
      return text || window.invoke('read_clipboard_text');
    });
  }

  const Utils = {
    // A terminal or serial session id: "sess_" and nine base-36 characters.
    makeSessionId: function () {
      return 'sess_' + Math.random().toString(36).substr(2, 9);
    },

    // Text from outside written into a terminal widget must not carry escape sequences.
    plainText: function (text) {
      return String(text).replace(/[\u0000-\u001f\u007f-\u009f]/g, '');
    },

    bindEnterKey: function (id, callback) {
      const el = document.getElementById(id);
      if (!el) return;
      el.addEventListener('keydown', function (e) {
        if (e.key !== 'Enter') return;
        e.preventDefault();
        callback();
      });
    },

    toggle: function (id) {
      const el = document.getElementById(id);
      if (!el) return;
      if (isShown(el)) {
        el.style.display = 'none';
        el.classList.add('hidden');
      } else {
        el.style.display = 'block';
        el.classList.remove('hidden');
      }
    },

    // Standard base64 to bytes; atob throws on input that is not base64.
    base64ToUint8Array: function (b64) {
      const bin = window.atob(b64);
      const out = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
      return out;
    },

    decodeB64: function (b64) {
      let bytes;
      try {
        bytes = Utils.base64ToUint8Array(b64);
      } catch (e) {
        return '';
      }
      return new TextDecoder('utf-8', { fatal: false }).decode(bytes);
    },

    // Selection goes to the system clipboard; a right click pastes its text as typed
    // input, a middle click the primary selection's, as X11 terminals do.
    enableClipboardControls: function (term) {
      if (!term) return;
      term.onSelectionChange(function () {
        if (!term.hasSelection()) return;
        const text = term.getSelection();
        if (!text || !navigator.clipboard) return;
        navigator.clipboard.writeText(text).catch(function () {});
      });
      const el = term.element;
      if (!el) return;
      el.addEventListener('contextmenu', function (e) {
        e.preventDefault();
        readClipboardText().then(function (text) {
          if (text) term.paste(text);
        }).catch(function () {});
      });
      // The web view's own middle-click paste hands the page the clipboard, not the
      // primary selection: it is stopped, and the back end reads the selection. A
      // program that asked for mouse reports gets the click instead, unless Shift is held.
      el.addEventListener('mouseup', function (e) {
        if (e.button !== 1) return;
        e.preventDefault();
        if (term.modes.mouseTrackingMode !== 'none' && !e.shiftKey) return;
        window.invoke('read_clipboard_text', { selection: 'primary' }).then(function (text) {
          if (text) term.paste(text);
        }).catch(function () {});
      });
    }
  };

  window.Utils = Utils;
})();
