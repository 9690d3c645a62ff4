// In-page confirmation and alert dialogs over the generic dialog.
// Calls queue first in, first out: a second question waits for the first to be
// answered instead of taking the dialog over, so every promise settles.
(function () {
  'use strict';

  const queue = [];
  let showing = false;
  let cancelShown = null;  // answers the dialog on show as its Cancel would

  // Escape answers the dialog on show as Cancel (an alert just closes). Taken before
  // anything else sees the key, so a wizard or the about box below stays as it is.
  window.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape' || !cancelShown) return;
    e.preventDefault();
    e.stopPropagation();
    cancelShown();
  }, true);

  function parts() {
    return {
      overlay: document.getElementById('modal-overlay'),
      title: document.getElementById('modal-title'),
      body: document.getElementById('modal-body'),
      ok: document.getElementById('modal-btn-ok'),
      cancel: document.getElementById('modal-btn-cancel')
    };
  }

  // A fresh copy of a button drops every handler an earlier dialog left on it.
  function fresh(btn) {
    const copy = btn.cloneNode(true);
    btn.parentNode.replaceChild(copy, btn);
    return copy;
  }

  function bindAnswer(btn, answer) {
    btn.addEventListener('click', function (e) {
      e.preventDefault();
      e.stopPropagation();
      answer();
    });
  }

  function showNext() {
    if (showing || queue.length === 0) return;
    const req = queue.shift();
    const p = parts();
    if (!p.overlay || !p.title || !p.body || !p.ok || !p.cancel) {
      req.resolve(req.confirm ? false : undefined);
      showNext();
      return;
    }
    showing = true;
    let settled = false;
    function close(value) {
      if (settled) return;
      settled = true;
      cancelShown = null;
      p.overlay.style.display = 'none';
      p.overlay.onclick = null;
      showing = false;
      req.resolve(value);
      showNext();
    }

    p.title.textContent = req.title;
    p.body.innerHTML = Modal._format(req.message);
    const ok = fresh(p.ok);
    ok.textContent = req.confirm ? 'OK' : 'Close';
    if (req.confirm) {
      const cancel = fresh(p.cancel);
      cancel.style.display = 'inline-block';
      bindAnswer(ok, function () { close(true); });
      bindAnswer(cancel, function () { close(false); });
    } else {
      p.cancel.style.display = 'none';
      bindAnswer(ok, function () { close(undefined); });
    }
    cancelShown = function () { close(req.confirm ? false : undefined); };
    p.overlay.onclick = function (e) {
      if (e.target === p.overlay) cancelShown();
    };
    p.overlay.style.display = 'flex';
    ok.focus();
  }

  function ask(confirm, message, title) {
    return new Promise(function (resolve) {
      if (!document.getElementById('modal-overlay')) {
        resolve(confirm ? false : undefined);
        return;
      }
      queue.push({ confirm: confirm, message: message, title: title, resolve: resolve });
      showNext();
    });
  }

  const Modal = {
    confirm: function (message, title) {
      return ask(true, message, title === undefined || title === null ? 'Confirmation' : String(title));
    },

    alert: function (message, title) {
      return ask(false, message, title === undefined || title === null ? 'Alert' : String(title));
    },

    // The native prompt blocks the page; the promise is settled when it returns.
    prompt: function (message, defaultValue) {
      return Promise.resolve(window.prompt(message, defaultValue === undefined ? '' : defaultValue));
    },

    // Escapes first, then **bold** within one line, then line feeds as line breaks.
    _format: function (text) {
      if (text === undefined || text === null || text === '') return '';
      const escaped = String(text)
        .replace(/&/g, '&amp;')
        .replace(/</g, '&lt;')
        .replace(/>/g, '&gt;')
        .replace(/"/g, '&quot;')
        .replace(/'/g, '&#039;');
      return escaped.split('\n').map(function (line) {
        return line.replace(/\*\*([^\n]+?)\*\*/g, '<strong>$1</strong>');
      }).join('<br>');
    }
  };

  window.Modal = Modal;
})();
