import { describe, expect, test } from 'vitest';
import {
  canOpen, canPause, canRemove, canResume, connText, dialogPaths, fileIcon, fileListView,
  filterCounts, infoRows, leftCell, payloadToasts, progressLook, progressValue, sendDialogMode,
  shareTitle, shownTab, spaceAction, statePill, statusFigures, visibleRows,
} from '../../src/logic.js';
import { view } from './fixtures.js';

const STATES = ['preparing', 'sharing', 'waiting', 'active', 'exporting', 'paused', 'done', 'error'];

describe('filters and counts', () => {
  const list = [
    view({ id: 1, dir: 'out', state: 'preparing' }),
    view({ id: 2, dir: 'out', state: 'sharing' }),
    view({ id: 3, dir: 'out', state: 'active' }),
    view({ id: 4, state: 'waiting' }),
    view({ id: 5, state: 'active' }),
    view({ id: 6, state: 'exporting' }),
    view({ id: 7, state: 'paused' }),
    view({ id: 8, state: 'done' }),
    view({ id: 9, state: 'error' }),
    view({ id: 10, dir: 'out', state: 'error' }),
  ];

  test('each filter counts what it admits, whatever the search', () => {
    expect(filterCounts(list)).toEqual({ all: 10, active: 5, out: 4, in: 6, done: 1, error: 2 });
  });

  test('active means preparing, waiting, active or exporting', () => {
    expect(visibleRows(list, 'active', '').map((t) => t.id)).toEqual([6, 5, 4, 3, 1]);
  });

  test('rows: newest first, search on the lower-cased name', () => {
    const named = [
      view({ id: 1, name: 'Vacances Été' }),
      view({ id: 2, name: 'rapport.pdf' }),
      view({ id: 3, name: 'VACANCES 2' }),
    ];
    expect(visibleRows(named, 'all', 'vacances').map((t) => t.id)).toEqual([3, 1]);
    expect(visibleRows(named, 'all', 'ÉTÉ').map((t) => t.id)).toEqual([1]);
    expect(visibleRows(named, 'all', '').map((t) => t.id)).toEqual([3, 2, 1]);
    expect(visibleRows(named, 'done', '')).toEqual([]);
  });
});

describe('state pills', () => {
  test.each([
    [{ state: 'preparing' }, 'connecting', 'preparing', null],
    [{ state: 'sharing' }, 'neutral', 'stShared', 'link'],
    [{ state: 'waiting', conn: 'direct' }, 'connecting', 'stConnecting', null],
    [{ state: 'exporting' }, 'direct', 'stChecking', 'check'],
    [{ state: 'paused' }, 'neutral', 'stPaused', 'pause'],
    [{ state: 'done', conn: 'relay' }, 'direct', 'stVerified', 'check'],
    [{ state: 'error' }, 'offline', 'stError', 'alert'],
    [{ state: 'active', conn: 'relay' }, 'relay', 'stRelay', 'relay'],
    [{ state: 'active', conn: 'direct' }, 'direct', 'stDirect', 'bolt'],
    [{ state: 'active', conn: null }, 'connecting', 'stConnecting', null],
  ])('%o', (fields, tone, label, icon) => {
    expect(statePill(view(fields))).toEqual({ tone, label, icon });
  });
});

describe('progress', () => {
  test.each([
    [{ state: 'done', total: 0, done: 0 }, 1],
    [{ state: 'done', total: 100, done: 10 }, 1],
    [{ dir: 'out', state: 'preparing', total: 200, done: 50 }, 0.25],
    [{ dir: 'out', state: 'sharing', total: 200, done: 200 }, 0],
    [{ dir: 'out', state: 'active', total: 200, done: 100 }, 0],
    [{ state: 'active', total: 200, done: 150 }, 0.75],
    [{ state: 'waiting', total: 0, done: 0 }, 0],
    [{ state: 'paused', total: 400, done: 100 }, 0.25],
    [{ state: 'active', total: 100, done: 130 }, 1],
  ])('%o', (fields, value) => {
    expect(progressValue(view(fields))).toBeCloseTo(value);
  });

  test('looks by state', () => {
    const looks = Object.fromEntries(STATES.map((s) => [s, progressLook(view({ state: s }))]));
    expect(looks).toEqual({
      preparing: 'active', sharing: 'paused', waiting: 'active', active: 'active',
      exporting: 'active', paused: 'paused', done: 'done', error: 'error',
    });
  });
});

