// Number and time texts of the window. The program has its own size text; this
// one uses a no-break space and the browser's rounding.

const NBSP = '\u00a0';
const UNITS = ['o', 'Ko', 'Mo', 'Go', 'To'];

export function fmtSize(bytes) {
  if (bytes == null || typeof bytes !== 'number' || Number.isNaN(bytes)) return '';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  let text;
  if (unit === 0) text = String(Math.round(value));
  else text = value.toFixed(value < 10 ? 2 : value < 100 ? 1 : 0);
  return text.replace('.', ',') + NBSP + UNITS[unit];
}

export function fmtRate(bytesPerSec) {
  const size = fmtSize(bytesPerSec);
  return size === '' ? '' : size + '/s';
}

const pad2 = (n) => String(n).padStart(2, '0');

export function fmtDuration(secs) {
  if (secs == null || typeof secs !== 'number' || !Number.isFinite(secs)) return '—';
  const total = Math.round(secs);
  if (total < 60) return `${total}${NBSP}s`;
  if (total < 3600) {
    return `${Math.floor(total / 60)}${NBSP}min ${pad2(total % 60)}${NBSP}s`;
  }
  return `${Math.floor(total / 3600)}${NBSP}h ${pad2(Math.floor((total % 3600) / 60))}`;
}

// Sidebar form of this computer's id: first and last four characters.
export function shortId(nodeId) {
  if (!nodeId) return '';
  return (nodeId.slice(0, 4) + '…' + nodeId.slice(-4)).toUpperCase();
}

// Settings form of the id: the first eight characters.
export function idPrefix(nodeId) {
  if (!nodeId) return '';
  return nodeId.slice(0, 8) + '…';
}

export function hashText(hash) {
  return 'blake3:' + hash.slice(0, 10) + '…' + hash.slice(-6);
}

export function percentText(fraction) {
  return `${Math.round(fraction * 100)} %`;
}
