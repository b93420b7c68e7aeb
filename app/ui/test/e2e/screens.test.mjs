// The built page in headless Chromium, driven through the scripted shell.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, test } from 'node:test';
import { browserForSuite, DIST, INFO, openPage, screenshotPath, view } from './harness.mjs';

const TICKET = 'blob' + 'abcdefghijklmnopqrstuvwxyz234567'.repeat(3);
const NB = '\u00a0';

const suite = browserForSuite();

// Opens a page, waits until it listens, runs the scenario, then checks that
// nothing went wrong on the way: no page error, no request off 127.0.0.1, no
// script-opened alert.
async function scenario(options, body) {
  if (typeof options === 'function') [options, body] = [{}, options];
  const run = await openPage(suite.browser, suite.baseUrl, options);
  try {
    if (options.ready !== false) await ready(run.page);
    await body(run.page, run);
    assert.deepEqual(run.problems, [], 'page errors');
    assert.deepEqual(run.blocked, [], 'requests off 127.0.0.1');
    assert.deepEqual(run.alerts, [], 'script dialogs');
  } finally {
    await run.context.close();
  }
}

// The page listens once list_transfers has been answered.
async function ready(page) {
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'list_transfers'));
  await page.evaluate(() => new Promise((ok) => setTimeout(ok, 10)));
}

const emit = (page, list) => page.evaluate((l) => window.__pontivaxEmit('transfers', l), list);
const drag = (page, type, paths) =>
  page.evaluate(([t, p]) => window.__pontivaxEmit('dragdrop', { type: t, paths: p }), [type, paths]);
const calls = (page) => page.evaluate(() => window.__fake.calls);
const commands = async (page) => (await calls(page)).map((c) => c.cmd);
const lastCall = async (page, cmd) => (await calls(page)).filter((c) => c.cmd === cmd).at(-1);
const text = (page, selector) => page.locator(selector).innerText();
const shot = (page, name) => page.screenshot({ path: screenshotPath(name) });
const row = (page, id) => page.locator(`tr[data-id="${id}"]`);
const pillOf = (page, id) => row(page, id).locator('.pill-label').innerText();
const toastText = (page) => page.locator('.toast .toast-message').innerText();

async function waitForCall(page, cmd, count = 1) {
  await page.waitForFunction(([c, n]) => window.__fake.calls.filter((x) => x.cmd === c).length >= n, [cmd, count]);
  return lastCall(page, cmd);
}

function files(n, prefix = 'Vacances/IMG_') {
  return Array.from({ length: n }, (_, i) => ({ name: `${prefix}${String(i).padStart(4, '0')}.jpg`, size: 1024 * (i + 1), done: false }));
}

describe('the built page', () => {
  test('emits exactly the six embedded files, and a page with a strict policy and no inline script', () => {
    const list = [];
    const walk = (dir) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const path = join(dir, entry.name);
        if (entry.isDirectory()) walk(path);
        else list.push('/' + relative(DIST, path));
      }
    };
    walk(DIST);
    assert.deepEqual(list.sort(), [
      '/assets/alata-latin-400-normal.woff2',
      '/assets/index-B3I5pcAb.css',
      '/assets/index-C2NQ4bXk.js',
      '/assets/open-sans-latin-400-normal.woff2',
      '/assets/open-sans-latin-600-normal.woff2',
      '/index.html',
    ]);
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    assert.match(html, /<html lang="fr" data-theme="dark">/);
    assert.match(html, /<title>PONTIVAX<\/title>/);
    assert.match(html, /<div id="app"><\/div>/);
    const csp = html.match(/http-equiv="Content-Security-Policy"\s+content="([^"]+)"/)?.[1] ?? '';
    for (const rule of ["default-src 'none'", "script-src 'self'", "style-src 'self'", "connect-src 'none'", "base-uri 'none'"]) {
      assert.ok(csp.includes(rule), rule);
    }
    assert.ok(!/unsafe-inline|unsafe-eval/.test(csp));
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1);
    assert.match(scripts[0][1], /type="module"/);
    assert.match(scripts[0][1], /src="\/assets\/index-C2NQ4bXk\.js"/);
    assert.equal(scripts[0][2].trim(), '');
    assert.match(html, /<link rel="stylesheet"[^>]*href="\/assets\/index-B3I5pcAb\.css"/);
    assert.ok(!/\sstyle=|<style/.test(html));
    const css = readFileSync(join(DIST, 'assets/index-B3I5pcAb.css'), 'utf8');
    for (const font of ['alata-latin-400-normal', 'open-sans-latin-400-normal', 'open-sans-latin-600-normal']) {
      assert.ok(css.includes(`/assets/${font}.woff2`), font);
    }
  });
});

