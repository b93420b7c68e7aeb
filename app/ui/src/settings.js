// The window's own settings, kept in local storage, and the diagnostics text.

import { LANGS, REDACTED } from './texts.js';

export const KEYS = {
  theme: 'pontivax-theme-pref',
  lang: 'pontivax-lang',
  dest: 'pontivax-dest',
};

export const THEMES = ['dark', 'light', 'system'];

// Storage that cannot be read behaves as empty.
export function readSetting(storage, key) {
  try {
    const value = storage?.getItem(key);
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
}

// A failed write only means the setting lasts while the window is open.
export function writeSetting(storage, key, value) {
  try {
    storage?.setItem(key, value);
  } catch {
    /* ignored */
  }
}

// Unknown stored values (a hand-edited store, a later version) fall back to
// the defaults: dark and French.
export function loadSettings(storage) {
  const theme = readSetting(storage, KEYS.theme);
  const lang = readSetting(storage, KEYS.lang);
  return {
    theme: THEMES.includes(theme) ? theme : 'dark',
    lang: LANGS.includes(lang) ? lang : 'fr',
    dest: readSetting(storage, KEYS.dest) ?? '',
  };
}

export function resolveTheme(theme, prefersLight) {
  if (theme === 'light' || theme === 'dark') return theme;
  return prefersLight ? 'light' : 'dark';
}

export const oppositeTheme = (applied) => (applied === 'dark' ? 'light' : 'dark');

// A ticket, and the root hash of a live share (with this computer's id, which
// the report carries, it is enough to fetch the share), never leave the window.
export function redactTransfer(tr) {
  const copy = { ...tr, ticket: tr.ticket ? REDACTED : null };
  if (tr.dir === 'out') copy.hash = tr.hash ? REDACTED : null;
  return copy;
}

export function diagnosticsText(info, transfers, userAgent) {
  return JSON.stringify(
    { app: info ?? null, transfers: transfers.map(redactTransfer), ua: userAgent ?? '' },
    null,
    2,
  );
}
