// What the screens derive from the transfer records: filters, cells, pills,
// enabled buttons and toasts. No DOM here, so it is tested on its own.

import { fmtDuration, fmtRate, fmtSize, hashText } from './format.js';
import { MISSING, SEP, SUCCESS_TOAST, t } from './texts.js';

export const FILTERS = [
  { id: 'all', icon: 'list', label: 'fAll' },
  { id: 'active', icon: 'bolt', label: 'fActive' },
  { id: 'out', icon: 'send', label: 'fOut' },
  { id: 'in', icon: 'receive', label: 'fIn' },
  { id: 'done', icon: 'check', label: 'fDone' },
  { id: 'error', icon: 'alert', label: 'fError' },
];

const RUNNING = new Set(['preparing', 'waiting', 'active', 'exporting']);

export const isRunning = (tr) => RUNNING.has(tr.state);

export function admits(filter, tr) {
  switch (filter) {
    case 'active':
      return isRunning(tr);
    case 'out':
      return tr.dir === 'out';
    case 'in':
      return tr.dir === 'in';
    case 'done':
      return tr.state === 'done';
    case 'error':
      return tr.state === 'error';
    default:
      return true;
  }
}

// Counts ignore the search text on purpose: they describe the whole list.
export function filterCounts(transfers) {
  const counts = {};
  for (const f of FILTERS) counts[f.id] = transfers.filter((tr) => admits(f.id, tr)).length;
  return counts;
}

export function visibleRows(transfers, filter, query) {
  const needle = (query ?? '').toLowerCase();
  return transfers
    .filter((tr) => admits(filter, tr) && String(tr.name ?? '').toLowerCase().includes(needle))
    .sort((a, b) => b.id - a.id);
}

// The selection as the screens act on it: a transfer that the filter or the
// search hides is not selected for the details panel, the toolbar or the keys.
export function shownSelection(s) {
  const tr = findTransfer(s.transfers, s.selectedId);
  if (!tr) return null;
  return visibleRows([tr], s.filter, s.query).length > 0 ? tr : null;
}

export function findTransfer(transfers, id) {
  if (id == null) return null;
  return transfers.find((tr) => tr.id === id) ?? null;
}

// Tone, label key and icon of the state pill; a null icon means the blinking dot.
export function statePill(tr) {
  switch (tr.state) {
    case 'preparing':
      return { tone: 'connecting', label: 'preparing', icon: null };
    case 'sharing':
      return { tone: 'neutral', label: 'stShared', icon: 'link' };
    case 'waiting':
      return { tone: 'connecting', label: 'stConnecting', icon: null };
    case 'exporting':
      return { tone: 'direct', label: 'stChecking', icon: 'check' };
    case 'paused':
      return { tone: 'neutral', label: 'stPaused', icon: 'pause' };
    case 'done':
      return { tone: 'direct', label: 'stVerified', icon: 'check' };
    case 'error':
      return { tone: 'offline', label: 'stError', icon: 'alert' };
    default:
      if (tr.conn === 'relay') return { tone: 'relay', label: 'stRelay', icon: 'relay' };
      if (tr.conn === 'direct') return { tone: 'direct', label: 'stDirect', icon: 'bolt' };
      return { tone: 'connecting', label: 'stConnecting', icon: null };
  }
}

// Fraction shown by a row's bar. A send only shows its import; once shared it
// has nothing to measure.
export function progressValue(tr) {
  if (tr.state === 'done') return 1;
  if (tr.dir === 'out' && tr.state !== 'preparing') return 0;
  if (!(tr.total > 0)) return 0;
  return Math.min(1, Math.max(0, (tr.done ?? 0) / tr.total));
}

export function progressLook(tr) {
  switch (tr.state) {
    case 'done':
      return 'done';
    case 'error':
      return 'error';
    case 'paused':
    case 'sharing':
      return 'paused';
    default:
      return 'active';
  }
}

export const sizeCell = (tr) => (tr.total ? fmtSize(tr.total) : MISSING);
export const speedCell = (tr) => (tr.rate > 0 ? fmtRate(tr.rate) : MISSING);

export function leftCell(tr, lang) {
  if (tr.rate > 0) return fmtDuration(tr.etaSecs);
  if (tr.state === 'done') return t(lang, 'done');
  return MISSING;
}

export function countText(count, lang) {
  return `${count} ${t(lang, count > 1 ? 'manyFiles' : 'oneFile')}`;
}

// Title of the send dialog once the ticket exists.
export function shareTitle(tr, lang) {
  return `${tr.count} ${t(lang, tr.count > 1 ? 'items' : 'oneFile')}${SEP}${fmtSize(tr.total)}`;
}