describe('start-up', () => {
  test('asks app_info, then list_transfers, then listens; the empty window is the full drop zone', async () => {
    const options = {
      ready: false,
      beforeLoad: (page) =>
        page.addInitScript(() => {
          window.__fake.hold.app_info = true;
          window.__fake.hold.list_transfers = true;
        }),
    };
    await scenario(options, async (page) => {
      await waitForCall(page, 'app_info');
      assert.deepEqual(await commands(page), ['app_info']);
      await page.evaluate(() => window.__fake.release('app_info'));
      await waitForCall(page, 'list_transfers');
      assert.deepEqual(await commands(page), ['app_info', 'list_transfers']);
      // Not listening yet: this payload is not applied.
      await emit(page, [view({ id: 5 })]);
      await page.evaluate(() => window.__fake.release('list_transfers'));
      await ready(page);
      assert.equal(await page.locator('table.transfers').count(), 0);
      assert.equal(await page.locator('.details').count(), 0);
      assert.equal(await page.locator('.dropzone.full').count(), 1);
      assert.equal(await text(page, '.dropzone .dz-title'), 'Glisse tes fichiers ici');
      assert.equal(await text(page, '.dropzone .dz-sub'), 'Fichiers ou dossiers, aucune limite de taille');
      assert.equal(await page.locator('.dropzone button').count(), 2);
      assert.equal(await text(page, '.host-name'), 'atelier-7');
      assert.equal(await text(page, '.host-id'), 'AB12…9F30');
      assert.equal(await page.title(), 'PONTIVAX');
      assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
      assert.equal(await text(page, '[data-role=rate-in]'), `0${NB}o/s`);
      assert.equal(await text(page, '[data-role=rate-out]'), '—');
      assert.equal(await text(page, '[data-role=running]'), '0 actifs');
      await shot(page, 'empty');
      // Now listening: the table replaces the drop zone, the details panel appears.
      await emit(page, [view({ id: 5 })]);
      await page.locator('tr[data-id="5"]').waitFor();
      assert.equal(await page.locator('.details').count(), 1);
      assert.equal(await text(page, '.details-body'), 'Sélectionne un transfert pour voir les détails.');
    });
  });

  test('a failed start-up shows the program text and goes no further', async () => {
    const options = {
      ready: false,
      beforeLoad: (page) =>
        page.addInitScript(() => {
          window.__fake.replies.app_info = { err: 'erreur de fichier : secret.key' };
        }),
    };
    await scenario(options, async (page) => {
      await page.locator('.toast').waitFor();
      assert.equal(await toastText(page), 'erreur de fichier : secret.key');
      assert.equal(await page.locator('.toast').getAttribute('role'), 'alert');
      await page.evaluate(() => new Promise((ok) => setTimeout(ok, 50)));
      assert.deepEqual(await commands(page), ['app_info']);
    });
  });
});

