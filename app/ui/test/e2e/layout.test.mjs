// Layout, contrast and keyboard scenarios of the window at its minimum size and
// at 200 % zoom, in both languages and themes.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserForSuite, openPage, screenshotPath, view } from './harness.mjs';

const TICKET = 'blob' + 'abcdefghijklmnopqrstuvwxyz234567'.repeat(3);
const MIN = { width: 900, height: 560 };
// A 1100 × 680 window at 200 %: half as many CSS pixels, each drawn twice.
const ZOOM = { viewport: { width: 550, height: 340 }, deviceScaleFactor: 2 };
const GIB = 1024 * 1024 * 1024;

const suite = browserForSuite();

async function scenario(options, body) {
  const run = await openPage(suite.browser, suite.baseUrl, options);
  try {
    await run.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'list_transfers'));
    await run.page.evaluate(() => document.fonts.ready);
    await body(run.page);
    assert.deepEqual(run.problems, [], 'page errors');
  } finally {
    await run.context.close();
  }
}

const emit = (page, list) => page.evaluate((l) => window.__pontivaxEmit('transfers', l), list);
const settings = (lang, theme) => ({ 'pontivax-lang': lang, 'pontivax-theme-pref': theme });

// One transfer in every state, each with the widest texts its cells can show.
function everyState() {
  const states = ['preparing', 'sharing', 'waiting', 'exporting', 'paused', 'done', 'error', 'active', 'active'];
  return states.map((state, i) =>
    view({
      id: i + 1,
      dir: i % 2 ? 'out' : 'in',
      state,
      conn: state === 'active' ? (i === 7 ? 'relay' : 'direct') : null,
      name: `Un dossier au nom vraiment très long pour la colonne ${i}`,
      count: 1234,
      total: 1023 * GIB,
      done: 511 * GIB,
      rate: 1023 * 1024 * 1024,
      etaSecs: 3599,
      peer: 'poste-de-lea-au-bureau-du-fond',
      error: state === 'error' ? 'erreur réseau : délai dépassé' : null,
    }),
  );
}

// Geometry of the table: each column's box and what its cells need.
function tableGeometry() {
  const heads = [...document.querySelectorAll('.transfers thead th')].map((th) => th.getBoundingClientRect().width);
  const rows = [...document.querySelectorAll('.transfers tbody tr.row')].map((tr) =>
    [...tr.children].map((td) => {
      const style = getComputedStyle(td);
      const inner = td.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const pill = td.querySelector('.pill');
      const content = pill ? pill.getBoundingClientRect().width : td.scrollWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { cls: td.className, inner, content, width: td.getBoundingClientRect().width };
    }),
  );
  return { heads, rows };
}

// Scrolls each part of the window into view and says whether it then shows whole.
function reachable(selectors) {
  return selectors.map((sel) => {
    const el = document.querySelector(sel);
    if (!el) return [sel, 'missing'];
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = el.getBoundingClientRect();
    const whole = r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
    return [sel, whole ? 'ok' : `clipped ${JSON.stringify([r.left, r.top, r.right, r.bottom])} in ${innerWidth}x${innerHeight}`];
  });
}