describe('cells', () => {
  test('time left shows only while data flows, else "done" or a dash', () => {
    expect(leftCell(view({ rate: 10, etaSecs: 125 }), 'fr')).toBe('2\u00a0min 05\u00a0s');
    expect(leftCell(view({ rate: 10, etaSecs: null }), 'fr')).toBe('—');
    expect(leftCell(view({ rate: 0, state: 'done' }), 'en')).toBe('Done');
    expect(leftCell(view({ rate: 0, state: 'done' }), 'fr')).toBe('Terminé');
    expect(leftCell(view({ rate: 0, etaSecs: 5 }), 'fr')).toBe('—');
  });

  test('send dialog title once shared', () => {
    expect(shareTitle(view({ count: 3, total: 1536 }), 'fr')).toBe('3 éléments · 1,50\u00a0Ko');
    expect(shareTitle(view({ count: 1, total: 1024 }), 'en')).toBe('1 file · 1,00\u00a0Ko');
  });

  test('status bar sums rates by direction and counts running transfers', () => {
    const list = [
      view({ id: 1, rate: 100, state: 'active' }),
      view({ id: 2, rate: 50, state: 'active' }),
      view({ id: 3, dir: 'out', rate: 0, state: 'sharing' }),
      view({ id: 4, rate: null, state: 'paused' }),
    ];
    expect(statusFigures(list)).toEqual({ rateIn: 150, rateOut: 0, running: 2 });
  });
});

describe('toasts of a new payload', () => {
  const before = [view({ id: 1, state: 'active' }), view({ id: 2, state: 'waiting' }), view({ id: 3, state: 'done' })];

  test('a change to done gives the success toast with the size', () => {
    const next = [view({ id: 1, state: 'done', total: 1536 }), before[1], before[2]];
    expect(payloadToasts(before, next)).toEqual([{ tone: 'success', message: 'Reçu et vérifié ✓ — 1,50\u00a0Ko' }]);
  });

  test('a change to error gives its text; an empty text gives nothing', () => {
    expect(payloadToasts(before, [view({ id: 2, state: 'error', error: 'transfert annulé' })])).toEqual([
      { tone: 'error', message: 'transfert annulé' },
    ]);
    expect(payloadToasts(before, [view({ id: 2, state: 'error', error: '' })])).toEqual([]);
    expect(payloadToasts(before, [view({ id: 2, state: 'error', error: null })])).toEqual([]);
  });

  test('new records and unchanged states give nothing', () => {
    const next = [...before, view({ id: 9, state: 'done', total: 5 }), view({ id: 10, state: 'error', error: 'x' })];
    expect(payloadToasts(before, next)).toEqual([]);
    expect(payloadToasts([], [view({ id: 1, state: 'done' })])).toEqual([]);
  });

  test('other state changes give nothing', () => {
    expect(payloadToasts(before, [view({ id: 2, state: 'active' }), view({ id: 1, state: 'paused' })])).toEqual([]);
  });
});

describe('buttons and keys', () => {
  test.each([
    ['in', 'waiting', { pause: true, resume: false, space: 'pause' }],
    ['in', 'active', { pause: true, resume: false, space: 'pause' }],
    ['in', 'paused', { pause: false, resume: true, space: 'resume' }],
    ['in', 'error', { pause: false, resume: true, space: 'resume' }],
    ['in', 'exporting', { pause: false, resume: false, space: null }],
    ['in', 'done', { pause: false, resume: false, space: null }],
    ['out', 'active', { pause: false, resume: false, space: null }],
    ['out', 'error', { pause: false, resume: false, space: null }],
  ])('%s %s', (dir, state, expected) => {
    const tr = view({ dir, state });
    expect({ pause: canPause(tr), resume: canResume(tr), space: spaceAction(tr) }).toEqual(expected);
    expect(canRemove(tr)).toBe(true);
  });

  test('nothing selected disables everything', () => {
    for (const can of [canPause, canResume, canRemove, canOpen]) expect(can(null)).toBe(false);
  });

  test('open folder needs an item to reveal, or a receive destination', () => {
    expect(canOpen(view({ openPath: '/d/a.txt' }))).toBe(true);
    expect(canOpen(view({ dest: '/d' }))).toBe(true);
    expect(canOpen(view({ dir: 'out', dest: '/d' }))).toBe(false);
    expect(canOpen(view({ dir: 'out', openPath: '/x' }))).toBe(true);
    expect(canOpen(view({}))).toBe(false);
  });
});