describe('sending', () => {
  test('a drop goes preparing, then sharing with its ticket and copy button', async () => {
    await scenario(async (page) => {
      await drag(page, 'enter', ['/home/lea/Vacances']);
      assert.equal(await text(page, '.dropzone .dz-title'), "Lâche, on s'en occupe");
      assert.equal(await page.locator('.dropzone button').count(), 0);
      await shot(page, 'drag-over');
      await drag(page, 'drop', ['/home/lea/Vacances', '/home/lea/notes.txt']);
      const start = await waitForCall(page, 'send_start');
      assert.deepEqual(start.args, { paths: ['/home/lea/Vacances', '/home/lea/notes.txt'] });
      const dialog = page.locator('[data-dialog=send]');
      await dialog.waitFor();
      assert.equal(await dialog.locator('.eyebrow').innerText(), 'NOUVEL ENVOI');
      assert.equal(await dialog.getAttribute('aria-label'), 'Envoyer');

      await emit(page, [
        view({ id: 1, dir: 'out', name: '2 éléments', state: 'preparing', peer: "En attente d'un récepteur", total: 4 * 1024 * 1024, done: 1024 * 1024 }),
      ]);
      await dialog.locator('.dz-title', { hasText: 'Préparation…' }).waitFor();
      assert.equal(await dialog.locator('.dz-sub').innerText(), `0 fichier · 4,00${NB}Mo`);
      assert.match(await dialog.locator('.dz-progress-label').innerText(), /Calcul de l'empreinte\s+25 %/);
      assert.deepEqual(
        await dialog.locator('.dialog-actions button').allInnerTexts(),
        ['Arrêter le partage', 'Fermer'],
      );
      await shot(page, 'send-preparing');

      const shared = view({
        id: 1, dir: 'out', name: 'Vacances', state: 'sharing', peer: "En attente d'un récepteur", count: 3,
        total: 3 * 1024 * 1024, ticket: TICKET, hash: 'c'.repeat(64),
        files: [
          { name: 'Vacances/plage.mp4', size: 2 * 1024 * 1024, done: false },
          { name: 'Vacances/photo.jpg', size: 1024 * 1024 - 10, done: false },
          { name: 'notes.txt', size: 10, done: false },
        ],
      });
      await emit(page, [shared]);
      await dialog.locator('.ticket-field').waitFor();
      assert.equal(await dialog.getAttribute('aria-label'), `3 éléments · 3,00${NB}Mo`);
      assert.equal(await dialog.locator('.ticket-field').inputValue(), TICKET);
      assert.equal(await dialog.locator('.ticket-field').getAttribute('aria-label'), 'Billet');
      assert.equal(await dialog.locator('.file-row').count(), 3);
      assert.equal(await dialog.locator('.file-row.total').count(), 0);
      assert.equal(await dialog.locator('.file-row [data-icon=film]').count(), 1);
      assert.ok((await dialog.innerText()).includes('Actif tant que PONTIVAX reste ouvert.'));
      assert.ok((await dialog.innerText()).includes("Donne ce billet à l'autre poste"));
      const copy = dialog.locator('[data-role=copy]');
      assert.equal(await copy.innerText(), 'Copier le billet');
      await copy.click();
      await dialog.locator('[data-role=copy]', { hasText: 'Copié ✓' }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), TICKET);

      await emit(page, [{ ...shared, state: 'active', receivers: ['ab12cd34ef'], peer: '1 récepteur(s)' }]);
      await dialog.locator('.receivers').waitFor();
      assert.equal(await dialog.locator('.receivers .card-title').innerText(), 'Récepteurs connectés · 1');
      assert.equal(await dialog.locator('.receivers li').innerText(), 'ab12cd34ef');
      await shot(page, 'send-sharing');

      // The ticket field selects all of itself when focused.
      await dialog.locator('.ticket-field').focus();
      assert.equal(
        await dialog.locator('.ticket-field').evaluate((el) => [el.selectionStart, el.selectionEnd].join()),
        `0,${TICKET.length}`,
      );

      // Once shared, the actions are Stop sharing and Copy; the head button closes.
      // (The copy label may have turned back already on a slow machine: the roles tell the buttons.)
      assert.deepEqual(
        await dialog.locator('.dialog-actions button').evaluateAll((b) => b.map((x) => x.dataset.role)),
        ['stop-share', 'copy'],
      );
      assert.equal(await dialog.locator('.dialog-actions [data-role=stop-share]').innerText(), 'Arrêter le partage');
      await dialog.locator('.dialog-head button[aria-label="Fermer"]').click();
      assert.equal(await page.locator('.dialog').count(), 0);
      assert.equal(await row(page, 1).locator('.pill-label').textContent(), 'Connexion…');
      // The details show the share tab of the new send.
      assert.equal(await page.locator('.tab.chosen').getAttribute('data-tab'), 'share');
      assert.equal(await page.locator('.details .ticket-field').inputValue(), TICKET);
      await emit(page, [shared]);
      assert.equal(await row(page, 1).locator('.pill-label').textContent(), 'Partagé');
      assert.equal(await row(page, 1).locator('.row-percent').textContent(), '0 %');
      await shot(page, 'send-details');
      await page.locator('.details [data-role=stop-share]').click();
      assert.deepEqual((await waitForCall(page, 'transfer_remove')).args, { id: 1 });
    });
  });

  test('drops: the overlay over a list, nothing while the receive dialog is open, a new send from the send dialog', async () => {
    await scenario(async (page) => {
      await emit(page, [view({ id: 1, state: 'done', name: 'a.txt', total: 10, done: 10, count: 1 })]);
      await drag(page, 'over', []);
      await page.locator('[data-role=drag-overlay]').waitFor();
      assert.equal(await text(page, '[data-role=drag-overlay]'), "Lâche, on s'en occupe");
      await shot(page, 'drag-overlay');
      await drag(page, 'leave', []);
      assert.equal(await page.locator('[data-role=drag-overlay]').count(), 0);

      await page.locator('[data-role=receive]').click();
      await drag(page, 'enter', ['/x']);
      assert.equal(await page.locator('[data-role=drag-overlay]').count(), 0);
      await drag(page, 'drop', ['/x']);
      await page.evaluate(() => new Promise((ok) => setTimeout(ok, 30)));
      assert.ok(!(await commands(page)).includes('send_start'));
      assert.equal(await page.locator('[data-dialog=receive]').count(), 1);

      await page.keyboard.press('Escape');
      await page.locator('[data-role=send]').click();
      await drag(page, 'drop', ['/y']);
      assert.deepEqual((await waitForCall(page, 'send_start')).args, { paths: ['/y'] });
    });
  });

  test('pick files and pick folder use the native dialog', async () => {
    await scenario(async (page) => {
      await page.evaluate(() => window.__fake.dialogAnswers.push(['/a/1.txt', '/a/2.txt'], '/b', null));
      await page.locator('.dropzone button', { hasText: 'Choisir des fichiers' }).click();
      assert.deepEqual((await waitForCall(page, 'send_start')).args, { paths: ['/a/1.txt', '/a/2.txt'] });
      await page.keyboard.press('Escape');
      await page.locator('[data-role=send]').click();
      await page.locator('.dialog .dropzone button', { hasText: 'Choisir un dossier' }).click();
      assert.deepEqual((await waitForCall(page, 'send_start', 2)).args, { paths: ['/b'] });
      const asked = (await calls(page)).filter((c) => c.cmd === 'dialog_open').map((c) => c.args);
      assert.deepEqual(asked, [
        { multiple: true, directory: false, title: 'Choisir des fichiers' },
        { multiple: false, directory: true, title: 'Choisir un dossier' },
      ]);
    });
  });
});

