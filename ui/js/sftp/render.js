// Draws one listing into a panel's list.
//
// A long listing keeps one row per entry, but only the rows near the visible part of
// the list are drawn in full: the others carry the class sftp-offscreen and hold no
// parts at all, only the entry's data, and css/sftp makes them empty boxes of a row's
// height. The browser then styles and lays out a few dozen rows instead of every row
// before the first frame, the page holds a few elements per entry instead of ten,
// and scrolling moves the drawn window along (SftpRender.drawNear), building the
// parts of the rows it draws from their data and dropping those of the rows it
// empties.
const SftpRender = window.SftpRender = {
  currentPathRef: '.',
  // Rows drawn in full above and below the visible ones, so that a wheel step lands
  // on drawn rows before the scroll event has moved the window.
  NEAR_ROWS: 6,
  DEFAULT_ROW_HEIGHT: 22,

  list: function (listEl, entries, path, callbacks) {
    this.currentPathRef = path;
    if (!listEl._dragInitialized) {
      SftpDrag.init(listEl);
      listEl._dragInitialized = true;
    }
    if (!listEl._rowEventsBound) {
      SftpRender.bindRowEvents(listEl);
      SftpRender.bindDrawWindow(listEl);
      listEl._rowEventsBound = true;
    }
    listEl._callbacks = callbacks;
    listEl._currentPath = path;
    listEl._drawn = null;
    listEl.replaceChildren();

    if (path !== '/') {
      const parent = SftpUtils.getParentPath(path) || '/';
      const up = document.createElement('li');
      up.dataset.path = parent;
      up.dataset.isdir = 'true';
      up.className = 'sftp-up-row';
      const upName = document.createElement('span');
      upName.className = 'sftp-name text-accent';
      upName.textContent = '\uD83D\uDCC1 ..';
      up.appendChild(upName);
      up.addEventListener('dragover', function (e) { e.preventDefault(); up.classList.add('drag-over'); });
      up.addEventListener('dragleave', function () { up.classList.remove('drag-over'); });
      up.addEventListener('drop', function () { up.classList.remove('drag-over'); });
      listEl.appendChild(up);
    }

    if (!entries || entries.length === 0) {
      const empty = document.createElement('li');
      empty.className = 'empty-state';
      empty.textContent = '(Empty - Drop files here)';
      listEl.appendChild(empty);
      return;
    }

    // Built off the document and inserted at once; rows past the first screen start
    // as empty boxes.
    const drawn = SftpRender.rowsOnScreen(listEl, 0);
    const frag = document.createDocumentFragment();
    let index = listEl.children.length;
    entries.forEach(function (entry) {
      frag.appendChild(SftpRender.row(entry, path, index++ <= drawn.last));
    });
    listEl.appendChild(frag);
    listEl._drawn = drawn;
    SftpRender.measureRows(listEl);
  },

  // The row height of this list's rows, as last measured (the look's minimum before).
  rowHeight: function (listEl) {
    return listEl._rowHeight || SftpRender.DEFAULT_ROW_HEIGHT;
  },

  // Indices of the rows to draw in full when the list is scrolled to `top`.
  rowsOnScreen: function (listEl, top) {
    const h = SftpRender.rowHeight(listEl);
    return {
      first: Math.max(0, Math.floor(top / h) - SftpRender.NEAR_ROWS),
      last: Math.ceil((top + listEl.clientHeight) / h) + SftpRender.NEAR_ROWS
    };
  },

  // Every row of a listing has the same height; the empty boxes must take exactly
  // that height, or the scroll range and the drawn window would drift apart.
  measureRows: function (listEl) {
    const sample = listEl.querySelector('li[data-path]:not(.sftp-up-row):not(.sftp-offscreen)');
    if (!sample) return;
    const h = sample.getBoundingClientRect().height;
    if (!(h > 0) || h === listEl._rowHeight) return;
    listEl._rowHeight = h;
    listEl.style.setProperty('--sftp-row-height', h + 'px');
    SftpRender.drawNear(listEl);
  },

  // Draws in full the rows near the visible part and empties the rows that left it.
  // Only the rows of the old and the new window are touched. A row that holds the
  // keyboard focus (an inline rename) stays drawn wherever it is.
  drawNear: function (listEl) {
    const old = listEl._drawn;
    if (!old) return;
    const count = listEl.childElementCount;
    const now = SftpRender.rowsOnScreen(listEl, listEl.scrollTop);
    const last = Math.min(now.last, count - 1);
    const focused = document.activeElement;
    // Both windows are picked before any row changes: a change inside a row makes the
    // browser drop its place in the list's children, and every index or length read
    // after it would count through the whole list again.
    const leaving = SftpRender.rowsBetween(listEl, old.first, old.last);
    const coming = SftpRender.rowsBetween(listEl, now.first, last);
    leaving.forEach(function (li, k) {
      const i = old.first + k;
      if ((i < now.first || i > last) && li.dataset.path !== undefined && !li.contains(focused)) {
        SftpRender.empty(li);
      }
    });
    coming.forEach(SftpRender.draw);
    listEl._drawn = now;
  },

  // The rows from index `first` to `last` (or the list's end), reached from the first
  // one by its siblings.
  rowsBetween: function (listEl, first, last) {
    const out = [];
    for (let li = first <= last ? listEl.children[first] : null; li && out.length <= last - first;
      li = li.nextElementSibling) {
      out.push(li);
    }
    return out;
  },

  // Scroll events come before the frame's layout, so the rows that scroll into view
  // are drawn in the same frame. Some scrolls send no scroll event (WebDriver's
  // scroll into view of an element it clicks), so a click or focus in the list
  // moves the window too.
  bindDrawWindow: function (listEl) {
    const draw = function () { SftpRender.drawNear(listEl); };
    listEl.addEventListener('scroll', draw, { passive: true });
    listEl.addEventListener('click', draw, true);
    listEl.addEventListener('focusin', draw);
    if (window.ResizeObserver) {
      new ResizeObserver(draw).observe(listEl);
    }
  },

  // Rows carry only data; one set of listeners per list serves every row, so a
  // listing of many thousand entries draws quickly.
  bindRowEvents: function (listEl) {
    function rowOf(e) {
      const li = e.target.closest ? e.target.closest('li[data-path]') : null;
      return li && listEl.contains(li) ? li : null;
    }
    function entryOf(li) {
      if (li.classList.contains('sftp-up-row')) return undefined;
      return { is_dir: li.dataset.isdir === 'true', size: Number(li.dataset.size) || 0 };
    }
    listEl.addEventListener('click', function (e) {
      const li = rowOf(e);
      if (!li || !listEl._callbacks) return;
      const cb = listEl._callbacks;
      if (e.target.closest('.del-btn')) {
        e.stopPropagation();
        if (cb.onDelete) cb.onDelete(li.dataset.path, li.dataset.isdir === 'true', false);
        return;
      }
      SftpUI.onRowClick(e, li, cb, entryOf(li));
    });
    listEl.addEventListener('contextmenu', function (e) {
      const li = rowOf(e);
      if (!li || li.classList.contains('sftp-up-row') || !listEl._callbacks) return;
      e.preventDefault();
      if (!SftpUI.selection.has(li.dataset.path)) { SftpUI.setSelection(li.dataset.path); SftpUI.setFocusVisuals(li); }
      if (listEl._callbacks.onContextMenu) listEl._callbacks.onContextMenu(e, li);
    });
    listEl.addEventListener('dragstart', function (e) {
      const li = rowOf(e);
      if (li && listEl._callbacks && listEl._callbacks.onDragStart) listEl._callbacks.onDragStart(e, li);
    });
    listEl.addEventListener('dragend', function (e) {
      const li = rowOf(e);
      if (li && listEl._callbacks && listEl._callbacks.onDragEnd) listEl._callbacks.onDragEnd(e, li);
    });
  },

  // The parts that every entry row shares; each drawn row holds a clone of them, which
  // costs far less than building its elements one by one.
  partsTemplate: function () {
    if (SftpRender._partsTemplate) return SftpRender._partsTemplate;
    // The row lays out its parts in an inner box and stays an ordinary block itself:
    // the list lays out block children that hold no formatting context of their own
    // far faster, and a row that keeps its box type while it is drawn or emptied keeps
    // that work inside the list (css/sftp).
    const inner = document.createElement('div');
    inner.className = 'sftp-row';
    const left = document.createElement('div');
    left.className = 'sftp-row-left';
    left.appendChild(document.createElement('span'));
    const right = document.createElement('div');
    right.className = 'sftp-row-right';
    const size = document.createElement('span');
    size.className = 'sftp-size';
    const del = document.createElement('button');
    del.className = 'del-btn';
    del.title = 'Delete';
    del.textContent = '\u2716';
    right.append(size, del);
    inner.append(left, right);
    SftpRender._partsTemplate = inner;
    return inner;
  },

  // An entry's row: its data (path, kind, size, and the name as its title), with its
  // parts when `drawn`, else empty.
  row: function (entry, dir, drawn) {
    const name = String(entry.name);
    const li = document.createElement('li');
    li.draggable = true;
    li.className = name.charAt(0) === '.' ? 'sftp-entry dotfile' : 'sftp-entry';
    li.setAttribute('data-path', SftpUtils.entryPath(dir, name));
    li.setAttribute('data-isdir', entry.is_dir ? 'true' : 'false');
    li.setAttribute('data-size', String(entry.size || 0));
    li.title = name;
    if (drawn) SftpRender.draw(li); else li.classList.add('sftp-offscreen');
    return li;
  },

  // Gives an entry row its parts, built from its data, unless it has them.
  draw: function (li) {
    li.classList.remove('sftp-offscreen');
    if (li.firstChild || !li.classList.contains('sftp-entry')) return;
    const name = li.title;
    const isDir = li.dataset.isdir === 'true';
    const inner = SftpRender._spare.pop() || SftpRender.partsTemplate().cloneNode(true);
    const label = inner.firstChild.firstChild;
    label.className = 'sftp-name ' + (isDir ? 'text-accent' : 'text-white');
    label.title = name;
    SftpRender.setText(label, (isDir ? '\uD83D\uDCC1' : '\uD83D\uDCC4') + ' ' + name);
    SftpRender.setText(inner.lastChild.firstChild, isDir ? '' : SftpUtils.formatShortSize(Number(li.dataset.size) || 0));
    li.appendChild(inner);
  },

  // Sets an element's text, in its one text node when it has one.
  setText: function (el, text) {
    const node = el.firstChild;
    if (text && node && node.nodeType === Node.TEXT_NODE && !node.nextSibling) node.data = text;
    else el.textContent = text;
  },

  // Parts taken off emptied rows, for the next rows drawn: scrolling then leaves
  // next to no garbage, which keeps the page's memory, and so WebKit's memory
  // pressure handling, quiet.
  _spare: [],
  SPARE_MAX: 200,

  // Empties a row that left the drawn window: an entry row drops its parts.
  empty: function (li) {
    li.classList.add('sftp-offscreen');
    if (!li.classList.contains('sftp-entry')) return;
    const inner = li.firstChild;
    li.replaceChildren();
    // Parts an inline rename has touched are not taken again.
    if (inner && inner.className === 'sftp-row' && !inner.firstChild.hasAttribute('style') &&
        SftpRender._spare.length < SftpRender.SPARE_MAX) {
      SftpRender._spare.push(inner);
    }
  }
};
