import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createScriptedBridge } from '../../src/bridge-scripted.js';
import { createController, TOAST_MS } from '../../src/controller.js';
import { view } from './fixtures.js';

const INFO = { nodeId: 'ab12' + '0'.repeat(56) + '9f30', host: 'poste', version: '0.1.0', defaultDest: '/home/u/Downloads/PONTIVAX', configDir: '/c' };
const TICKET = 'blob' + 'k'.repeat(60);

function memoryStorage(values = {}) {
  const data = { ...values };
  return { data, getItem: (k) => (k in data ? data[k] : null), setItem: (k, v) => (data[k] = String(v)) };
}

function fakeWindow({ prefersLight = false, clipboardFails = false } = {}) {
  const listeners = [];
  const media = {
    matches: prefersLight,
    addEventListener: (_, fn) => listeners.push(fn),
    change(light) {
      this.matches = light;
      listeners.forEach((fn) => fn());
    },
  };
  const written = [];
  return {
    media,
    written,
    matchMedia: () => media,
    setTimeout: (...a) => setTimeout(...a),
    clearTimeout: (id) => clearTimeout(id),
    navigator: {
      userAgent: 'TestAgent/1',
      clipboard: {
        writeText: async (text) => {
          if (clipboardFails) throw new Error('denied');
          written.push(text);
        },
      },
    },
  };
}

function setup({ replies = {}, storage = memoryStorage(), win = fakeWindow(), dialogAnswers } = {}) {
  const bridge = createScriptedBridge({
    replies: { app_info: INFO, list_transfers: [], send_start: 7, receive_start: 8, free_space: 1024, ...replies },
    dialogAnswers,
  });
  const c = createController({ bridge, storage, doc: document, win });
  return { c, bridge, storage, win, s: () => c.get() };
}

beforeEach(() => {
  document.documentElement.setAttribute('data-theme', 'dark');
  document.documentElement.lang = 'fr';
});
afterEach(() => vi.useRealTimers());

describe('start-up', () => {
  test('app_info, then list_transfers, then listening; the default folder is used but not stored', async () => {
    const { c, bridge, storage, s } = setup({ replies: { list_transfers: [view({ id: 1, state: 'done' })] } });
    await c.start();
    expect(bridge.calls.map((x) => x.cmd)).toEqual(['app_info', 'list_transfers']);
    expect(bridge.listening('transfers')).toBe(true);
    expect(bridge.listening('dragdrop')).toBe(true);
    expect(s().info).toEqual(INFO);
    expect(s().dest).toBe(INFO.defaultDest);
    expect(storage.data['pontivax-dest']).toBeUndefined();
    expect(s().transfers).toHaveLength(1);
    expect(s().toast).toBeNull();
  });

  test('a stored folder wins over the default', async () => {
    const { c, s } = setup({ storage: memoryStorage({ 'pontivax-dest': '/mine' }) });
    await c.start();
    expect(s().dest).toBe('/mine');
  });

  test('a failure shows its text and stops the remaining steps', async () => {
    const { c, bridge, s } = setup({ replies: { app_info: { error: 'erreur de fichier : secret.key' } } });
    await c.start();
    expect(bridge.calls.map((x) => x.cmd)).toEqual(['app_info']);
    expect(bridge.listening('transfers')).toBe(false);
    expect(s().toast).toEqual({ tone: 'error', message: 'erreur de fichier : secret.key' });
  });

  test('theme and language are applied to the page', async () => {
    const storage = memoryStorage({ 'pontivax-theme-pref': 'system', 'pontivax-lang': 'en' });
    const win = fakeWindow({ prefersLight: true });
    const { c, bridge } = setup({ storage, win });
    await c.start();
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(document.documentElement.lang).toBe('en');
    win.media.change(false);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    // The shell hears every applied theme, for the window's background at the next start.
    expect(bridge.windowThemes).toEqual(['light', 'dark']);
  });
});

