// SFTP browser helpers shared with other views.
const SftpUtils = window.SftpUtils = window.SftpUtils || {};

// Short size: "0B", "1023B", "1.5K", "10K", "1M" (one decimal below 10, none above;
// units up to T).
SftpUtils.formatShortSize = function (bytes) {
  const n = Number(bytes) || 0;
  if (n <= 0) return '0B';
  const units = ['B', 'K', 'M', 'G', 'T'];
  let i = Math.floor(Math.log(n) / Math.log(1024));
  if (i >= units.length) i = units.length - 1;
  if (i < 0) i = 0;
  const value = n / Math.pow(1024, i);
  let text = (value < 10 && i > 0) ? value.toFixed(1) : value.toFixed(0);
  if (text.slice(-2) === '.0') text = text.slice(0, -2);
  return text + units[i];
};

// Path rules of the browser: "/" separated only; "\" is an ordinary character of a
// Linux file name, on remote and local panels alike.
SftpUtils.joinPath = function (base, segment) {
  let b = String(base == null ? '' : base);
  let s = String(segment == null ? '' : segment);
  if (b === '/') return '/' + s.replace(/^\//, '');
  if (b.endsWith('/')) b = b.slice(0, -1);
  if (s.startsWith('/')) s = s.slice(1);
  if (b === '' || b === '.') return s;
  if (s === '' || s === '.') return b;
  return b + '/' + s;
};

SftpUtils.getParentPath = function (path) {
  const p = String(path == null ? '' : path);
  if (p === '' || p === '/') return null;
  if (p === '.') return '..';
  const parts = p.split('/').filter(function (x) { return x.length > 0; });
  if (parts.length && parts[parts.length - 1] === '..') return p.replace(/\/+$/, '') + '/..';
  const absolute = p.charAt(0) === '/';
  parts.pop();
  if (parts.length === 0) return absolute ? '/' : '.';
  return (absolute ? '/' : '') + parts.join('/');
};

// Full path of entry `name` in the listing of `dir`.
SftpUtils.entryPath = function (dir, name) {
  if (dir === '/') return '/' + name;
  if (dir === '.') return name;
  if (String(dir).endsWith('/')) return dir + name;
  return dir + '/' + name;
};

// Last component: after the last "/".
SftpUtils.baseName = function (path) {
  const p = String(path);
  return p.slice(p.lastIndexOf('/') + 1);
};

// The host id every browser command carries: the active panel's, else the active
// terminal session's (its own id for a quick connect).
SftpUtils.getActiveSshId = function () {
  const panel = window.SftpTabManager ? SftpTabManager.getActive() : null;
  if (panel && panel.hostId) return panel.hostId;
  const ssh = window.AppState && AppState.ssh;
  const id = ssh && ssh.activeSessionId;
  const session = id ? ssh.sessions[id] : null;
  if (!session) return null;
  return session.hostId === 'quick_connect' ? id : session.hostId;
};

// Names for a question, one per line in bold: the first ten, then "... and N more".
SftpUtils.nameList = function (names) {
  let text = names.slice(0, 10).map(function (n) { return '**' + n + '**'; }).join('\n');
  if (names.length > 10) text += '\n... and ' + (names.length - 10) + ' more';
  return text;
};
