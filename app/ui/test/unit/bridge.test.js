import { describe, expect, test, vi } from 'vitest';
import { allowedExternalUrl, createDesktopBridge, errorText, installLinkOpener } from '../../src/bridge.js';

function shellWindow(reply) {
  const posted = [];
  const win = {
    webkit: {
      messageHandlers: {
        bridge: {
          postMessage: (message) => {
            posted.push(message);
            return reply(message);
          },
        },
      },
    },
  };
  return { win, posted };
}

describe('desktop bridge', () => {
  test('a command posts {cmd, args} and resolves with the parsed JSON reply', async () => {
    const { win, posted } = shellWindow(async () => '{"nodeId":"ab","host":"h"}');
    const b = createDesktopBridge(win);
    await expect(b.invoke('app_info', {})).resolves.toEqual({ nodeId: 'ab', host: 'h' });
    await expect(b.invoke('transfer_pause', { id: 3 })).resolves.toEqual({ nodeId: 'ab', host: 'h' });
    expect(posted).toEqual([
      { cmd: 'app_info', args: {} },
      { cmd: 'transfer_pause', args: { id: 3 } },
    ]);
  });

  test.each([
    ['null', null],
    ['42', 42],
    ['[]', []],
  ])('reply %s', async (text, value) => {
    const { win } = shellWindow(async () => text);
    await expect(createDesktopBridge(win).invoke('x')).resolves.toEqual(value);
  });

  test.each([
    ['an Error', new Error('Transfert introuvable.'), 'Transfert introuvable.'],
    ['a string', 'Aucun fichier choisi.', 'Aucun fichier choisi.'],
  ])('a rejection with %s becomes its text', async (_, reason, text) => {
    const { win } = shellWindow(() => Promise.reject(reason));
    await expect(createDesktopBridge(win).invoke('transfer_open', { id: 1 })).rejects.toBe(text);
  });

  test('a reply that is not JSON is an error', async () => {
    const { win } = shellWindow(async () => '{oops');
    await expect(createDesktopBridge(win).invoke('list_transfers')).rejects.toMatch(/list_transfers/);
  });

  test('without the shell every call fails with a text', async () => {
    await expect(createDesktopBridge({}).invoke('app_info')).rejects.toBe('bridge unavailable');
  });

  test('events arrive through the global emit function, by name', () => {
    const win = {};
    const b = createDesktopBridge(win);
    const got = [];
    const stop = b.listen('transfers', (p) => got.push(p));
    const drags = [];
    b.onDragDrop((p) => drags.push(p));
    win.__pontivaxEmit('transfers', [{ id: 1 }]);
    win.__pontivaxEmit('other', 1);
    win.__pontivaxEmit('dragdrop', { type: 'drop', paths: ['/a'] });
    stop();
    win.__pontivaxEmit('transfers', []);
    expect(got).toEqual([[{ id: 1 }]]);
    expect(drags).toEqual([{ type: 'drop', paths: ['/a'] }]);
    expect(() => {
      'use strict';
      win.__pontivaxEmit = () => {};
    }).toThrow();
  });

  test('a throwing listener does not stop the others', () => {
    const win = {};
    const b = createDesktopBridge(win);
    const seen = [];
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    b.listen('transfers', () => {
      throw new Error('boom');
    });
    b.listen('transfers', (p) => seen.push(p));
    win.__pontivaxEmit('transfers', 1);
    expect(seen).toEqual([1]);
    spy.mockRestore();
  });

  test('the native dialog and the opener are commands of their own', async () => {
    const { win, posted } = shellWindow(async () => '["/a"]');
    const b = createDesktopBridge(win);
    await expect(b.openDialog({ multiple: true, directory: false, title: 'T', defaultPath: '' })).resolves.toEqual(['/a']);
    await b.openUrl('https://example.invalid/x');
    await expect(b.openUrl('file:///etc/passwd')).rejects.toBeTruthy();
    expect(posted).toEqual([
      { cmd: 'dialog_open', args: { multiple: true, directory: false, title: 'T' } },
      { cmd: 'opener_open_url', args: { url: 'https://example.invalid/x' } },
    ]);
  });
});

describe('external links', () => {
  test.each([
    ['https://a.invalid/', true],
    ['http://a.invalid/', true],
    ['mailto:a@b.invalid', true],
    ['tel:+15145550000', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['app://localhost/index.html', false],
    ['data:text/html,x', false],
    ['not a url', false],
  ])('%s allowed: %s', (url, ok) => {
    expect(allowedExternalUrl(url)).toBe(ok);
  });

  function clickLink(href, { target, ...mods } = {}) {
    const a = document.createElement('a');
    a.href = href;
    if (target) a.target = target;
    a.textContent = 'lien';
    document.body.appendChild(a);
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...mods });
    a.dispatchEvent(event);
    a.remove();
    return event.defaultPrevented;
  }

  test('new-window clicks on web, mail and phone links go to the opener; other links go nowhere', () => {
    const opened = [];
    const stop = installLinkOpener(document, { openUrl: async (u) => opened.push(u) });
    expect(clickLink('https://a.invalid/1', { target: '_blank' })).toBe(true);
    expect(clickLink('https://a.invalid/2', { ctrlKey: true })).toBe(true);
    expect(clickLink('mailto:x@y.invalid', { shiftKey: true })).toBe(true);
    expect(clickLink('https://a.invalid/3', { target: '_blank', altKey: true })).toBe(true);
    expect(clickLink('https://a.invalid/4', { ctrlKey: true, metaKey: true })).toBe(true);
    expect(clickLink('https://a.invalid/5')).toBe(true);
    expect(clickLink('javascript:alert(1)', { target: '_blank' })).toBe(true);
    stop();
    expect(opened).toEqual(['https://a.invalid/1', 'https://a.invalid/2', 'mailto:x@y.invalid']);
  });
});

describe('error texts', () => {
  test.each([
    ['plain', 'plain'],
    [new Error('boom'), 'boom'],
    [{ code: 1 }, '{"code":1}'],
    [undefined, 'undefined'],
  ])('%o', (reason, text) => {
    expect(errorText(reason)).toBe(text);
  });
});