describe('transfers payloads', () => {
  test('toasts on a change of state and a stale selection is cleared', async () => {
    const { c, bridge, s } = setup({ replies: { list_transfers: [view({ id: 1, state: 'active' }), view({ id: 2 })] } });
    await c.start();
    c.select(2);
    bridge.emit('transfers', [view({ id: 1, state: 'done', total: 1536 })]);
    expect(s().toast).toEqual({ tone: 'success', message: 'Reçu et vérifié ✓ — 1,50\u00a0Ko' });
    expect(s().selectedId).toBeNull();
    expect(s().transfers.map((t) => t.id)).toEqual([1]);
  });

  test('the first list and new records give no toast', async () => {
    const { c, bridge, s } = setup({ replies: { list_transfers: [view({ id: 1, state: 'done' })] } });
    await c.start();
    bridge.emit('transfers', [view({ id: 1, state: 'done' }), view({ id: 2, state: 'error', error: 'x' })]);
    expect(s().toast).toBeNull();
  });

  test('the selection stays while its record stays', async () => {
    const { c, bridge, s } = setup({ replies: { list_transfers: [view({ id: 3 })] } });
    await c.start();
    c.select(3);
    bridge.emit('transfers', [view({ id: 3, state: 'active' })]);
    expect(s().selectedId).toBe(3);
  });
});

describe('toast lifetime', () => {
  test('6 s after its last showing, or at once when closed', async () => {
    vi.useFakeTimers();
    const { c, s } = setup();
    c.showToast('un');
    expect(s().toast).toEqual({ tone: 'info', message: 'un' });
    vi.advanceTimersByTime(TOAST_MS - 1000);
    c.showToast('deux', 'error');
    vi.advanceTimersByTime(TOAST_MS - 1);
    expect(s().toast?.message).toBe('deux');
    vi.advanceTimersByTime(1);
    expect(s().toast).toBeNull();
    c.showToast('trois');
    c.hideToast();
    expect(s().toast).toBeNull();
  });
});

describe('sending', () => {
  test('a drop starts a send and shows it', async () => {
    const { c, bridge, s } = setup();
    await c.start();
    bridge.emit('dragdrop', { type: 'enter', paths: ['/a'] });
    expect(s().dragOver).toBe(true);
    bridge.emit('dragdrop', { type: 'drop', paths: ['/a', '/b'] });
    expect(s().dragOver).toBe(false);
    await vi.waitFor(() => expect(s().dialog).toBe('send'));
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'send_start', args: { paths: ['/a', '/b'] } });
    expect(s()).toMatchObject({ sendId: 7, selectedId: 7, tab: 'share' });
  });

  test.each(['receive', 'settings'])('a drop while the %s dialog is open does nothing', async (dialog) => {
    const { c, bridge, s } = setup();
    await c.start();
    c.openDialog(dialog);
    bridge.emit('dragdrop', { type: 'drop', paths: ['/a'] });
    await Promise.resolve();
    expect(bridge.calls.some((x) => x.cmd === 'send_start')).toBe(false);
    expect(s().dialog).toBe(dialog);
    expect(s().dragOver).toBe(false);
  });

  test('a drop while the send dialog shows a send starts a new one', async () => {
    const { c, bridge, s } = setup();
    await c.start();
    await c.startSend(['/a']);
    bridge.replies.send_start = 9;
    bridge.emit('dragdrop', { type: 'drop', paths: ['/b'] });
    await vi.waitFor(() => expect(s().sendId).toBe(9));
  });

  test('an empty drop or a cancelled dialog does nothing', async () => {
    const { c, bridge } = setup({ dialogAnswers: [null] });
    await c.start();
    bridge.emit('dragdrop', { type: 'drop', paths: [] });
    await c.pickFiles();
    expect(bridge.calls.filter((x) => x.cmd === 'send_start')).toEqual([]);
  });

  test('pick files sends every chosen path; pick folder the first; the dialog title is in the chosen language', async () => {
    const { c, bridge } = setup({ dialogAnswers: [['/x', '/y'], ['/dir', '/other'], null] });
    await c.pickFiles();
    await c.pickFolder();
    c.chooseLang('en');
    await c.pickFiles();
    const dialogs = bridge.calls.filter((x) => x.cmd === 'dialog_open').map((x) => x.args);
    expect(dialogs).toEqual([
      { multiple: true, directory: false, title: 'Choisir des fichiers' },
      { multiple: false, directory: true, title: 'Choisir un dossier' },
      { multiple: true, directory: false, title: 'Choose files' },
    ]);
    expect(bridge.calls.filter((x) => x.cmd === 'send_start').map((x) => x.args.paths)).toEqual([['/x', '/y'], ['/dir']]);
  });

  test('a refused send shows the program text', async () => {
    const { c, s } = setup({ replies: { send_start: { error: 'Aucun fichier choisi.' } } });
    await c.startSend(['/a']);
    expect(s().toast).toEqual({ tone: 'error', message: 'Aucun fichier choisi.' });
    expect(s().dialog).toBeNull();
  });

  test('stop sharing removes the transfer and closes the dialog', async () => {
    const { c, bridge, s } = setup();
    await c.startSend(['/a']);
    await c.stopShare(7);
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'transfer_remove', args: { id: 7 } });
    expect(s()).toMatchObject({ sendId: null, dialog: null });
  });
});

