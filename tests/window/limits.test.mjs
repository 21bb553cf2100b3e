// The drawing limits in the real window cost a page its picture, never its
// text: a burst of hundreds of files into the watched folder (whose drawings
// wait their turn for the one PDF worker) all end with their names, and pages
// past the operation or time limit are extracted like any other file.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, beforeEach, test } from 'node:test';
import { descendants, openApp, sleep } from './harness.mjs';
import { LETTER, letterOrderLines, stream, textPdf, writeFolder, writePdf } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';

let app;
let dir;

const { until, recordToasts, toasts, waitForToast, clickButton, load } = pageHelpers(() => app, { timeoutMs: 60000 });

// ---- files ---------------------------------------------------------------------------------

const orderPdf = (order, customer) => textPdf(LETTER, letterOrderLines(order, customer));

const pdfString = (text) => '(' + text.replace(/[\\()]/g, (c) => '\\' + c) + ')';

/**
 * A Letter order whose text layer (the order's lines on the top half) is
 * followed by `drawing`, a content stream of its own, compressed.
 */
function orderWithDrawing(order, customer, drawing) {
  const text = letterOrderLines(order, customer)
    .map(({ x, y, size, text: line }) => `BT /F1 ${size} Tf ${x} ${y} Td ${pdfString(line)} Tj ET`)
    .join('\n');
  return writePdf([
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${LETTER.width} ${LETTER.height}] /Resources << /Font << /F1 6 0 R >> >> /Contents [4 0 R 5 0 R] >>`,
    stream('', text),
    stream('/Filter /FlateDecode', zlib.deflateSync(Buffer.from(drawing, 'latin1'))),
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
  ]);
}

/** A technical drawing: `count` short stroked lines on the lower half, each its own path. */
function pathLines(count) {
  const parts = ['0.2 w'];
  for (let i = 0; i < count; i++) {
    const x = 36 + (i % 540);
    const y = 36 + ((i * 7) % 300);
    parts.push(`${x} ${y} m ${x + 3} ${y + 2} l S`);
  }
  return parts.join('\n');
}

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

/** Resident memory of the app's web process (WebKit's helper that runs the page), in MB. */
function webProcessMb() {
  for (const pid of descendants(app.pid)) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) / 1024;
    } catch {}
  }
  return 0;
}

/**
 * Samples, until `stop()`, the web process's memory and how long the page
 * takes to answer a script; yields the peak and the longest answer.
 */
function watchPage() {
  let running = true;
  const figures = { peakMb: 0, longestAnswerMs: 0 };
  const memory = (async () => {
    while (running) {
      figures.peakMb = Math.max(figures.peakMb, webProcessMb());
      await sleep(200);
    }
  })();
  const answers = (async () => {
    while (running) {
      const began = Date.now();
      await app.execute(() => 1);
      figures.longestAnswerMs = Math.max(figures.longestAnswerMs, Date.now() - began);
      await sleep(250);
    }
  })();
  return {
    async stop() {
      running = false;
      await Promise.all([memory, answers]);
      return figures;
    },
  };
}

test('twenty drawings of 1.2 M lines listed together and extracted: the web process stays under 2.5 GB, the page answers, all named', async () => {
  const drawing = pathLines(1_200_000);
  const count = 20;
  const files = writeFolder(
    path.join(dir, 'twenty'),
    Object.fromEntries(
      Array.from({ length: count }, (_, i) => [`drawing-${i + 1}.pdf`, orderWithDrawing(`PO-${70001 + i}`, 'ACME TRADING LTD', drawing)]),
    ),
  );
  const watch = watchPage();
  let figures;
  try {
    await app.execute((p) => {
      window.__loadDone = false;
      window.__velcorFlows.load(p).finally(() => (window.__loadDone = true));
    }, files);
    await until(() => window.__loadDone, undefined, 600_000, 'the end of the load');
    await clickButton('🔍 Extract All');
    await waitForToast(`✅ Extracted ${count} file(s)`, 600_000);
  } finally {
    figures = await watch.stop();
  }
  const shown = await cards();
  console.log(
    `${count} heavy drawings: web process peak ${figures.peakMb.toFixed(0)} MB, longest answer ${figures.longestAnswerMs} ms; ` +
      `names: ${shown.map((c) => c.suggested).join(', ')}`,
  );
  assert.deepEqual(
    shown.map((c) => c.suggested),
    Array.from({ length: count }, (_, i) => `PO-${70001 + i}_ACME-TRADING-LTD.pdf`),
  );
  assert.deepEqual((await toasts()).filter((t) => t.includes('❌')), []);
  // Nothing of them stays open once they are done: each is opened afresh at its next use.
  await until(() => window.__velcorFlows.documents().open === 0, undefined, 60_000, 'no document left open');
  assert.ok(figures.peakMb < 2500, `web process peak ${figures.peakMb.toFixed(0)} MB`);
  // Bounded wide: the figure itself is in the log line above.
  assert.ok(figures.longestAnswerMs < 10_000, `longest answer ${figures.longestAnswerMs} ms`);
});