describe('receiving', () => {
  test('waiting, active by relay then direct, exporting, done with the success toast', async () => {
    await scenario(async (page) => {
      await page.locator('[data-role=receive]').click();
      const dialog = page.locator('[data-dialog=receive]');
      await dialog.waitFor();
      assert.equal(await dialog.getAttribute('aria-label'), "Colle le billet de l'autre poste");
      assert.ok(await dialog.locator('.ticket-input input').evaluate((el) => el === document.activeElement));
      assert.equal(await dialog.locator('.ticket-input input').getAttribute('placeholder'), 'blob… (le billet copié sur l\'autre poste)');
      assert.equal(await text(page, '[data-role=ticket-message]'), 'Colle le billet en entier.');
      assert.equal(await dialog.locator('.field-value input').inputValue(), INFO.defaultDest);
      assert.deepEqual((await waitForCall(page, 'free_space')).args, { path: INFO.defaultDest });
      await dialog.locator('[data-role=free-space]').waitFor();
      assert.equal(await text(page, '[data-role=free-space]'), `50,0${NB}Mo libres`);

      await dialog.locator('.ticket-input input').fill('blob-pas-un-billet');
      assert.equal(await text(page, '[data-role=ticket-message]'), 'Ce billet ne ressemble à rien de connu. Copie-le en entier.');
      assert.ok(await dialog.locator('[data-role=submit]').isDisabled());
      assert.ok(await dialog.locator('[data-role=submit-small]').isDisabled());
      await dialog.locator('.ticket-input input').fill(`Salut ! Voici le billet : ${TICKET} à plus`);
      assert.equal(await text(page, '[data-role=ticket-message]'), 'Billet reconnu');
      assert.ok(await dialog.locator('[data-role=submit]').isEnabled());
      await shot(page, 'receive-dialog');
      await dialog.locator('.ticket-input input').press('Enter');
      const start = await waitForCall(page, 'receive_start');
      assert.deepEqual(start.args, { ticket: TICKET, dest: INFO.defaultDest });
      await page.locator('.dialog').waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => localStorage.getItem('pontivax-dest')), INFO.defaultDest);

      const base = { id: 1, name: 'Réception 3f9a0c21', dest: INFO.defaultDest, hash: '3f9a0c21' + 'e'.repeat(56) };
      await emit(page, [view({ ...base, state: 'waiting' })]);
      assert.equal(await pillOf(page, 1), 'CONNEXION…');
      assert.equal(await page.locator('.tab.chosen').getAttribute('data-tab'), 'info');
      assert.match(await text(page, '.details-body'), /Connexion\s+Connexion…/);
      assert.match(await text(page, '.details-body'), /Empreinte\s+blake3:3f9a0c21ee…eeeeee/);

      const flowing = { ...base, state: 'active', count: 2, total: 1536 * 1024, done: 512 * 1024, rate: 256 * 1024, avgRate: 200 * 1024, maxRate: 300 * 1024, etaSecs: 4, peer: 'Émetteur' };
      await emit(page, [view({ ...flowing, conn: 'relay', rttMs: 40 })]);
      assert.equal(await pillOf(page, 1), 'RELAIS');
      assert.match(await text(page, '.details-body'), /Connexion\s+Par relais · 40 ms/);
      assert.equal(await row(page, 1).locator('.cell-speed').innerText(), `256${NB}Ko/s`);
      assert.equal(await row(page, 1).locator('.cell-left').innerText(), `4${NB}s`);
      assert.equal(await row(page, 1).locator('.row-percent').innerText(), '33 %');
      assert.equal(await text(page, '[data-role=running]'), '1 actifs');
      await shot(page, 'receive-relay');

      await emit(page, [view({ ...flowing, conn: 'direct', rttMs: 3 })]);
      assert.equal(await pillOf(page, 1), 'DIRECT');
      assert.match(await text(page, '.details-body'), /Connexion\s+Directe · 3 ms/);

      await emit(page, [view({ ...flowing, state: 'exporting', conn: 'direct', rate: 0, etaSecs: null })]);
      assert.equal(await pillOf(page, 1), 'VÉRIFICATION…');
      assert.equal(await page.locator('.toast').count(), 0);

      await emit(page, [
        view({
          ...flowing, state: 'done', conn: 'direct', rate: 0, etaSecs: null, total: 1536, done: 1536, name: 'rapport.pdf, photo.jpg',
          files: [{ name: 'rapport.pdf', size: null, done: true }, { name: 'photo.jpg', size: null, done: true }],
          openPath: INFO.defaultDest + '/rapport.pdf', elapsedMs: 125000,
        }),
      ]);
      await page.locator('.toast').waitFor();
      assert.equal(await toastText(page), `Reçu et vérifié ✓ — 1,50${NB}Ko`);
      assert.equal(await page.locator('.toast').getAttribute('role'), 'status');
      assert.equal(await pillOf(page, 1), 'VÉRIFIÉ');
      assert.equal(await row(page, 1).locator('.cell-left').innerText(), 'Terminé');
      assert.equal(await row(page, 1).locator('.row-percent').innerText(), '100 %');
      assert.match(await text(page, '.details-body'), /Durée\s+2\u00a0min 05\u00a0s/);
      await page.locator('.tab[data-tab=files]').click();
      assert.equal(await page.locator('.details .file-row [aria-label="Vérifié"]').count(), 2);
      await page.locator('button[aria-label="Ouvrir le dossier"]').click();
      assert.deepEqual((await waitForCall(page, 'transfer_open')).args, { id: 1 });
      await shot(page, 'receive-done');
    });
  });

  test('pause and resume, by the toolbar and by the keyboard', async () => {
    await scenario(async (page) => {
      const active = view({ id: 2, state: 'active', conn: 'direct', total: 1000, done: 400, rate: 100, etaSecs: 6 });
      await emit(page, [view({ id: 1, dir: 'out', state: 'sharing', name: 'envoi', ticket: TICKET }), active]);
      await row(page, 2).click();
      const pause = page.locator('button[aria-label="Mettre en pause"]');
      const resume = page.locator('button[aria-label="Reprendre"]');
      assert.ok(await pause.isEnabled());
      assert.ok(await resume.isDisabled());
      await pause.click();
      assert.deepEqual((await waitForCall(page, 'transfer_pause')).args, { id: 2 });
      await emit(page, [view({ id: 1, dir: 'out', state: 'sharing', name: 'envoi', ticket: TICKET }), { ...active, state: 'paused', rate: 0, etaSecs: null }]);
      assert.equal(await pillOf(page, 2), 'EN PAUSE');
      assert.ok(await pause.isDisabled());
      assert.ok(await resume.isEnabled());
      assert.equal(await row(page, 2).locator('.bar').getAttribute('class'), 'bar look-paused small');
      await resume.click();
      assert.deepEqual((await waitForCall(page, 'transfer_resume')).args, { id: 2 });

      // Space on a focused row: waiting pauses, error resumes, a send does nothing.
      await emit(page, [
        view({ id: 1, dir: 'out', state: 'sharing', name: 'envoi', ticket: TICKET }),
        { ...active, state: 'waiting' },
        view({ id: 3, state: 'error', error: 'flux interrompu' }),
      ]);
      await row(page, 2).focus();
      await page.keyboard.press(' ');
      await waitForCall(page, 'transfer_pause', 2);
      await row(page, 3).focus();
      await page.keyboard.press(' ');
      assert.deepEqual((await waitForCall(page, 'transfer_resume', 2)).args, { id: 3 });
      const before = (await calls(page)).length;
      await row(page, 1).focus();
      await page.keyboard.press(' ');
      await page.keyboard.press('Enter');
      assert.equal(await row(page, 1).getAttribute('aria-selected'), 'true');
      assert.equal((await calls(page)).length, before);
      await page.keyboard.press('Delete');
      assert.deepEqual((await waitForCall(page, 'transfer_remove')).args, { id: 1 });
    });
  });

  test('a failed receive shows its error', async () => {
    await scenario(async (page) => {
      await emit(page, [view({ id: 4, state: 'active', conn: 'relay', total: 2048, done: 1024 }), view({ id: 5, state: 'waiting' })]);
      await row(page, 4).click();
      await page.locator('.tab[data-tab=info]').click();
      const error = 'espace disque insuffisant : 2,00 Go requis, 1,00 Go disponibles';
      await emit(page, [
        view({ id: 4, state: 'error', conn: 'relay', total: 2048, done: 1024, error, note: 'connexion impossible : ConnectError::Connecting' }),
        view({ id: 5, state: 'waiting' }),
      ]);
      await page.locator('.toast').waitFor();
      assert.equal(await toastText(page), error);
      assert.equal(await page.locator('.toast').getAttribute('role'), 'alert');
      assert.equal(await pillOf(page, 4), 'INTERROMPU');
      assert.equal(await row(page, 4).locator('.bar').getAttribute('class'), 'bar look-error small');
      const info = await text(page, '.details-body');
      assert.ok(info.includes(`Erreur\n${error}`) || info.includes(`Erreur\t${error}`), info);
      assert.match(info, /En attente du poste…\s+connexion impossible : ConnectError::Connecting/);
      assert.ok(await page.locator('button[aria-label="Reprendre"]').isEnabled());
      await shot(page, 'receive-error');
      await page.locator('.toast button').click();
      assert.equal(await page.locator('.toast').count(), 0);
      // A change to error without a text shows nothing.
      await emit(page, [view({ id: 4, state: 'error', error }), view({ id: 5, state: 'error', error: '' })]);
      await page.evaluate(() => new Promise((ok) => setTimeout(ok, 30)));
      assert.equal(await page.locator('.toast').count(), 0);
    });
  });

  test('a failed open shows the program text', async () => {
    await scenario(async (page) => {
      await page.evaluate(() => (window.__fake.replies.transfer_open = { err: 'Transfert introuvable.' }));
      await emit(page, [view({ id: 1, state: 'done', dest: '/d', total: 1, done: 1 })]);
      await row(page, 1).dblclick();
      await page.locator('.toast').waitFor();
      assert.equal(await toastText(page), 'Transfert introuvable.');
    });
  });
});

