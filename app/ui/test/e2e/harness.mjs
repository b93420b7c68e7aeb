// Runs the built page in Debian's headless Chromium against a scripted shell.
// The page talks to the same WebKit-style message handler and emit function
// that the desktop shell provides (BRIDGE.md), so the production bridge code
// is what the scenarios exercise.

import { createReadStream, existsSync, mkdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = resolve(here, '..', '..');
export const DIST = join(UI_DIR, 'dist');
export const OUTPUT = join(UI_DIR, 'test-output');
export const CHROMIUM = '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

export function serveDist() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const rel = path === '/' ? 'index.html' : normalize(path).replace(/^[/\\]+/, '');
    const file = join(DIST, rel);
    if (!file.startsWith(DIST + '/') || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  return new Promise((ok) => {
    server.listen(0, '127.0.0.1', () => ok({ server, url: `http://127.0.0.1:${server.address().port}/` }));
  });
}

// One served page and one browser for a test file: started before its first
// test, closed after its last.
export function browserForSuite() {
  const suite = { browser: null, server: null, baseUrl: null };
  before(async () => {
    ({ server: suite.server, url: suite.baseUrl } = await serveDist());
    suite.browser = await launch();
  });
  after(async () => {
    await suite.browser?.close();
    await new Promise((ok) => (suite.server ? suite.server.close(ok) : ok()));
  });
  return suite;
}

export async function launch() {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing (apt-get install chromium)`);
  mkdirSync(OUTPUT, { recursive: true });
  // launch() gives the browser a fresh temporary --user-data-dir of its own
  // (it refuses the flag in args); every scenario also gets a new context.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export const NODE_ID = 'ab12c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e9f30';
export const INFO = {
  nodeId: NODE_ID,
  host: 'atelier-7',
  version: '0.1.0',
  defaultDest: '/home/lea/Téléchargements/PONTIVAX',
  configDir: '/home/lea/.config/PONTIVAX',
};

// The scripted shell, installed before the page's own script runs.
function fakeShell(info) {
  const fake = {
    calls: [],
    replies: {},
    hold: {},
    pending: {},
    dialogAnswers: [],
    nextId: 1,
    clipboard: null,
    windowThemes: [],
  };
  const defaults = {
    app_info: () => ({ ok: info }),
    list_transfers: () => ({ ok: [] }),
    free_space: () => ({ ok: 52428800 }),
    send_start: () => ({ ok: fake.nextId++ }),
    receive_start: () => ({ ok: fake.nextId++ }),
    transfer_pause: () => ({ ok: null }),
    transfer_resume: () => ({ ok: null }),
    transfer_remove: () => ({ ok: null }),
    transfer_open: () => ({ ok: null }),
    dialog_open: () => ({ ok: fake.dialogAnswers.length ? fake.dialogAnswers.shift() : null }),
    opener_open_url: () => ({ ok: null }),
  };
  fake.release = (cmd) => {
    const waiting = fake.pending[cmd] ?? [];
    fake.pending[cmd] = [];
    fake.hold[cmd] = false;
    for (const run of waiting) run();
  };
  const answer = (cmd, args) => {
    const scripted = fake.replies[cmd];
    if (scripted !== undefined) return scripted;
    const fallback = defaults[cmd];
    return fallback ? fallback(args) : { err: `unknown command ${cmd}` };
  };
  window.__fake = fake;
  window.webkit = {
    messageHandlers: {
      bridge: {
        postMessage(message) {
          // The real handler only ever sees a structured-clone copy.
          const { cmd, args } = JSON.parse(JSON.stringify(message));
          // The window's theme is the shell's own concern, kept apart from the commands.
          if (cmd === 'window_theme') {
            fake.windowThemes.push(args.theme);
            return Promise.resolve('null');
          }
          fake.calls.push({ cmd, args });
          return new Promise((resolve, reject) => {
            const run = () => {
              const reply = answer(cmd, args);
              // Errors arrive as an Error whose message is the text; replies as JSON text.
              if ('err' in reply) reject(new Error(reply.err));
              else resolve(JSON.stringify(reply.ok));
            };
            if (fake.hold[cmd]) (fake.pending[cmd] ??= []).push(run);
            else setTimeout(run, 0);
          });
        },
      },
    },
  };
}

// One scenario: a new context and page, the scripted shell, the network kept
// on 127.0.0.1, and every page error collected.
export async function openPage(browser, baseUrl, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1100, height: 680 },
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    colorScheme: options.colorScheme ?? 'dark',
    reducedMotion: 'reduce',
    locale: 'fr-CA',
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: baseUrl });
  const blocked = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1') return route.continue();
    blocked.push(url.href);
    return route.abort();
  });
  context.setDefaultTimeout(5000);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  const alerts = [];
  page.on('dialog', (d) => {
    alerts.push(d.message());
    d.dismiss().catch(() => {});
  });
  await page.addInitScript(fakeShell, options.info ?? INFO);
  if (options.storage) {
    await page.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, options.storage);
  }
  if (options.beforeLoad) await options.beforeLoad(page);
  if (options.goto !== false) await page.goto(baseUrl);
  return { context, page, problems, blocked, alerts };
}

export function screenshotPath(name) {
  return join(OUTPUT, `${name}.png`);
}

// A full record as the program sends it: 24 keys in their order.
export function view(overrides = {}) {
  return {
    id: 1,
    dir: 'in',
    name: 'Réception 0a1b2c3d',
    count: 0,
    total: 0,
    done: 0,
    rate: 0,
    avgRate: 0,
    maxRate: 0,
    etaSecs: null,
    state: 'waiting',
    conn: null,
    rttMs: null,
    peer: 'Connexion…',
    ticket: null,
    hash: null,
    dest: null,
    openPath: null,
    files: [],
    receivers: [],
    error: null,
    note: null,
    startedMs: 1765800000000,
    elapsedMs: null,
    ...overrides,
  };
}