for (const [label, size] of [
  ['at the minimum size', { viewport: MIN }],
  ['at 200 % zoom', ZOOM],
]) {
  describe(`the table ${label}`, () => {
    for (const lang of ['fr', 'en']) {
      test(`keeps every column readable (${lang})`, async () => {
        await scenario({ ...size, storage: settings(lang, 'dark') }, async (page) => {
          await emit(page, everyState());
          await page.locator('tr.row').first().waitFor();
          const { heads, rows } = await page.evaluate(tableGeometry);
          assert.equal(heads.length, 8);
          // The name column keeps room for a readable start of the name.
          assert.ok(heads[1] >= 110, `name column ${heads[1]} px`);
          assert.ok(heads[6] >= 70, `peer column ${heads[6]} px`);
          for (const row of rows) {
            for (const cell of row) {
              // Names and peers shrink with an ellipsis; everything else fits whole.
              if (/cell-(name|peer)/.test(cell.cls)) continue;
              assert.ok(cell.content <= cell.inner + 0.5, `${cell.cls}: needs ${cell.content} px, has ${cell.inner}`);
            }
          }
          const name = page.locator('tr.row .name-main').first();
          assert.equal(await name.getAttribute('title'), everyState().at(-1).name);
          assert.equal(await name.evaluate((e) => getComputedStyle(e).textOverflow), 'ellipsis');
          const parts = await page.evaluate(reachable, ['.sidebar .host-box', '.sidebar .filter[data-filter=error]', '.statusbar .status-item:first-child', '.statusbar .status-item:last-child', '.toolbar > .icon-btn:last-child', '.details .tab:last-child']);
          for (const [sel, state] of parts) assert.equal(state, 'ok', sel);
          await page.screenshot({ path: screenshotPath(`layout-${label.includes('zoom') ? 'zoom' : 'min'}-${lang}`) });
        });
      });
    }

    test('the settings dialog can be reached whole, scrolling its body', async () => {
      await scenario({ ...size }, async (page) => {
        await page.locator('.toolbar .icon-btn').last().click();
        const dialog = page.locator('[data-dialog=settings]');
        await dialog.waitFor();
        const box = await dialog.boundingBox();
        const vp = page.viewportSize();
        assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= vp.width && box.y + box.height <= vp.height, JSON.stringify(box));
        const close = dialog.locator('.dialog-actions [data-role=close]');
        await close.scrollIntoViewIfNeeded();
        assert.ok(await close.isVisible());
      });
    });
  });
}

describe('scrolling instead of clipping', () => {
  test('at 800 × 600 focusing a row scrolls the page, and the page scrolls back', async () => {
    await scenario({ viewport: { width: 800, height: 600 } }, async (page) => {
      await emit(page, everyState());
      await page.locator('tr.row').first().waitFor();
      await page.locator('tr.row').first().focus();
      await page.mouse.move(400, 300);
      // The page is wider than the window: it scrolls both ways under the wheel.
      await page.mouse.wheel(2000, 0);
      await page.waitForFunction(() => scrollX > 0);
      await page.mouse.wheel(-2000, -2000);
      await page.waitForFunction(() => scrollX === 0 && scrollY === 0);
      const sidebar = await page.locator('.sidebar').boundingBox();
      assert.equal(sidebar.x, 0);
    });
  });
});