describe('lists', () => {
  test('250 files show 200 rows and "… +50"', async () => {
    await scenario(async (page) => {
      const many = files(250);
      const total = many.reduce((s, f) => s + f.size, 0);
      await emit(page, [view({ id: 1, dir: 'out', state: 'sharing', name: 'Vacances', count: 250, total, ticket: TICKET, files: many })]);
      await row(page, 1).click();
      const list = page.locator('.details .file-list');
      await list.waitFor();
      assert.equal(await list.locator('.file-row:not(.more):not(.total)').count(), 200);
      assert.equal(await list.locator('.file-row.more').innerText(), '… +50');
      assert.match(await list.locator('.file-row.total').innerText(), /^250 éléments\s+30,6\u00a0Mo$/);
      assert.equal(await list.locator('.file-name').first().getAttribute('title'), 'Vacances/IMG_0000.jpg');
      await page.locator('[data-role=send]').click();
      await page.locator('[data-dialog=send]').waitFor();
      await page.keyboard.press('Escape');
    });
  });

  test('filters count everything; one that admits none leaves the headings and a one-line empty state; search narrows by name', async () => {
    await scenario(async (page) => {
      await emit(page, [
        view({ id: 1, dir: 'out', state: 'sharing', name: 'Vacances' }),
        view({ id: 2, state: 'active', name: 'Réception aa' }),
        view({ id: 3, state: 'paused', name: 'Réception bb' }),
      ]);
      const counts = await page.locator('.filter').evaluateAll((els) =>
        els.map((e) => [e.dataset.filter, e.querySelector('.filter-count').textContent]),
      );
      assert.deepEqual(counts, [['all', '3'], ['active', '1'], ['out', '1'], ['in', '2'], ['done', '0'], ['error', '0']]);
      assert.deepEqual(await page.locator('tbody tr').evaluateAll((r) => r.map((x) => x.dataset.id)), ['3', '2', '1']);
      await page.locator('[data-filter=done]').click();
      assert.equal(await page.locator('tbody tr.row').count(), 0);
      assert.equal(await page.locator('[data-role=no-match]').innerText(), 'Aucun transfert ne correspond.');
      assert.equal(await page.locator('thead th').count(), 8);
      assert.equal(await page.locator('.details').count(), 1);
      await page.locator('[data-filter=all]').click();
      await page.locator('.search input').fill('RÉCEPTION');
      assert.deepEqual(await page.locator('tbody tr').evaluateAll((r) => r.map((x) => x.dataset.id)), ['3', '2']);
      assert.equal(await page.locator('[data-filter=out] .filter-count').innerText(), '1');
    });
  });
});

