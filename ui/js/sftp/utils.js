// SFTP browser helpers shared with other views.
var SftpUtils = window.SftpUtils = window.SftpUtils || {};

// Short size: "0B", "1023B", "1.5K", "10K", "1M" (one decimal below 10, none above;
// units up to T).
SftpUtils.formatShortSize = function (bytes) {
  var n = Number(bytes) || 0;
  if (n <= 0) return '0B';
  var units = ['B', 'K', 'M', 'G', 'T'];
  var i = Math.floor(Math.log(n) / Math.log(1024));
  if (i >= units.length) i = units.length - 1;
  if (i < 0) i = 0;
  var value = n / Math.pow(1024, i);
  var text = (value < 10 && i > 0) ? value.toFixed(1) : value.toFixed(0);
  if (text.slice(-2) === '.0') text = text.slice(0, -2);
  return text + units[i];
};