// WCAG 1.4.11: shapes that carry meaning stand out 3:1 from what they sit on.
function contrasts() {
  const rgb = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    const [r, g, b, a = 1] = m[1].split(',').map(Number);
    return { r, g, b, a };
  };
  const lum = ({ r, g, b }) => {
    const f = (v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [lum(x), lum(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  // The first opaque background up the tree.
  const background = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const c = rgb(getComputedStyle(e).backgroundColor);
      if (c.a > 0) return c;
    }
    return { r: 255, g: 255, b: 255 };
  };
  return [...document.querySelectorAll('tr.row')].map((tr) => {
    const cell = tr.querySelector('.cell-progress');
    const rowBg = background(cell);
    // A shape's edge: its border when it has one, else its fill.
    const edge = (el) => {
      const style = getComputedStyle(el);
      return rgb(parseFloat(style.borderTopWidth) > 0 ? style.borderTopColor : style.backgroundColor);
    };
    const track = edge(tr.querySelector('.bar'));
    const pill = tr.querySelector('.pill');
    const pillEdge = edge(pill);
    return { id: tr.dataset.id, pill: pill.className, track: ratio(track, rowBg), pillEdge: ratio(pillEdge, rowBg) };
  });
}

describe('contrast of the progress track and the pills', () => {
  for (const theme of ['dark', 'light']) {
    test(`stays at 3:1 against the row in every state (${theme})`, async () => {
      await scenario({ viewport: MIN, storage: settings('fr', theme) }, async (page) => {
        await emit(page, everyState());
        await page.locator('tr.row').first().waitFor();
        const check = async (what) => {
          for (const c of await page.evaluate(contrasts)) {
            assert.ok(c.track >= 3, `${what}, row ${c.id}: track ${c.track.toFixed(2)}:1`);
            assert.ok(c.pillEdge >= 3, `${what}, row ${c.id} ${c.pill}: pill ${c.pillEdge.toFixed(2)}:1`);
          }
        };
        await page.mouse.move(0, 0);
        await check('plain');
        await page.locator('tr.row[data-id="3"]').click(); // selected and hovered
        await check('selected and hovered');
        await page.mouse.move(0, 0);
        await check('selected');
        await page.locator('tr.row[data-id="5"]').hover();
        await check('hovered');
        await page.screenshot({ path: screenshotPath(`contrast-${theme}`) });
      });
    });
  }
});

describe('the toast', () => {
  test('hides no content: not the details panel, the table, nor the open dialog', async () => {
    await scenario({ viewport: MIN }, async (page) => {
      const failed = view({ id: 1, state: 'error', name: 'Réception 1', error: 'erreur réseau : délai dépassé', total: 1024 });
      await emit(page, [view({ id: 1, state: 'active', name: 'Réception 1', conn: 'direct', total: 1024, done: 10 })]);
      await page.locator('tr.row').first().click();
      await page.locator('.tab[data-tab=info]').click();
      await emit(page, [failed]);
      await page.locator('.toast').waitFor();
      const boxes = await page.evaluate(() =>
        Object.fromEntries(
          ['.toast', '.details', '.table-wrap', '.statusbar', '.kv-row:last-child dd'].map((s) => {
            const r = document.querySelector(s).getBoundingClientRect();
            return [s, [r.left, r.top, r.right, r.bottom]];
          }),
        ),
      );
      const overlap = (a, b) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
      for (const other of ['.details', '.table-wrap', '.statusbar', '.kv-row:last-child dd']) {
        assert.ok(!overlap(boxes['.toast'], boxes[other]), `toast over ${other}`);
      }
      assert.equal(await page.locator('.kv-row:last-child dd').innerText(), 'erreur réseau : délai dépassé');
      await page.screenshot({ path: screenshotPath('toast-details') });

      // With a dialog open, the toast stands inside it, between the body and the actions.
      await page.evaluate(() => {
        window.__fake.replies.receive_start = { err: 'billet invalide : x' };
      });
      await page.locator('[data-role=receive]').click();
      await page.locator('[data-dialog=receive] input[data-autofocus]').fill(TICKET);
      await page.locator('[data-dialog=receive] [data-role=submit]').click();
      await page.locator('.dialog .toast').waitFor();
      const inDialog = await page.evaluate(() => {
        const r = (s) => document.querySelector(s).getBoundingClientRect();
        const t = r('.dialog .toast');
        return { t: [t.top, t.bottom], body: r('.dialog-body').bottom, actions: r('.dialog-actions').top };
      });
      assert.ok(inDialog.t[0] >= inDialog.body - 0.5 && inDialog.t[1] <= inDialog.actions + 0.5, JSON.stringify(inDialog));
      assert.equal(await page.locator('.toast').count(), 1);
    });
  });
});

describe('keyboard', () => {
  test('a dialog takes the focus, keeps it on Tab and Shift+Tab, and gives it back on Escape', async () => {
    await scenario({ viewport: MIN }, async (page) => {
      const opener = page.locator('[data-role=receive]');
      await opener.focus();
      await page.keyboard.press('Enter');
      const dialog = page.locator('[data-dialog=receive]');
      await dialog.waitFor();
      assert.ok(await page.evaluate(() => document.activeElement.hasAttribute('data-autofocus')));
      const inside = () => page.evaluate(() => !!document.activeElement.closest('.dialog'));
      for (let i = 0; i < 8; i += 1) {
        await page.keyboard.press('Tab');
        assert.ok(await inside(), `Tab ${i + 1} left the dialog`);
      }
      for (let i = 0; i < 8; i += 1) {
        await page.keyboard.press('Shift+Tab');
        assert.ok(await inside(), `Shift+Tab ${i + 1} left the dialog`);
      }
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement.dataset.role), 'receive');

      // A dialog opened by shortcut from a row gives the focus back to that row.
      await emit(page, [view({ id: 1, name: 'a' }), view({ id: 2, name: 'b' })]);
      await page.locator('tr.row[data-id="2"]').focus();
      await page.keyboard.press('Control+,');
      await page.locator('[data-dialog=settings]').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.dataset.role), 'host');
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.id), '2');
    });
  });

  test('the table is one Tab stop; arrows move the selection; Delete and the toolbar act on the focused row', async () => {
    await scenario({ viewport: MIN }, async (page) => {
      await emit(page, [view({ id: 1, name: 'a' }), view({ id: 2, name: 'b' }), view({ id: 3, name: 'c' })]);
      await page.locator('tr.row').first().waitFor();
      const tabbable = () => page.locator('tr.row[tabindex="0"]').evaluateAll((r) => r.map((x) => x.dataset.id));
      assert.deepEqual(await tabbable(), ['3']);
      await page.locator('.search input').focus();
      // From the search field, Tab reaches the table's one stop and leaves it on the next Tab.
      const stops = [];
      for (let i = 0; i < 12; i += 1) {
        await page.keyboard.press('Tab');
        stops.push(await page.evaluate(() => document.activeElement.dataset.id ?? null));
      }
      assert.equal(stops.filter((x) => x != null).length, 1, JSON.stringify(stops));

      await page.locator('tr.row[data-id="3"]').focus();
      const focusedAndSelected = () =>
        page.evaluate(() => [document.activeElement.dataset.id, document.querySelector('tr.row.selected')?.dataset.id]);
      assert.deepEqual(await focusedAndSelected(), ['3', '3']);
      await page.keyboard.press('ArrowDown');
      assert.deepEqual(await focusedAndSelected(), ['2', '2']);
      await page.keyboard.press('End');
      assert.deepEqual(await focusedAndSelected(), ['1', '1']);
      await page.keyboard.press('ArrowUp');
      assert.deepEqual(await focusedAndSelected(), ['2', '2']);
      assert.deepEqual(await tabbable(), ['2']);
      await page.keyboard.press('Delete');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'transfer_remove'));
      await page.locator('.toolbar .icon-btn[aria-label="Retirer de la liste"]').click();
      const removed = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'transfer_remove').map((c) => c.args.id));
      assert.deepEqual(removed, [2, 2]);
    });
  });
});