describe('keys, language, theme and dialogs', () => {
  test('keyboard shortcuts open the three dialogs and Escape closes them', async () => {
    await scenario(async (page) => {
      await page.keyboard.press('Control+n');
      await page.locator('[data-dialog=send]').waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.dialog').count(), 0);
      await page.keyboard.press('Control+r');
      await page.locator('[data-dialog=receive]').waitFor();
      await page.keyboard.press('Control+,');
      await page.locator('[data-dialog=settings]').waitFor();
      assert.equal(await page.locator('.dialog').count(), 1);
      await page.keyboard.press('Escape');
      await page.keyboard.press('Control+Shift+N');
      assert.equal(await page.locator('.dialog').count(), 0);
      assert.equal(page.url(), suite.baseUrl);
    });
  });

  test('the three dialogs close by their button, Escape and the backdrop', async () => {
    await scenario(async (page) => {
      const dialogs = [
        ['[data-role=send]', 'send', 'NOUVEL ENVOI', 'Envoyer'],
        ['[data-role=receive]', 'receive', 'RECEVOIR', "Colle le billet de l'autre poste"],
        ['button[aria-label="Paramètres"]', 'settings', 'PARAMÈTRES', 'Préférences'],
      ];
      for (const [opener, name, eyebrow, title] of dialogs) {
        const dialog = page.locator(`[data-dialog=${name}]`);
        await page.locator(opener).click();
        assert.equal(await dialog.locator('.eyebrow').innerText(), eyebrow);
        assert.equal(await dialog.locator('.dialog-title').innerText(), title);
        assert.equal(await dialog.getAttribute('aria-label'), title);
        assert.equal(await dialog.getAttribute('aria-modal'), 'true');
        await dialog.locator('.dialog-head button[aria-label="Fermer"]').click();
        assert.equal(await dialog.count(), 0, `${name}: close button`);
        await page.locator(opener).click();
        await page.keyboard.press('Escape');
        assert.equal(await dialog.count(), 0, `${name}: Escape`);
        await page.locator(opener).click();
        await dialog.click({ position: { x: 5, y: 5 } });
        assert.equal(await dialog.count(), 1, `${name}: a press inside stays`);
        await page.mouse.click(12, 660);
        assert.equal(await dialog.count(), 0, `${name}: backdrop`);
      }
      await page.locator('[data-role=receive]').click();
      await page.locator('[data-role=cancel]').click();
      assert.equal(await page.locator('.dialog').count(), 0);
    });
  });

  test('settings: host, version, diagnostics without tickets', async () => {
    await scenario(async (page) => {
      const outHash = 'd'.repeat(64);
      await emit(page, [
        view({ id: 1, dir: 'out', state: 'sharing', name: 'Vacances', ticket: TICKET, hash: outHash }),
        view({ id: 2, state: 'active', hash: 'e'.repeat(64) }),
      ]);
      await page.locator('button[aria-label="Paramètres"]').click();
      const dialog = page.locator('[data-dialog=settings]');
      assert.equal(await dialog.locator('[data-role=host]').inputValue(), 'atelier-7 · ab12c3d4…');
      assert.equal(await dialog.locator('.version').innerText(), 'PONTIVAX 0.1.0');
      assert.deepEqual(await dialog.locator('.segment[aria-pressed=true]').allInnerTexts(), ['Sombre', 'Français (CA)']);
      await shot(page, 'settings');
      await dialog.locator('[data-role=copy-diag]').click();
      await page.locator('.toast').waitFor();
      assert.equal(await toastText(page), 'Diagnostic copié ✓');
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.ok(!copied.includes(TICKET));
      assert.ok(!copied.includes(outHash));
      const diag = JSON.parse(copied);
      assert.deepEqual(diag.app, INFO);
      assert.deepEqual(diag.transfers.map((t) => [t.ticket, t.hash]), [['(billet)', '(billet)'], [null, 'e'.repeat(64)]]);
      assert.equal(diag.ua, await page.evaluate(() => navigator.userAgent));
      assert.ok(copied.startsWith('{\n  "app": {\n    "nodeId"'));
    });
  });

  test('switching to English changes every label while program texts stay French', async () => {
    await scenario(async (page) => {
      await emit(page, [view({ id: 1, state: 'error', error: 'transfert annulé', peer: 'Émetteur', total: 10, done: 5, count: 2 })]);
      await row(page, 1).click();
      await page.locator('button[aria-label="Paramètres"]').click();
      await page.locator('.segment', { hasText: 'English' }).click();
      assert.equal(await page.locator('html').getAttribute('lang'), 'en');
      assert.equal(await page.evaluate(() => localStorage.getItem('pontivax-lang')), 'en');
      const dialog = page.locator('[data-dialog=settings]');
      assert.equal(await dialog.locator('.dialog-title').innerText(), 'Preferences');
      assert.equal(await dialog.locator('[data-role=copy-diag]').innerText(), 'Copy diagnostics');
      await page.keyboard.press('Escape');
      assert.equal(await text(page, '[data-role=send]'), 'Send');
      assert.equal(await text(page, '[data-role=receive]'), 'Receive');
      assert.equal(await text(page, '.section-title'), 'TRANSFERS');
      assert.deepEqual(await page.locator('.filter-label').allInnerTexts(), ['All', 'Active', 'Sent', 'Received', 'Completed', 'Errors']);
      assert.deepEqual(await page.locator('thead th').allInnerTexts(), ['', 'NAME', 'SIZE', 'PROGRESS', 'SPEED', 'LEFT', 'PEER', 'STATUS']);
      assert.equal(await pillOf(page, 1), 'INTERRUPTED');
      assert.equal(await row(page, 1).locator('.name-sub').innerText(), '2 files');
      assert.equal(await row(page, 1).locator('.cell-peer').innerText(), 'Émetteur');
      assert.equal(await page.locator('.search input').getAttribute('placeholder'), 'Search');
      await page.locator('.tab[data-tab=info]').click();
      assert.match(await text(page, '.details-body'), /Error\s+transfert annulé/);
      assert.match(await text(page, '.statusbar'), /1 active|0 active/);
      assert.ok((await text(page, '.statusbar')).includes('Relays: ruvo public'));
      assert.ok((await text(page, '.drop-hint')).includes('Drop files anywhere in the window to send them'));
      await shot(page, 'english');
      await page.reload();
      await ready(page);
      assert.equal(await text(page, '[data-role=send]'), 'Send');
      assert.equal(await page.locator('html').getAttribute('lang'), 'en');
    });
  });

  test('themes: light is stored; system follows the preference; the switch stores the opposite', async () => {
    await scenario(async (page, run) => {
      await emit(page, [
        view({ id: 1, state: 'active', conn: 'relay', total: 1000, done: 600, rate: 50, etaSecs: 8, name: 'Réception 11aa22bb' }),
        view({ id: 2, dir: 'out', state: 'sharing', name: 'Vacances', count: 3, total: 5000, ticket: TICKET }),
        view({ id: 3, state: 'done', total: 1536, done: 1536, name: 'rapport.pdf', count: 1 }),
      ]);
      assert.equal(await page.locator('button[aria-label="Passer au thème clair"] [data-icon=sun]').count(), 1);
      await page.locator('button[aria-label="Paramètres"]').click();
      await page.locator('.segment[data-value=light]').click();
      assert.equal(await page.locator('html').getAttribute('data-theme'), 'light');
      assert.equal(await page.evaluate(() => localStorage.getItem('pontivax-theme-pref')), 'light');
      await shot(page, 'settings-light');
      await page.locator('.segment[data-value=system]').click();
      assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
      // The switch follows the preference at once.
      await page.locator('button[aria-label="Passer au thème sombre"] [data-icon=moon]').waitFor();
      await page.keyboard.press('Escape');
      await row(page, 1).click();
      await shot(page, 'light');
      await page.locator('button[aria-label="Passer au thème sombre"]').click();
      assert.equal(await page.evaluate(() => localStorage.getItem('pontivax-theme-pref')), 'dark');
      assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
      await page.emulateMedia({ colorScheme: 'dark' });
      assert.equal(run.problems.length, 0);
    });
  });
});

