// The new-entry row and the inline rename input.
const SftpInputs = window.SftpInputs = (function () {
  'use strict';

  // Enter commits, Escape cancels, losing the focus commits 150 ms later; the first counts.
  function wire(input, onCommit, onCancel) {
    let done = false;
    function finish(commit) {
      if (done) return;
      done = true;
      if (commit) onCommit(input.value.trim()); else onCancel();
    }
    input.addEventListener('keydown', function (e) {
      e.stopPropagation();
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      else if (e.key === 'Escape') { e.preventDefault(); finish(false); }
    });
    input.addEventListener('blur', function () { setTimeout(function () { finish(true); }, 150); });
    ['click', 'mousedown', 'dblclick'].forEach(function (t) {
      input.addEventListener(t, function (e) { e.stopPropagation(); });
    });
  }

  function showPhantom(isDir, onCommit) {
    const list = SftpUI.getActiveList();
    if (!list) return;
    const empty = list.querySelector('li.empty-state');
    if (empty) empty.remove();
    const row = document.createElement('li');
    row.className = 'phantom-row';
    const icon = document.createElement('span');
    icon.className = 'phantom-icon';
    icon.textContent = isDir ? '\uD83D\uDCC1' : '\uD83D\uDCC4';
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'phantom-input sftp-inline-input';
    input.placeholder = 'Name...';
    row.append(icon, input);
    const up = list.querySelector('li.sftp-up-row');
    if (up) up.after(row); else list.prepend(row);
    input.focus();
    wire(input, function (name) { row.remove(); if (name) onCommit(name); }, function () { row.remove(); });
  }

  function startRename(li, path) {
    if (li.classList.contains('sftp-offscreen') && window.SftpRender) {
      // A row selected and then scrolled far away has no parts: bring it back first.
      li.scrollIntoView({ block: 'nearest' });
      SftpRender.drawNear(li.parentElement);
      SftpRender.draw(li);
    }
    const span = li.querySelector('.sftp-name');
    if (!span) return;
    const icon = li.dataset.isdir === 'true' ? '\uD83D\uDCC1' : '\uD83D\uDCC4';
    const current = SftpUtils.baseName(path);
    const block = span.parentElement;
    span.classList.add('renaming');
    block.style.overflow = 'visible';
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'rename-input sftp-inline-input';
    input.draggable = false;
    input.value = current;
    span.replaceChildren(document.createTextNode(icon + ' '), input);
    block.style.pointerEvents = 'auto';
    input.focus();
    const dot = current.lastIndexOf('.');
    if (dot > 0) input.setSelectionRange(0, dot); else input.select();
    function restore() {
      span.classList.remove('renaming');
      block.style.overflow = '';
      block.style.pointerEvents = '';
      span.textContent = icon + ' ' + current;
      span.title = current;
    }
    wire(input, function (name) {
      span.classList.remove('renaming');
      block.style.overflow = '';
      if (name && name !== current) SftpOps.renameEntry(path, name); else restore();
    }, restore);
  }

  return { showPhantom: showPhantom, showPhantomInput: showPhantom, startRename: startRename,
    startInlineRename: startRename };
})();
