import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { t, TEXTS } from '../../src/texts.js';

const SRC = join(__dirname, '..', '..', 'src');

function sources(dir = SRC) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(js|jsx)$/.test(name) ? [{ path, text: readFileSync(path, 'utf8') }] : [];
  });
}

describe('text table', () => {
  test("97 keys (the window's 96 and the empty-filter line), each with a French and an English text", () => {
    expect(Object.keys(TEXTS)).toHaveLength(97);
    for (const [key, [fr, en]] of Object.entries(TEXTS)) {
      expect(fr, key).toBeTruthy();
      expect(en, key).toBeTruthy();
    }
  });

  test('look-up by language; French for anything else', () => {
    expect(t('fr', 'send')).toBe('Envoyer');
    expect(t('en', 'send')).toBe('Send');
    expect(t('de', 'send')).toBe('Envoyer');
    expect(t('en', 'shareActive')).toBe('Active as long as PONTIVAX stays open.');
    expect(t('fr', 'shareActive')).toBe('Actif tant que PONTIVAX reste ouvert.');
    expect(t('fr', 'dropTitleOver')).toBe("Lâche, on s'en occupe");
    expect(t('fr', 'preparing')).toBe('Préparation\u2026');
    expect(t('fr', 'copied')).toBe('Copié \u2713');
  });

  test('every key the screens look up exists', () => {
    const used = new Set();
    for (const { text } of sources()) {
      for (const m of text.matchAll(/\b(?:L|tr|t\(\s*lang)\s*[(,]\s*'([A-Za-z]+)'/g)) used.add(m[1]);
      for (const m of text.matchAll(/\blabel: '([A-Za-z]+)'/g)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(60);
    const missing = [...used].filter((k) => !(k in TEXTS));
    expect(missing).toEqual([]);
  });
});

describe('text only', () => {
  test('no source builds markup from strings', () => {
    const offenders = sources()
      .filter(({ text }) => /dangerouslySetInnerHTML|innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function/.test(text))
      .map(({ path }) => path);
    expect(offenders).toEqual([]);
  });
});
