// The interactive keyboard map of the about box: explains the SFTP browser's shortcuts.
(function () {
  'use strict';

  const SVG_NS = 'http://www.w3.org/2000/svg';
  const UNIT = 40;
  const GAP = 5;
  const RESTING = ['Interactive Map', 'Hover over highlighted keys to see available shortcuts.'];

  // [label, width in units, id]; keys without a shortcut get "k-" + label.
  const ROWS = [
    [['Esc'], ['F1'], ['F2', 1, 'key-f2'], ['F3'], ['F4'], ['F5'], ['F6', 1, 'key-f6'], ['F7'], ['F8'], ['F9'],
     ['F10'], ['F11'], ['F12'], ['Del', 1, 'key-del'], ['Home']],
    [['`'], ['1'], ['2'], ['3'], ['4'], ['5'], ['6'], ['7'], ['8'], ['9'], ['0'], ['-'], ['='],
     ['Bksp', 2, 'key-bksp']],
    [['Tab', 1.5], ['Q'], ['W'], ['E'], ['R', 1, 'key-r'], ['T'], ['Y'], ['U'], ['I'], ['O'], ['P'], ['['], [']'],
     ['\\', 1.5], ['PgUp']],
    [['Caps', 1.75], ['A'], ['S', 1, 'key-s'], ['D'], ['F'], ['G'], ['H'], ['J', 1, 'key-j'], ['K'], ['L'], [';'],
     ["'"], ['Enter', 2.25, 'key-enter'], ['PgDn']],
    [['Shift', 2.25, 'key-shift'], ['Z'], ['X'], ['C', 1, 'key-c'], ['V', 1, 'key-v'], ['B'], ['N', 1, 'key-n'],
     ['M'], [','], ['.'], ['/'], ['Shift', 1.75], ['Up', 1, 'key-up'], ['End']],
    [['Ctrl', 1.25, 'key-ctrl'], ['Win', 1.25], ['Alt', 1.25, 'key-alt'], ['Space', 6.25], ['Alt'], ['Fn'],
     ['Ctrl', 1, 'key-ctrl'], ['Left'], ['Down', 1, 'key-down'], ['Right']]
  ];

  // id: [first line, second line, companions, modifier]
  const INFO = {
    'key-up': ['(Up Arrow) Move Up', 'Select previous file in list.', [], false],
    'key-down': ['(Down Arrow) Move Down', 'Select next file in list.', [], false],
    'key-f6': ['(F6) Switch Focus', 'Toggles cursor between the File List and the Editor.', [], false],
    'key-enter': ['(Enter) Open', 'Opens the selected file or enters the selected folder.', [], false],
    'key-bksp': ['(Backspace) Go Up', 'Navigates to the parent directory.', [], false],
    'key-s': ['(Ctrl+S) Save File', 'Uploads changes in the active editor to the remote server.', ['key-ctrl'], false],
    'key-r': ['(Ctrl+R) Reload File', 'Discards changes and re-downloads the file from the server.', ['key-ctrl'], false],
    'key-c': ['(Ctrl+C) Copy File', 'Copies the selected file path to the internal clipboard.', ['key-ctrl'], false],
    'key-v': ['(Ctrl+V) Paste File', 'Pastes the file from internal clipboard to the current folder.', ['key-ctrl'], false],
    'key-f2': ['(F2) Rename Item', 'Starts an inline rename for the selected file or folder.', [], false],
    'key-del': ['(Del) Delete Item', 'Deletes the selected file or folder.', [], false],
    'key-n': ['(Ctrl+Shift+N) New Folder', 'Creates a new directory in the current location.', ['key-ctrl', 'key-shift'], false],
    'key-j': ['(Ctrl+Shift+J) New File', 'Creates a new empty file in the current location.', ['key-ctrl', 'key-shift'], false],
    'key-ctrl': ['Control Modifier', 'Used for file operations.', ['key-shift'], true],
    'key-alt': ['Alt Modifier', '(Alt + Click) a file to copy to your System Clipboard.', [], false],
    'key-shift': ['Shift Modifier', 'Used with Ctrl for creating new items.', ['key-ctrl'], true]
  };

  function keyWidth(w) { return UNIT * w + GAP * (w - 1); }

  function setDescription(box, lines, colour, bold) {
    box.textContent = '';
    box.appendChild(document.createTextNode(lines[0]));
    box.appendChild(document.createElement('br'));
    box.appendChild(document.createTextNode(lines[1]));
    box.style.color = colour;
    box.style.fontWeight = bold ? 'bold' : 'normal';
  }

  function clearMarks() {
    document.querySelectorAll('.mod-active, .key-active').forEach(function (el) {
      el.classList.remove('mod-active', 'key-active');
    });
  }

  function mark(svg, id, cls) {
    svg.querySelectorAll('.kb-group').forEach(function (g) {
      if (g.getAttribute('data-id') === id) g.querySelector('.kb-key').classList.add(cls);
    });
  }

  function onEnter(svg, id) {
    clearMarks();
    const info = INFO[id];
    if (!info) return;
    const box = document.getElementById('kb-tooltip');
    if (box) setDescription(box, info, '#50fa7b', true);
    mark(svg, id, info[3] ? 'mod-active' : 'key-active');
    if (info[3]) {
      Object.keys(INFO).forEach(function (other) {
        if (INFO[other][2].indexOf(id) >= 0) mark(svg, other, 'key-active');
      });
    }
    info[2].forEach(function (companion) { mark(svg, companion, 'mod-active'); });
  }

  function onLeave() {
    clearMarks();
    const box = document.getElementById('kb-tooltip');
    if (box) setDescription(box, RESTING, '#aaa', false);
  }

  function render() {
    const container = document.getElementById('kb-svg-container');
    if (!container) return;
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('width', '100%');
    svg.setAttribute('height', '280');
    svg.setAttribute('viewBox', '0 0 860 280');
    ROWS.forEach(function (row, r) {
      let x = 0;
      const y = r * (UNIT + GAP);
      row.forEach(function (key) {
        const label = key[0];
        const w = keyWidth(key[1] || 1);
        const id = key[2] || 'k-' + label;
        const g = document.createElementNS(SVG_NS, 'g');
        g.setAttribute('class', 'kb-group');
        g.setAttribute('data-id', id);
        const rect = document.createElementNS(SVG_NS, 'rect');
        rect.setAttribute('class', INFO[id] ? 'kb-key has-info' : 'kb-key');
        rect.setAttribute('id', 'rect-' + id);
        rect.setAttribute('x', String(x));
        rect.setAttribute('y', String(y));
        rect.setAttribute('width', String(w));
        rect.setAttribute('height', String(UNIT));
        rect.setAttribute('rx', '4');
        rect.setAttribute('ry', '4');
        const text = document.createElementNS(SVG_NS, 'text');
        text.setAttribute('class', 'kb-text');
        text.setAttribute('x', String(x + w / 2));
        text.setAttribute('y', String(y + UNIT / 2));
        text.textContent = label;
        g.appendChild(rect);
        g.appendChild(text);
        g.addEventListener('mouseenter', function () { onEnter(svg, id); });
        g.addEventListener('mouseleave', onLeave);
        svg.appendChild(g);
        x += w + GAP;
      });
    });
    container.appendChild(svg);
  }

  window.KeyboardRenderer = { render: render };
})();
