// Heavy drawings listed together in the real window (a reduced case of
// bench/drawings.bench.mjs): orders with a drawing of 1.2 M lines below them
// are each named, and the web process's peak and the page's longest answer
// stay within bounds that a drawing keeping every operation it has drawn
// passes.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { orderWithDrawing, pathLines } from './flood-fixtures.mjs';
import { openApp } from './harness.mjs';
import { writeFolder } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';
import { cardsOf, webProcessMemory, whileProbing } from './probe.mjs';

let app;
let dir;

const { until, recordToasts, toasts, waitForToast, clickButton, load } = pageHelpers(() => app, { timeoutMs: 60000 });

const COUNT = 4;
// Measured on two cores beside two busy loops: with the release of drawn
// operations 0.9 GB (1.45 GB while WebKit pressed the process hard from
// 1.5 GB) and answers within 2.5 s; without it 2.4-3.2 GB.
const PEAK_LIMIT_MB = 2000;
// A page held by one drawing operation does not answer for minutes; an answer
// on a loaded machine comes well within this.
const ANSWER_LIMIT_MS = 10000;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-drawings-'));
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test(`${COUNT} drawings of 1.2 M lines listed together and extracted: all named, the web process and the page's answers bounded`, async () => {
  const drawing = pathLines(1_200_000);
  const files = writeFolder(
    path.join(dir, 'heavy'),
    Object.fromEntries(
      Array.from({ length: COUNT }, (_, i) => [`drawing-${i + 1}.pdf`, orderWithDrawing(`PO-${70001 + i}`, 'ACME TRADING LTD', drawing)]),
    ),
  );
  const memory = webProcessMemory(app);
  memory.start();
  const began = Date.now();
  let peakMb;
  let slowest;
  try {
    ({ slowest } = await whileProbing(app, async () => {
      // Each drawing runs to its operation limit: tens of seconds a file on two busy cores.
      await load(files, COUNT * 240_000);
      await clickButton('🔍 Extract All');
      await waitForToast(`✅ Extracted ${COUNT} file(s)`, COUNT * 120_000);
    }));
  } finally {
    peakMb = memory.stop();
    console.log(`${COUNT} heavy drawings in ${((Date.now() - began) / 1000).toFixed(0)} s: web process peak ${peakMb.toFixed(0)} MB, slowest answer ${slowest} ms`);
  }
  assert.deepEqual(
    (await cardsOf(app)).map((card) => [card.name, card.picture, card.suggested]),
    Array.from({ length: COUNT }, (_, i) => [`drawing-${i + 1}.pdf`, false, `PO-${70001 + i}_ACME-TRADING-LTD.pdf`]),
  );
  assert.deepEqual((await toasts()).filter((t) => t.includes('❌')), []);
  await until(() => window.__velcorFlows.documents().open === 0, undefined, 60_000, 'no document left open');
  assert.ok(peakMb < PEAK_LIMIT_MB, `the web process took ${peakMb.toFixed(0)} MB`);
  assert.ok(slowest < ANSWER_LIMIT_MS, `the page took ${slowest} ms to answer`);
});