describe('untrusted text', () => {
  test('names, notes and errors from the other side are shown as text', async () => {
    await scenario(async (page, run) => {
      const evil = '<img src=x onerror=alert(1)>';
      const evil2 = '<script>alert(2)</script><b>gras</b>';
      await emit(page, [
        view({ id: 1, state: 'active', name: evil, peer: evil2, note: evil, total: 10, done: 1, conn: 'direct' }),
      ]);
      await row(page, 1).click();
      await emit(page, [
        view({
          id: 1, state: 'error', name: evil, peer: evil2, note: evil, error: evil2, total: 10, done: 1,
          files: [{ name: evil, size: 1, done: true }], openPath: '/d/' + evil,
        }),
      ]);
      await page.locator('.toast').waitFor();
      assert.equal(await row(page, 1).locator('.name-main').textContent(), evil);
      assert.equal(await row(page, 1).locator('.cell-peer').textContent(), evil2);
      assert.equal(await page.locator('.details-name').textContent(), evil);
      assert.equal(await toastText(page), evil2);
      assert.equal(await page.locator('.details .file-name').textContent(), evil);
      await page.locator('.tab[data-tab=info]').click();
      assert.ok((await text(page, '.details-body')).includes(evil));
      assert.equal(await page.locator('#app img, #app script, #app b').count(), 0);
      await shot(page, 'untrusted-text');
      await page.evaluate(() => new Promise((ok) => setTimeout(ok, 50)));
      assert.deepEqual(run.alerts, []);
    });
  });

  test('links open only through the opener, for web, mail and phone addresses', async () => {
    await scenario(async (page) => {
      await page.evaluate(() => {
        for (const [id, href, target] of [
          ['web', 'https://example.invalid/aide', '_blank'],
          ['plain', 'https://example.invalid/page', ''],
          ['script', 'javascript:alert(3)', '_blank'],
          ['file', 'file:///etc/passwd', '_blank'],
        ]) {
          const a = document.createElement('a');
          a.id = id;
          a.href = href;
          if (target) a.target = target;
          a.textContent = id;
          document.body.appendChild(a);
        }
      });
      for (const id of ['web', 'plain', 'script', 'file']) await page.locator(`#${id}`).click();
      await page.locator('#plain').click({ modifiers: ['Control'] });
      await page.evaluate(() => new Promise((ok) => setTimeout(ok, 50)));
      const opened = (await calls(page)).filter((c) => c.cmd === 'opener_open_url').map((c) => c.args.url);
      assert.deepEqual(opened, ['https://example.invalid/aide', 'https://example.invalid/page']);
      assert.equal(page.url(), suite.baseUrl);
      assert.equal(page.context().pages().length, 1);
    });
  });
});

