import { describe, expect, test } from 'vitest';
import { diagnosticsText, loadSettings, oppositeTheme, readSetting, resolveTheme, writeSetting } from '../../src/settings.js';
import { view } from './fixtures.js';

const memory = (values = {}) => ({
  data: { ...values },
  getItem(k) {
    return Object.prototype.hasOwnProperty.call(this.data, k) ? this.data[k] : null;
  },
  setItem(k, v) {
    this.data[k] = String(v);
  },
});

const broken = {
  getItem() {
    throw new Error('SecurityError');
  },
  setItem() {
    throw new Error('QuotaExceededError');
  },
};

describe('stored settings', () => {
  test('defaults: dark, French, no folder', () => {
    expect(loadSettings(memory())).toEqual({ theme: 'dark', lang: 'fr', dest: '' });
  });

  test('stored values are read back', () => {
    const s = memory({ 'pontivax-theme-pref': 'system', 'pontivax-lang': 'en', 'pontivax-dest': '/d' });
    expect(loadSettings(s)).toEqual({ theme: 'system', lang: 'en', dest: '/d' });
  });

  test('unknown values fall back to the defaults', () => {
    const s = memory({ 'pontivax-theme-pref': 'sepia', 'pontivax-lang': 'de' });
    expect(loadSettings(s)).toMatchObject({ theme: 'dark', lang: 'fr' });
  });

  test('storage that throws behaves as empty, and writes are ignored', () => {
    expect(loadSettings(broken)).toEqual({ theme: 'dark', lang: 'fr', dest: '' });
    expect(loadSettings(null)).toEqual({ theme: 'dark', lang: 'fr', dest: '' });
    expect(() => writeSetting(broken, 'pontivax-lang', 'en')).not.toThrow();
    expect(readSetting(broken, 'x')).toBeNull();
  });
});

describe('theme', () => {
  test.each([
    ['dark', false, 'dark'],
    ['dark', true, 'dark'],
    ['light', false, 'light'],
    ['light', true, 'light'],
    ['system', true, 'light'],
    ['system', false, 'dark'],
  ])('%s with a light preference %s applies %s', (theme, prefersLight, applied) => {
    expect(resolveTheme(theme, prefersLight)).toBe(applied);
  });

  test('the switch goes to the opposite of the applied theme', () => {
    expect(oppositeTheme('dark')).toBe('light');
    expect(oppositeTheme('light')).toBe('dark');
  });
});

describe('diagnostics', () => {
  const info = { nodeId: 'ab'.repeat(32), host: 'poste', version: '0.1.0', defaultDest: '/d', configDir: '/c' };
  const ticket = 'blob' + 'q'.repeat(80);
  const sendHash = '1'.repeat(64);
  const recvHash = '2'.repeat(64);
  const transfers = [
    view({ id: 1, dir: 'out', state: 'sharing', ticket, hash: sendHash }),
    view({ id: 2, dir: 'in', state: 'active', hash: recvHash }),
    view({ id: 3, dir: 'out', state: 'preparing' }),
  ];

  test('no ticket and no hash of a share leave; the rest is kept', () => {
    const text = diagnosticsText(info, transfers, 'UA/1');
    expect(text).not.toContain(ticket);
    expect(text).not.toContain(sendHash);
    const parsed = JSON.parse(text);
    expect(Object.keys(parsed)).toEqual(['app', 'transfers', 'ua']);
    expect(parsed.app).toEqual(info);
    expect(parsed.ua).toBe('UA/1');
    expect(parsed.transfers.map((t) => [t.ticket, t.hash])).toEqual([
      ['(billet)', '(billet)'],
      [null, recvHash],
      [null, null],
    ]);
    expect(Object.keys(parsed.transfers[0])).toEqual(Object.keys(transfers[0]));
  });

  test('indented with two spaces; app is null before it arrives', () => {
    const text = diagnosticsText(null, [], 'UA');
    expect(text).toBe('{\n  "app": null,\n  "transfers": [],\n  "ua": "UA"\n}');
  });

  test('the held records are not changed', () => {
    diagnosticsText(info, transfers, '');
    expect(transfers[0].ticket).toBe(ticket);
    expect(transfers[0].hash).toBe(sendHash);
  });
});