describe('receiving', () => {
  test('the candidate and the folder are sent; the folder is stored; the new transfer shows', async () => {
    const { c, bridge, storage, s } = setup();
    await c.start();
    c.openDialog('receive');
    const ok = await c.submitReceive(`voici le billet ${TICKET} merci`);
    expect(ok).toBe(true);
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'receive_start', args: { ticket: TICKET, dest: INFO.defaultDest } });
    expect(storage.data['pontivax-dest']).toBe(INFO.defaultDest);
    expect(s()).toMatchObject({ selectedId: 8, tab: 'info', dialog: null, receiveBusy: false });
  });

  test('an invalid input is not submitted', async () => {
    const { c, bridge } = setup();
    expect(await c.submitReceive('blob-pas-un-billet')).toBe(false);
    expect(await c.submitReceive('   ')).toBe(false);
    expect(bridge.calls).toEqual([]);
  });

  test('only one submission runs at a time', async () => {
    let release;
    const { c, bridge } = setup({
      replies: { receive_start: () => new Promise((ok) => (release = ok)) },
    });
    const first = c.submitReceive(TICKET);
    await Promise.resolve();
    await Promise.resolve();
    expect(await c.submitReceive(TICKET)).toBe(false);
    release(5);
    expect(await first).toBe(true);
    expect(bridge.calls.filter((x) => x.cmd === 'receive_start')).toHaveLength(1);
  });

  test('a refusal keeps the dialog open and shows the text', async () => {
    const text = "Ce billet n'est pas valide. Copie-le en entier depuis l'autre poste.";
    const { c, storage, s } = setup({ replies: { receive_start: { error: text } } });
    c.openDialog('receive');
    expect(await c.submitReceive(TICKET)).toBe(false);
    expect(s()).toMatchObject({ dialog: 'receive', receiveBusy: false, toast: { tone: 'error', message: text } });
    expect(storage.data['pontivax-dest']).toBeUndefined();
  });

  test('choosing the folder asks with the current one and stores the answer', async () => {
    const { c, bridge, storage, s } = setup({ dialogAnswers: ['/media/usb', null] });
    await c.start();
    await c.chooseDest();
    expect(bridge.calls.at(-1).args).toEqual({
      directory: true, multiple: false, title: 'Choisir le dossier de réception', defaultPath: INFO.defaultDest,
    });
    expect(s().dest).toBe('/media/usb');
    expect(storage.data['pontivax-dest']).toBe('/media/usb');
    await c.chooseDest();
    expect(s().dest).toBe('/media/usb');
  });

  test('free space: a number shows, null hides, a failure keeps the last answer', async () => {
    const { c, bridge, s } = setup();
    await c.start();
    await c.refreshFreeSpace();
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'free_space', args: { path: INFO.defaultDest } });
    expect(s().freeSpace).toBe(1024);
    bridge.replies.free_space = { error: 'x' };
    await c.refreshFreeSpace();
    expect(s().freeSpace).toBe(1024);
    bridge.replies.free_space = null;
    await c.refreshFreeSpace();
    expect(s().freeSpace).toBeNull();
  });
});

