// The drawing limits in the real window cost a page its picture, never its
// text: a burst of hundreds of files into the watched folder (whose drawings
// wait their turn for the one PDF worker) all end with their names, and pages
// past the operation or time limit are extracted like any other file.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { openApp } from './harness.mjs';
import { orderWithDrawing, pathLines } from './flood-fixtures.mjs';
import { LETTER, letterOrderLines, textPdf, writeFolder } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';

let app;
let dir;

const { until, recordToasts, toasts, waitForToast, clickButton, load } = pageHelpers(() => app, { timeoutMs: 60000 });

// ---- files ---------------------------------------------------------------------------------

const orderPdf = (order, customer) => textPdf(LETTER, letterOrderLines(order, customer));

/** `count` long lines with a fine dash pattern: few operations, slow to draw. */
function dashedLines(count) {
  const parts = ['0.3 w [0.6 0.4] 0 d'];
  for (let i = 0; i < count; i++) {
    const y = 20 + (i % 360);
    parts.push(`20 ${y} m 592 ${y + ((i * 13) % 40)} l S`);
  }
  return parts.join('\n');
}

// ---- page helpers --------------------------------------------------------------------------

/** The cards: name, whether a picture is shown, proposed file name. */
const cards = () =>
  app.execute(() =>
    [...document.querySelectorAll('.card')].map((card) => ({
      name: card.querySelector('.orig-name')?.textContent?.trim(),
      picture: !!card.querySelector('.preview-wrap canvas'),
      suggested: card.querySelector('.fname-input')?.value,
    })),
  );

async function clear() {
  if ((await cards()).length > 0) await clickButton('🗑 Clear');
  await until(() => document.querySelectorAll('.card').length === 0);
}

/** Marks every card once an extraction of it has begun (its busy overlay appeared). */
const markExtractions = () =>
  app.execute(() => {
    window.__extractionBegun = new Set();
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.nodeType === 1 && node.classList.contains('card-overlay')) {
            window.__extractionBegun.add(node.closest('.card')?.dataset.recordId);
          }
        }
      }
    }).observe(document.body, { subtree: true, childList: true });
  });

/**
 * How the cards stand: listed, named, with a picture, and finished (named, or
 * whose extraction began and has ended).
 */
const standing = () =>
  app.execute(() => {
    const all = [...document.querySelectorAll('.card')];
    const named = (card) => !!card.querySelector('.fname-input')?.value;
    const finished = all.filter(
      (card) => named(card) || (window.__extractionBegun.has(card.dataset.recordId) && !card.querySelector('.card-overlay')),
    );
    return {
      listed: all.length,
      named: all.filter(named).length,
      pictures: all.filter((card) => card.querySelector('.preview-wrap canvas')).length,
      finished: finished.length,
    };
  });

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-limits-'));
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
  await markExtractions();
});

beforeEach(async () => {
  if (!app) return;
  await clear();
  await app.execute(() => {
    window.__toasts = [];
  });
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('500 orders dropped into the watched folder at once all end with their pictures and names', async () => {
  const count = 500;
  const orders = Array.from({ length: count }, (_, i) => `PO-${10000 + i}`);
  const staged = writeFolder(
    path.join(dir, 'staged'),
    Object.fromEntries(orders.map((order) => [`${order}.pdf`, orderPdf(order, 'HARBOUR SUPPLIES LTD')])),
  );
  const watched = path.join(dir, 'watched');
  fs.mkdirSync(watched);
  const started = await app.executeAsync((folder) => window.__VELCOR_IPC__.invoke('watch_start', { folder }), watched);
  assert.equal(started?.ok, true, JSON.stringify(started));
  try {
    const began = Date.now();
    // As a scanner empties its queue: every file arrives within a few milliseconds.
    for (const file of staged) fs.renameSync(file, path.join(watched, path.basename(file)));
    await until(
      (n) => {
        const all = [...document.querySelectorAll('.card')];
        const done = all.filter(
          (card) =>
            card.querySelector('.fname-input')?.value ||
            (window.__extractionBegun.has(card.dataset.recordId) && !card.querySelector('.card-overlay')),
        );
        return all.length === n && done.length === n;
      },
      count,
      // A quiet machine needs about a minute.
      20 * 60_000,
      `${count} files handled`,
    ).catch(async (error) => {
      throw new Error(`${error.message}; cards: ${JSON.stringify(await standing())}`);
    });
    const seconds = (Date.now() - began) / 1000;
    const shown = await cards();
    const unnamed = shown.filter((c) => !c.suggested);
    console.log(
      `${count} files: ${seconds.toFixed(1)} s; ${unnamed.length} without a name, ${shown.filter((c) => !c.picture).length} without a picture`,
    );
    assert.deepEqual(
      shown.filter((c) => c.suggested !== `${c.name.replace(/\.pdf$/, '')}_HARBOUR-SUPPLIES-LTD.pdf`),
      [],
    );
    assert.deepEqual(shown.filter((c) => !c.picture), []);
    assert.deepEqual((await toasts()).filter((t) => t.includes('❌')), []);
  } finally {
    await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
  }
});

test('a drawing of 1.2 M lines and a slow dashed page beside a normal order: no pictures for the two, all three named', async () => {
  const [normal, drawing, dashed] = writeFolder(path.join(dir, 'heavy'), {
    'normal.pdf': orderPdf('PO-4521', 'NORTH AGENCIES LTD'),
    'drawing.pdf': orderWithDrawing('PO-55123', 'ACME TRADING LTD', pathLines(1_200_000)),
    'dashed.pdf': orderWithDrawing('PO-66210', 'DELTA FREIGHT LTD', dashedLines(20_000)),
  });
  for (const file of [normal, drawing, dashed]) assert.ok(fs.statSync(file).size < 8 << 20, `${file} is small`);
  await load([normal, drawing]);
  // However fast this machine draws, the dashed page passes a time limit of 1 ms.
  await app.execute(() => window.__velcorFlows.setDrawingLimits({ timeMs: 1 }));
  try {
    await load([dashed]);
  } finally {
    await app.execute(() => window.__velcorFlows.setDrawingLimits(null));
  }
  const expected = [
    { name: 'normal.pdf', picture: true, suggested: 'PO-4521_NORTH-AGENCIES-LTD.pdf' },
    { name: 'drawing.pdf', picture: false, suggested: 'PO-55123_ACME-TRADING-LTD.pdf' },
    { name: 'dashed.pdf', picture: false, suggested: 'PO-66210_DELTA-FREIGHT-LTD.pdf' },
  ];
  assert.deepEqual(await cards(), expected.map((card) => ({ ...card, suggested: '' })));

  await clickButton('🔍 Extract All');
  await waitForToast('✅ Extracted 3 file(s)', 180_000);
  assert.deepEqual(await cards(), expected);

  // Extracted again, one by one: the same names.
  for (const { name } of expected) {
    await app.execute(() => {
      window.__toasts = [];
    });
    const began = Date.now();
    await clickButton('🔍 Extract', { card: name });
    await waitForToast(`✅ Extracted from ${name}`, 120_000);
    console.log(`second Extract of ${name}: ${Date.now() - began} ms`);
  }
  assert.deepEqual(await cards(), expected);
  assert.deepEqual((await toasts()).filter((t) => t.includes('❌')), []);
});