describe('timers', () => {
  test('the copy label lasts 1.6 s and the toast 6 s', async () => {
    // The system clipboard answers in real time; here it must answer at once so
    // that each copy's timer starts on the fake clock when the click lands.
    const options = {
      beforeLoad: async (page) => {
        await page.clock.install();
        await page.addInitScript(() => {
          navigator.clipboard.writeText = async () => {};
        });
      },
    };
    await scenario(options, async (page) => {
      // An installed clock still flows with real time; paused, only runFor moves it,
      // so a slow machine cannot eat into the timers under test.
      await page.clock.pauseAt(Date.now() + 1000);
      await emit(page, [view({ id: 1, dir: 'out', state: 'sharing', name: 'x', ticket: TICKET })]);
      await row(page, 1).click();
      await page.locator('.tab[data-tab=share]').click();
      const copy = page.locator('.details [data-role=copy]');
      await copy.click();
      await page.locator('.details [data-role=copy]', { hasText: 'Copié ✓' }).waitFor();
      await page.clock.runFor(1000);
      await copy.click();
      // The first copy's timer has run out, the second's has not.
      await page.clock.runFor(700);
      assert.equal(await copy.innerText(), 'Copié ✓');
      await page.clock.runFor(1200);
      assert.equal(await copy.innerText(), 'Copier le billet');

      await emit(page, [view({ id: 1, dir: 'out', state: 'error', name: 'x', error: 'erreur de fichier : x' })]);
      await page.locator('.toast').waitFor();
      await page.clock.runFor(5900);
      assert.equal(await page.locator('.toast').count(), 1);
      await page.clock.runFor(200);
      assert.equal(await page.locator('.toast').count(), 0);
    });
  });
});
