import { describe, expect, test } from 'vitest';
import { fmtDuration, fmtRate, fmtSize, hashText, idPrefix, percentText, shortId } from '../../src/format.js';

const nb = (s) => s.replace(/ /g, '\u00a0');

describe('size text', () => {
  test.each([
    [0, '0 o'],
    [1000, '1000 o'],
    [1023, '1023 o'],
    [1024, '1,00 Ko'],
    [1536, '1,50 Ko'],
    [10 * 1024, '10,0 Ko'],
    [100 * 1024, '100 Ko'],
    [52428800, '50,0 Mo'],
    [1024 ** 3 * 2.5, '2,50 Go'],
    [1024 ** 4, '1,00 To'],
    [1024 ** 5, '1024 To'],
  ])('%d bytes', (bytes, text) => {
    expect(fmtSize(bytes)).toBe(nb(text));
  });

  test('absent values give the empty text', () => {
    expect(fmtSize(null)).toBe('');
    expect(fmtSize(undefined)).toBe('');
  });

  test('the unit follows a no-break space', () => {
    expect(fmtSize(1536)).toBe('1,50\u00a0Ko');
  });

  test('rate text', () => {
    expect(fmtRate(1536)).toBe(nb('1,50 Ko/s'));
    expect(fmtRate(0)).toBe(nb('0 o/s'));
  });
});

describe('duration text', () => {
  // "_" stands for the no-break space; between "min" and the seconds, and after
  // "h", an ordinary space.
  test.each([
    [0, '0_s'],
    [45, '45_s'],
    [59.4, '59_s'],
    [59.6, '1_min 00_s'],
    [125, '2_min 05_s'],
    [3599, '59_min 59_s'],
    [3600, '1_h 00'],
    [4020, '1_h 07'],
    [100 * 3600 + 60, '100_h 01'],
  ])('%d seconds', (secs, text) => {
    expect(fmtDuration(secs)).toBe(text.replace(/_/g, '\u00a0'));
  });

  test.each([null, undefined, NaN, Infinity])('%s gives a dash', (v) => {
    expect(fmtDuration(v)).toBe('—');
  });
});

describe('ids and hashes', () => {
  test('short id of the sidebar', () => {
    expect(shortId('ab12' + '0'.repeat(56) + '9f30')).toBe('AB12…9F30');
    expect(shortId(undefined)).toBe('');
  });
  test('settings id prefix', () => {
    expect(idPrefix('ab12cd34ef56')).toBe('ab12cd34…');
  });
  test('hash display', () => {
    const hash = '0123456789abcdef'.repeat(4);
    expect(hashText(hash)).toBe('blake3:0123456789…abcdef');
  });
  test('percentage', () => {
    expect(percentText(0.404)).toBe('40 %');
    expect(percentText(1)).toBe('100 %');
  });
});