describe('filters and the details panel', () => {
  test('a selected transfer that the filter hides leaves the details panel', async () => {
    await scenario({ viewport: MIN }, async (page) => {
      await emit(page, [view({ id: 1, state: 'done', name: 'fini' }), view({ id: 2, state: 'error', name: 'raté', error: 'x' })]);
      await page.locator('tr.row[data-id="1"]').click();
      assert.equal(await page.locator('.details-name').innerText(), 'fini');
      await page.locator('[data-filter=error]').click();
      assert.equal(await page.locator('.details-name').innerText(), '');
      assert.equal(await page.locator('.details-body').innerText(), 'Sélectionne un transfert pour voir les détails.');
      assert.ok(await page.locator('.toolbar .icon-btn[aria-label="Retirer de la liste"]').isDisabled());
      await page.locator('[data-filter=all]').click();
      assert.equal(await page.locator('.details-name').innerText(), 'fini');
    });
  });
});

describe('screens at the minimum size', () => {
  for (const lang of ['fr', 'en']) {
    for (const theme of ['dark', 'light']) {
      test(`screenshots (${lang}, ${theme})`, async () => {
        await scenario({ viewport: MIN, storage: settings(lang, theme) }, async (page) => {
          const name = (what) => screenshotPath(`min-${lang}-${theme}-${what}`);
          await page.screenshot({ path: name('drop-zone') });
          const list = everyState();
          list[1] = { ...list[1], ticket: TICKET, files: [{ name: 'a.mp4', size: 10, done: true }] };
          await emit(page, list);
          await page.locator('tr.row[data-id="2"]').click();
          for (const tab of ['files', 'info', 'share']) {
            await page.locator(`.tab[data-tab=${tab}]`).click();
            await page.screenshot({ path: name(`details-${tab}`) });
          }
          for (const [button, dialog] of [
            ['[data-role=send]', 'send'],
            ['[data-role=receive]', 'receive'],
            ['.toolbar .icon-btn >> nth=-1', 'settings'],
          ]) {
            await page.locator(button).click();
            await page.locator(`[data-dialog=${dialog}]`).waitFor();
            await page.screenshot({ path: name(`dialog-${dialog}`) });
            await page.keyboard.press('Escape');
          }
        });
      });
    }
  }
});