describe('row actions', () => {
  test('pause, resume, remove and open send the id; only open reports a failure', async () => {
    const { c, bridge, s } = setup({
      replies: {
        transfer_pause: { error: 'p' },
        transfer_open: { error: 'Transfert introuvable.' },
      },
    });
    c.rowKey(view({ id: 4, state: 'waiting' }), ' ');
    c.rowKey(view({ id: 5, state: 'error' }), ' ');
    expect(c.rowKey(view({ id: 6, dir: 'out', state: 'sharing' }), ' ')).toBe(true);
    c.rowKey(view({ id: 6 }), 'Delete');
    await c.open(6);
    expect(bridge.calls).toEqual([
      { cmd: 'transfer_pause', args: { id: 4 } },
      { cmd: 'transfer_resume', args: { id: 5 } },
      { cmd: 'transfer_remove', args: { id: 6 } },
      { cmd: 'transfer_open', args: { id: 6 } },
    ]);
    expect(s().toast).toEqual({ tone: 'error', message: 'Transfert introuvable.' });
    c.rowKey(view({ id: 9 }), 'Enter');
    expect(s().selectedId).toBe(9);
  });
});

describe('shortcuts', () => {
  const key = (k, mods = {}) => ({ key: k, ctrlKey: false, metaKey: false, ...mods });

  test.each([
    [key('n', { ctrlKey: true }), 'send'],
    [key('r', { metaKey: true }), 'receive'],
    [key(',', { ctrlKey: true }), 'settings'],
  ])('%o opens %s', (event, dialog) => {
    const { c, s } = setup();
    expect(c.shortcut(event)).toBe(true);
    expect(s().dialog).toBe(dialog);
  });

  test('keys are compared as typed, and need Ctrl or Cmd', () => {
    const { c, s } = setup();
    expect(c.shortcut(key('N', { ctrlKey: true, shiftKey: true }))).toBe(false);
    expect(c.shortcut(key('n'))).toBe(false);
    expect(s().dialog).toBeNull();
  });

  test('Ctrl+N shows an empty send dialog; Escape closes', async () => {
    const { c, s } = setup();
    await c.startSend(['/a']);
    expect(s().sendId).toBe(7);
    c.shortcut(key('n', { ctrlKey: true }));
    expect(s()).toMatchObject({ dialog: 'send', sendId: null });
    expect(c.shortcut(key('Escape'))).toBe(true);
    expect(s().dialog).toBeNull();
    expect(c.shortcut(key('Escape'))).toBe(false);
  });
});

describe('settings', () => {
  test('from system with a light preference the switch stores dark', async () => {
    const storage = memoryStorage({ 'pontivax-theme-pref': 'system' });
    const { c, s } = setup({ storage, win: fakeWindow({ prefersLight: true }) });
    await c.start();
    expect(c.appliedTheme()).toBe('light');
    c.toggleTheme();
    expect(s().theme).toBe('dark');
    expect(storage.data['pontivax-theme-pref']).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });

  test('choosing a language stores it and sets the page language', () => {
    const { c, storage, s } = setup();
    c.chooseLang('en');
    expect(s().lang).toBe('en');
    expect(storage.data['pontivax-lang']).toBe('en');
    expect(document.documentElement.lang).toBe('en');
  });

  test('copied diagnostics hide tickets and show the toast in the current language', async () => {
    const { c, bridge, win, s } = setup();
    await c.start();
    bridge.emit('transfers', [view({ id: 1, dir: 'out', state: 'sharing', ticket: TICKET, hash: 'f'.repeat(64) })]);
    c.chooseLang('en');
    expect(await c.copyDiagnostics()).toBe(true);
    const parsed = JSON.parse(win.written[0]);
    expect(parsed.ua).toBe('TestAgent/1');
    expect(parsed.transfers[0]).toMatchObject({ ticket: '(billet)', hash: '(billet)' });
    expect(win.written[0]).not.toContain(TICKET);
    expect(s().toast).toEqual({ tone: 'success', message: 'Diagnostics copied ✓' });
  });

  test('when the clipboard refuses, the copy command is tried', async () => {
    const { c } = setup({ win: fakeWindow({ clipboardFails: true }) });
    document.execCommand = vi.fn(() => true);
    expect(await c.copyText('abc')).toBe(true);
    expect(document.execCommand).toHaveBeenCalledWith('copy');
    expect(document.querySelector('textarea')).toBeNull();
    document.execCommand = vi.fn(() => false);
    expect(await c.copyText('abc')).toBe(false);
  });
});
