// The metrics bar of the SSH view and its tooltips.
// Figures of the session on show (null before its first sample); the tooltips read them.
let lastMetrics = null;
const METRIC_DASH = '\u2013';
const METRIC_GIB = 1073741824;

// Fixed-point with halves going up (toFixed alone rounds 1.005 down).
function metricFixed(value, decimals) {
  const f = Math.pow(10, decimals);
  return (Math.round(Number(value) * f) / f).toFixed(decimals);
}

function metricPercent(value, decimals) {
  return value === null || value === undefined || isNaN(Number(value)) ? 'n/a' : metricFixed(value, decimals) + '%';
}

function getColorClass(value) {
  const v = Number(value);
  if (value === null || value === undefined || isNaN(v)) return 'metric-crit';
  if (v < 50) return 'metric-safe';
  if (v < 75) return 'metric-warn';
  return 'metric-crit';
}

function metricSet(id, text, colorValue, extra) {
  const el = document.getElementById(id);
  if (!el) return;
  el.className = 'metric-item' + (colorValue === undefined ? '' : ' ' + getColorClass(colorValue));
  el.textContent = text;
  if (extra) {
    const small = document.createElement('span');
    small.className = 'metric-extra';
    small.textContent = extra;
    el.appendChild(document.createTextNode(' '));
    el.appendChild(small);
  }
}

// Fills the metrics bar from one record; null shows dashes (no sample yet).
function updateMetrics(stats) {
  const group = document.getElementById('ssh-metrics-container');
  if (!group) return;
  group.style.display = 'flex';
  lastMetrics = stats || null;
  if (!stats) {
    ['met-cpu', 'met-ram', 'met-disk'].forEach(function (id) {
      const el = document.getElementById(id);
      if (el) el.className = 'metric-item';
    });
    metricSet('met-cpu', 'CPU: ' + METRIC_DASH);
    metricSet('met-ram', 'RAM: ' + METRIC_DASH);
    metricSet('met-disk', '/: ' + METRIC_DASH);
    metricSet('met-net', '\u2B07' + METRIC_DASH + ' \u2B06' + METRIC_DASH);
  } else {
    const ram = stats.ram_total ? stats.ram_used / stats.ram_total * 100 : 0;
    metricSet('met-cpu', 'CPU: ' + metricPercent(stats.cpu_usage, 0), stats.cpu_usage,
              '[' + metricPercent(stats.highest_cpu_core_usage, 0) + ']');
    metricSet('met-ram', 'RAM: ' + metricFixed(ram, 0) + '%', ram);
    metricSet('met-disk', '/: ' + metricPercent(stats.root_disk_usage, 0), stats.root_disk_usage);
    metricSet('met-net', '\u2B07' + metricFixed(stats.net_rx_mbps || 0, 1) + ' \u2B06' + metricFixed(stats.net_tx_mbps || 0, 1) + ' Mbps');
  }
  if (group.getAttribute('data-events') !== 'true') {
    group.setAttribute('data-events', 'true');
    [['met-cpu', 'cpu'], ['met-ram', 'ram'], ['met-disk', 'disk'], ['met-net', 'net']].forEach(function (pair) {
      const el = document.getElementById(pair[0]);
      if (el) el.addEventListener('mouseenter', function () { showTooltip(pair[1]); });
    });
    group.addEventListener('mouseleave', hideTooltip);
  }
}

function metricTooltipLines(kind, m) {
  const gb = function (bytes) { return metricFixed((Number(bytes) || 0) / METRIC_GIB, 2); };
  switch (kind) {
    case 'cpu':
      return ['CPU Details', 'Total Load: ' + metricPercent(m.cpu_usage, 1), 'Max Core: ' + metricPercent(m.highest_cpu_core_usage, 1)];
    case 'ram':
      return ['RAM Details', 'Used: ' + gb(m.ram_used) + ' GB', 'Free: ' + gb((m.ram_total || 0) - (m.ram_used || 0)) + ' GB',
              'Total: ' + gb(m.ram_total) + ' GB'];
    case 'disk':
      return ['Disk Mounts'].concat((m.disk_details || []).map(function (d) {
        return String(d[0]) + ': ' + metricPercent(d[1], 1);
      }));
    case 'net':
      return ['Network (In/Out)', 'RX: ' + metricFixed(m.net_rx_mbps || 0, 2) + ' Mbps',
              'TX: ' + metricFixed(m.net_tx_mbps || 0, 2) + ' Mbps'];
  }
  return null;
}

function showTooltip(kind) {
  const tip = document.getElementById('metrics-tooltip');
  if (!tip || !lastMetrics) return;
  const lines = metricTooltipLines(kind, lastMetrics);
  if (!lines) return;
  tip.replaceChildren();
  lines.forEach(function (text, i) {
    const line = document.createElement('div');
    line.className = i === 0 ? 'tooltip-heading' : 'tooltip-line';
    line.textContent = text;
    tip.appendChild(line);
  });
  tip.style.display = 'block';
}

function hideTooltip() {
  const tip = document.getElementById('metrics-tooltip');
  if (tip) tip.style.display = 'none';
}
