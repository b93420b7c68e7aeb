// The window's state and every action the screens trigger. It reaches the
// program only through the bridge, and the page only through `env`, so tests
// drive it with a scripted bridge and fake storage.

import { dialogPaths, findTransfer, payloadToasts, spaceAction } from './logic.js';
import { diagnosticsText, KEYS, loadSettings, oppositeTheme, resolveTheme, writeSetting } from './settings.js';
import { createStore } from './store.js';
import { errorText } from './bridge.js';
import { t } from './texts.js';
import { ticketCandidate, ticketValidity } from './ticket.js';

export const TOAST_MS = 6000;
export const COPIED_MS = 1600;

export function initialState(storage) {
  const settings = loadSettings(storage);
  return {
    transfers: [],
    selectedId: null,
    filter: 'all',
    tab: 'files',
    dialog: null,
    sendId: null,
    query: '',
    info: null,
    theme: settings.theme,
    lang: settings.lang,
    dest: settings.dest,
    dragOver: false,
    toast: null,
    receiveBusy: false, // a receive submission is running
    freeSpace: undefined, // last free_space answer: undefined before any, null hides the line
    prefersLight: false, // the system's colour-scheme preference, for the "system" theme
  };
}

export function createController(env) {
  const { bridge, storage, doc, win } = env;
  const store = createStore(initialState(storage));
  const get = store.get;
  const set = store.set;
  const timers = win ?? globalThis;
  let toastTimer = null;
  let freeSpaceSeq = 0;
  let colorScheme = null;

  const tr = (key) => t(get().lang, key);

  function appliedTheme() {
    return resolveTheme(get().theme, get().prefersLight);
  }

  function applyTheme() {
    const theme = appliedTheme();
    doc?.documentElement.setAttribute('data-theme', theme);
    bridge.setWindowTheme?.(theme);
  }

  function showToast(message, tone = 'info') {
    if (toastTimer != null) timers.clearTimeout(toastTimer);
    set({ toast: { tone, message: String(message) } });
    toastTimer = timers.setTimeout(() => {
      toastTimer = null;
      set({ toast: null });
    }, TOAST_MS);
  }

  function hideToast() {
    if (toastTimer != null) timers.clearTimeout(toastTimer);
    toastTimer = null;
    set({ toast: null });
  }

  function applyTransfers(payload) {
    if (!Array.isArray(payload)) return;
    const toasts = payloadToasts(get().transfers, payload);
    const selectedId = findTransfer(payload, get().selectedId) ? get().selectedId : null;
    set({ transfers: payload, selectedId });
    for (const toast of toasts) showToast(toast.message, toast.tone);
  }

  function onDragDrop(event) {
    const type = event?.type;
    if (type === 'enter' || type === 'over') {
      if (!get().dragOver) set({ dragOver: true });
    } else if (type === 'leave') {
      set({ dragOver: false });
    } else if (type === 'drop') {
      set({ dragOver: false });
      const dialog = get().dialog;
      if (dialog === 'receive' || dialog === 'settings') return;
      startSend(dialogPaths(event.paths));
    }
  }

  async function start() {
    colorScheme = win?.matchMedia?.('(prefers-color-scheme: light)') ?? null;
    set({ prefersLight: !!colorScheme?.matches });
    applyTheme();
    if (doc) doc.documentElement.lang = get().lang;
    // Stored in the state too, so that the toolbar's switch follows it.
    colorScheme?.addEventListener?.('change', () => {
      set({ prefersLight: !!colorScheme.matches });
      if (get().theme === 'system') applyTheme();
    });
    try {
      const info = await bridge.invoke('app_info', {});
      set({ info, dest: get().dest === '' ? (info?.defaultDest ?? '') : get().dest });
      const list = await bridge.invoke('list_transfers', {});
      set({ transfers: Array.isArray(list) ? list : [] });
      bridge.listen('transfers', applyTransfers);
      bridge.onDragDrop(onDragDrop);
    } catch (reason) {
      showToast(errorText(reason), 'error');
    }
  }

  async function startSend(paths) {
    if (!paths || paths.length === 0) return;
    try {
      const id = await bridge.invoke('send_start', { paths });
      set({ sendId: id, selectedId: id, dialog: 'send', tab: 'share' });
    } catch (reason) {
      showToast(errorText(reason), 'error');
    }
  }

  async function askPaths(options) {
    try {
      return dialogPaths(await bridge.openDialog(options));
    } catch (reason) {
      showToast(errorText(reason), 'error');
      return [];
    }
  }

  async function pickFiles() {
    await startSend(await askPaths({ multiple: true, directory: false, title: tr('pickFiles') }));
  }

  async function pickFolder() {
    const paths = await askPaths({ multiple: false, directory: true, title: tr('pickFolder') });
    await startSend(paths.slice(0, 1));
  }

  async function chooseDest() {
    const current = get().dest;
    const paths = await askPaths({
      directory: true,
      multiple: false,
      title: tr('chooseDest'),
      defaultPath: current || undefined,
    });
    if (paths.length === 0) return;
    set({ dest: paths[0] });
    writeSetting(storage, KEYS.dest, paths[0]);
  }

  async function submitReceive(input) {
    if (get().receiveBusy || ticketValidity(input) !== 'valid') return false;
    set({ receiveBusy: true });
    const dest = get().dest;
    try {
      const id = await bridge.invoke('receive_start', { ticket: ticketCandidate(input), dest });
      writeSetting(storage, KEYS.dest, dest);
      set({ selectedId: id, tab: 'info', dialog: null, receiveBusy: false });
      return true;
    } catch (reason) {
      set({ receiveBusy: false });
      showToast(errorText(reason), 'error');
      return false;
    }
  }

  async function refreshFreeSpace() {
    const dest = get().dest;
    if (!dest) return;
    const seq = ++freeSpaceSeq;
    try {
      const free = await bridge.invoke('free_space', { path: dest });
      if (seq === freeSpaceSeq) set({ freeSpace: typeof free === 'number' ? free : null });
    } catch {
      /* the help line stays as it was */
    }
  }

  // Pause, resume and remove report nothing: the next "transfers" shows the result.
  const quietly = (cmd, id) => bridge.invoke(cmd, { id }).catch(() => {});
  const pause = (id) => quietly('transfer_pause', id);
  const resume = (id) => quietly('transfer_resume', id);
  const remove = (id) => quietly('transfer_remove', id);

  async function open(id) {
    try {
      await bridge.invoke('transfer_open', { id });
    } catch (reason) {
      showToast(errorText(reason), 'error');
    }
  }

  async function stopShare(id) {
    if (id != null) await remove(id);
    set({ sendId: null, dialog: null });
  }

  function rowKey(transfer, key) {
    if (key === ' ') {
      const action = spaceAction(transfer);
      if (action === 'pause') pause(transfer.id);
      if (action === 'resume') resume(transfer.id);
      return true;
    }
    if (key === 'Delete') {
      remove(transfer.id);
      return true;
    }
    if (key === 'Enter') {
      set({ selectedId: transfer.id });
      return true;
    }
    return false;
  }

  async function copyText(text) {
    try {
      await win.navigator.clipboard.writeText(text);
      return true;
    } catch {
      /* fall back to the document's copy command */
    }
    try {
      const area = doc.createElement('textarea');
      area.value = text;
      area.setAttribute('readonly', '');
      area.className = 'copy-buffer';
      doc.body.appendChild(area);
      area.select();
      const ok = doc.execCommand('copy');
      area.remove();
      return !!ok;
    } catch {
      return false;
    }
  }

  async function copyDiagnostics() {
    const { info, transfers } = get();
    const ok = await copyText(diagnosticsText(info, transfers, win?.navigator?.userAgent ?? ''));
    if (ok) showToast(tr('diagCopied'), 'success');
    return ok;
  }

  function chooseTheme(theme) {
    set({ theme });
    writeSetting(storage, KEYS.theme, theme);
    applyTheme();
  }

  function toggleTheme() {
    chooseTheme(oppositeTheme(appliedTheme()));
  }

  function chooseLang(lang) {
    set({ lang });
    writeSetting(storage, KEYS.lang, lang);
    if (doc) doc.documentElement.lang = lang;
  }

  function openDialog(dialog) {
    set(dialog === 'send' ? { dialog, sendId: null } : { dialog });
  }

  const closeDialog = () => set({ dialog: null });

  // Returns true when the key was a shortcut (its default action is then suppressed).
  function shortcut(event) {
    if (event.key === 'Escape') {
      if (get().dialog == null) return false;
      closeDialog();
      return true;
    }
    if (!(event.ctrlKey || event.metaKey)) return false;
    if (event.key === 'n') openDialog('send');
    else if (event.key === 'r') openDialog('receive');
    else if (event.key === ',') openDialog('settings');
    else return false;
    return true;
  }

  return {
    store,
    get,
    start,
    applyTransfers,
    onDragDrop,
    startSend,
    pickFiles,
    pickFolder,
    chooseDest,
    submitReceive,
    refreshFreeSpace,
    pause,
    resume,
    remove,
    open,
    stopShare,
    rowKey,
    copyText,
    copyDiagnostics,
    chooseTheme,
    toggleTheme,
    chooseLang,
    appliedTheme,
    openDialog,
    closeDialog,
    shortcut,
    showToast,
    hideToast,
    select: (id) => set({ selectedId: id }),
    setFilter: (filter) => set({ filter }),
    setTab: (tab) => set({ tab }),
    setQuery: (query) => set({ query }),
  };
}