// Toasts that a new "transfers" payload calls for, in the payload's order.
// Only a change of state of a record already listed counts.
export function payloadToasts(previous, next) {
  const before = new Map(previous.map((tr) => [tr.id, tr.state]));
  const toasts = [];
  for (const tr of next) {
    if (!before.has(tr.id) || before.get(tr.id) === tr.state) continue;
    if (tr.state === 'done') {
      toasts.push({ tone: 'success', message: SUCCESS_TOAST + fmtSize(tr.total) });
    } else if (tr.state === 'error' && tr.error) {
      toasts.push({ tone: 'error', message: tr.error });
    }
  }
  return toasts;
}

export const canResume = (tr) =>
  !!tr && tr.dir === 'in' && (tr.state === 'paused' || tr.state === 'error');
export const canPause = (tr) =>
  !!tr && tr.dir === 'in' && (tr.state === 'waiting' || tr.state === 'active');
export const canRemove = (tr) => !!tr;
export const canOpen = (tr) => !!tr && (!!tr.openPath || (tr.dir === 'in' && !!tr.dest));

// What Space does on a focused row: 'pause', 'resume' or null.
export function spaceAction(tr) {
  if (canPause(tr)) return 'pause';
  if (canResume(tr)) return 'resume';
  return null;
}

const FILM = /\.(mov|mp4|mxf|mkv|avi|braw|r3d|m4v)$/i;
export const fileIcon = (name) => (FILM.test(name ?? '') ? 'film' : 'file');

export const FILE_ROWS_LIMIT = 200;

export function fileListView(files) {
  const list = files ?? [];
  const shown = list.slice(0, FILE_ROWS_LIMIT);
  const totalSize = list.reduce((sum, f) => sum + (f.size ?? 0), 0);
  return {
    shown,
    hidden: Math.max(0, list.length - FILE_ROWS_LIMIT),
    count: list.length,
    totalSize,
  };
}

export function statusFigures(transfers) {
  let rateIn = 0;
  let rateOut = 0;
  let running = 0;
  for (const tr of transfers) {
    const rate = typeof tr.rate === 'number' && Number.isFinite(tr.rate) ? tr.rate : 0;
    if (tr.dir === 'in') rateIn += rate;
    else if (tr.dir === 'out') rateOut += rate;
    if (isRunning(tr)) running += 1;
  }
  return { rateIn, rateOut, running };
}

export function offeredTabs(tr) {
  return tr && tr.dir === 'out' ? ['files', 'info', 'share'] : ['files', 'info'];
}

export function shownTab(tr, tab) {
  return offeredTabs(tr).includes(tab) ? tab : 'files';
}

export function connText(tr, lang) {
  if (!tr.conn) return t(lang, 'connecting');
  let text = t(lang, tr.conn === 'direct' ? 'direct' : 'relay');
  if (tr.rttMs != null) text += `${SEP}${tr.rttMs} ms`;
  return text;
}

// Label and value rows of the Info tab.
export function infoRows(tr, lang) {
  const rows = [[t(lang, 'kvPeer'), tr.peer ? tr.peer : MISSING]];
  if (tr.dir === 'in') rows.push([t(lang, 'kvConn'), connText(tr, lang)]);
  rows.push([t(lang, 'kvEnc'), t(lang, 'encText')]);
  if (tr.dest) rows.push([t(lang, 'kvFolder'), tr.dest]);
  if (tr.hash) rows.push([t(lang, 'kvHash'), hashText(tr.hash)]);
  if (tr.state === 'done' || tr.avgRate > 0) {
    rows.push([t(lang, 'kvAvg'), fmtRate(tr.avgRate ?? 0)]);
    rows.push([t(lang, 'kvMax'), fmtRate(tr.maxRate ?? 0)]);
  }
  if (tr.elapsedMs != null) rows.push([t(lang, 'kvDuration'), fmtDuration(tr.elapsedMs / 1000)]);
  if (tr.note != null) rows.push([t(lang, 'waitPeer'), tr.note]);
  if (tr.error != null) rows.push([t(lang, 'kvError'), tr.error]);
  return rows;
}

// Which face of the send dialog shows.
export function sendDialogMode(tr) {
  if (!tr) return 'empty';
  if (tr.state === 'preparing') return 'preparing';
  if (tr.state === 'error') return 'error';
  return 'ready';
}

// The open dialog answers nothing, one path or a list.
export function dialogPaths(answer) {
  if (answer == null) return [];
  if (Array.isArray(answer)) return answer.filter((p) => typeof p === 'string' && p !== '');
  return typeof answer === 'string' && answer !== '' ? [answer] : [];
}