describe('file list', () => {
  test('250 files: 200 rows, 50 hidden, totals over all of them', () => {
    const files = Array.from({ length: 250 }, (_, i) => ({ name: `f${i}.bin`, size: i === 0 ? null : 10, done: false }));
    const v = fileListView(files);
    expect(v.shown).toHaveLength(200);
    expect(v.shown[199].name).toBe('f199.bin');
    expect(v.hidden).toBe(50);
    expect(v.count).toBe(250);
    expect(v.totalSize).toBe(2490);
  });

  test('200 files hide nothing', () => {
    expect(fileListView(Array.from({ length: 200 }, () => ({ name: 'a', size: 1, done: false }))).hidden).toBe(0);
  });

  test.each([
    ['clip.MP4', 'film'], ['a.mov', 'film'], ['b.mxf', 'film'], ['c.mkv', 'film'], ['d.avi', 'film'],
    ['e.braw', 'film'], ['f.R3D', 'film'], ['g.m4v', 'film'], ['mp4', 'file'], ['h.mp4.txt', 'file'], ['i.pdf', 'file'],
  ])('%s → %s', (name, icon) => {
    expect(fileIcon(name)).toBe(icon);
  });
});

describe('details', () => {
  test('the share tab exists only for sends', () => {
    expect(shownTab(view({ dir: 'out' }), 'share')).toBe('share');
    expect(shownTab(view({ dir: 'in' }), 'share')).toBe('files');
    expect(shownTab(null, 'info')).toBe('info');
  });

  test('connection text', () => {
    expect(connText(view({ conn: 'relay', rttMs: 40 }), 'fr')).toBe('Par relais · 40 ms');
    expect(connText(view({ conn: 'direct', rttMs: null }), 'en')).toBe('Direct');
    expect(connText(view({ conn: null, rttMs: 12 }), 'fr')).toBe('Connexion…');
  });

  test('info rows of a finished receive, in order', () => {
    const tr = view({
      state: 'done', peer: 'Émetteur', conn: 'direct', rttMs: 3, dest: '/home/d', hash: '0123456789abcdef'.repeat(4),
      avgRate: 1536, maxRate: 2048, elapsedMs: 125000, note: 'flux interrompu',
    });
    expect(infoRows(tr, 'fr')).toEqual([
      ['Poste', 'Émetteur'],
      ['Connexion', 'Directe · 3 ms'],
      ['Chiffrement', 'QUIC TLS 1.3, de bout en bout'],
      ['Dossier', '/home/d'],
      ['Empreinte', 'blake3:0123456789…abcdef'],
      ['Débit moyen', '1,50\u00a0Ko/s'],
      ['Débit max', '2,00\u00a0Ko/s'],
      ['Durée', '2\u00a0min 05\u00a0s'],
      ['En attente du poste…', 'flux interrompu'],
    ]);
  });

  test('info rows of a send: no connection row, a dash for an empty peer, the error last', () => {
    const tr = view({ dir: 'out', state: 'error', peer: '', error: 'erreur de fichier : x' });
    expect(infoRows(tr, 'en')).toEqual([
      ['Peer', '—'],
      ['Encryption', 'QUIC TLS 1.3, end to end'],
      ['Error', 'erreur de fichier : x'],
    ]);
  });

  test('send dialog faces', () => {
    expect(sendDialogMode(null)).toBe('empty');
    expect(sendDialogMode(view({ dir: 'out', state: 'preparing' }))).toBe('preparing');
    expect(sendDialogMode(view({ dir: 'out', state: 'error' }))).toBe('error');
    expect(sendDialogMode(view({ dir: 'out', state: 'sharing' }))).toBe('ready');
    expect(sendDialogMode(view({ dir: 'out', state: 'active' }))).toBe('ready');
  });

  test('open dialog answers', () => {
    expect(dialogPaths(null)).toEqual([]);
    expect(dialogPaths('/a')).toEqual(['/a']);
    expect(dialogPaths(['/a', '/b'])).toEqual(['/a', '/b']);
  });
});
