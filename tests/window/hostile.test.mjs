// Input made to hurt, in the real window: a learned pattern that backtracks,
// small PDFs that inflate to gigabytes or hold one enormous image, a page far
// larger than any paper, a glyph that draws tens of thousands of lines. Each
// file is made here; the window must keep answering, the good files beside
// them must load and extract, and Extract All must end.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { openApp } from './harness.mjs';
import { repeatedDeflate, type3FloodPdf } from './flood-fixtures.mjs';
import {
  A4,
  LETTER,
  imagePdf,
  letterOrderLines,
  orderLines,
  rasterise,
  stream,
  textPdf,
  writeFolder,
  writePdf,
} from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';
import { cardsOf, whileProbing as probeWhile, webProcessMemory as processMemory } from './probe.mjs';

let app;
let dir;
let cacheFile;

// ---- files ---------------------------------------------------------------------------------

/** One Letter page whose content stream is `unit` repeated to `inflated` bytes. */
function contentBomb(unit, inflated) {
  const chunk = Buffer.from(unit.repeat(Math.floor((1 << 20) / unit.length)), 'latin1');
  const data = repeatedDeflate(chunk, Math.ceil(inflated / chunk.length));
  return writePdf([
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${LETTER.width} ${LETTER.height}] /Contents 4 0 R >>`,
    stream('/Filter /FlateDecode', data),
  ]);
}

/** One page of `width` × `height` points covered by one black grey image of `pixels` × `pixels`. */
function imagePage({ width, height }, pixels) {
  const rows = 16;
  const data = repeatedDeflate(Buffer.alloc(pixels * rows), Math.ceil(pixels / rows));
  return writePdf([
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] /Resources << /XObject << /Im1 5 0 R >> >> /Contents 4 0 R >>`,
    stream('', `q ${width} 0 0 ${height} 0 0 cm /Im1 Do Q`),
    stream(`/Type /XObject /Subtype /Image /Width ${pixels} /Height ${pixels} /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode`, data),
  ]);
}

/** A one-page order with its number and customer on the top half. */
function orderPdf(order, customer) {
  return textPdf(LETTER, letterOrderLines(order, customer));
}

const writeFiles = (folder, files) => writeFolder(path.join(dir, folder), files);

// ---- page helpers --------------------------------------------------------------------------

const { until, recordToasts, waitForToast, clickButton, load } = pageHelpers(() => app, { timeoutMs: 60000 });

const cards = () => cardsOf(app);

// A page held by a backtracking match or a drawing that never yields does not
// answer for minutes; an answer on a loaded machine comes well within this.
const ANSWER_LIMIT_MS = 10000;

const whileProbing = (work) => probeWhile(app, work);
const webProcessMemory = () => processMemory(app);

async function clear() {
  if ((await cards()).length > 0) await clickButton('🗑 Clear');
  await until(() => document.querySelectorAll('.card').length === 0);
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-hostile-'));
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
  app = await openApp();
  cacheFile = path.join(app.env.XDG_CONFIG_HOME, 'VelcorPDF', 'field_cache.json');
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
});

// Each test starts from an empty list, also after a failed one.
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

test('a learned pattern of eleven digit groups: a page of glued digits extracts at once, ordinary pages as before', async () => {
  // Learned from a file whose order value is 1-2-3-4-5-6-7-8-9-0-1.
  const [learnedFrom] = writeFiles('learn', { 'learn.pdf': orderPdf('1-2-3-4-5-6-7-8-9-0-1', 'ACME TRADERS LTD') });
  await load([learnedFrom]);
  await clickButton('🔍 Extract All');
  await waitForToast('✅ Extracted 1 file(s)', 60000);
  const eleven = String.raw`\b\d+[\s_-]*\d+[\s_-]*\d+[\s_-]*\d+[\s_-]*\d+[\s_-]*\d+[\s_-]*\d+[\s_-]*\d+[\s_-]*\d+[\s_-]*\d+[\s_-]*\d+\b`;
  assert.deepEqual(JSON.parse(fs.readFileSync(cacheFile, 'utf8')).field_patterns.ORDER.patterns, [{ regex: eleven, count: 1 }]);
  await clear();

  // No order label; 60 digits glued to letters (the built-in engine needs minutes for 44).
  const glued = textPdf(LETTER, [
    { x: 72, y: 700, size: 12, text: 'STATEMENT OF ACCOUNT FOR THE QUARTER' },
    { x: 72, y: 670, size: 12, text: `REFERENCE CODE ${'7'.repeat(60)}KG NET WEIGHT` },
    { x: 72, y: 640, size: 12, text: 'BILL TO: NORTH AGENCIES LTD' },
  ]);
  const files = writeFiles('patterns', {
    'glued.pdf': glued,
    'ordinary.pdf': orderPdf('PO-4521', 'HARBOUR SUPPLIES LTD'),
  });
  await load(files);
  const began = Date.now();
  const { slowest } = await whileProbing(async () => {
    await clickButton('🔍 Extract All');
    await waitForToast('✅ Extracted 2 file(s)', 60000);
  });
  // The built-in engine would need hours here: the toast's wait is the bound.
  console.log(`Extract All: ${Date.now() - began} ms; slowest answer ${slowest} ms`);
  assert.ok(slowest < ANSWER_LIMIT_MS, `the window took ${slowest} ms to answer`);
  assert.deepEqual(
    (await cards()).map(({ name, suggested }) => ({ name, suggested })),
    [
      { name: 'glued.pdf', suggested: 'NORTH-AGENCIES-LTD.pdf' },
      { name: 'ordinary.pdf', suggested: 'PO-4521_HARBOUR-SUPPLIES-LTD.pdf' },
    ],
  );
  // The stored pattern stays as it was written; the ordinary page adds its own.
  const stored = fs.readFileSync(cacheFile, 'utf8');
  assert.ok(stored.includes(JSON.stringify(eleven)), stored);
  assert.deepEqual(JSON.parse(stored).field_patterns.ORDER.patterns, [
    { regex: eleven, count: 1 },
    { regex: String.raw`\bPO[\s_-]*\d+\b`, count: 1 },
  ]);
});

test('a Type3 glyph of 50000 lines drawn 100 times beside a good file: the window lives, the good file extracts, memory stays bounded', async () => {
  const files = writeFiles('type3', {
    'glyph-flood.pdf': type3FloodPdf({ lines: 50_000, times: 100 }),
    'good.pdf': orderPdf('PO-8802', 'HARBOUR SUPPLIES LTD'),
  });
  const memory = webProcessMemory();
  memory.start();
  let peakMb;
  try {
    // Not awaited in one script call: a page that stops answering must fail the waits below, not the driver.
    await app.execute((p) => {
      window.__floodLoaded = false;
      window.__velcorFlows.load(p).then(() => (window.__floodLoaded = true));
    }, files);
    await until(() => window.__floodLoaded, undefined, 240000, 'both files loaded');
    await clickButton('🔍 Extract All');
    await waitForToast('Extracted', 240000);
  } finally {
    peakMb = memory.stop();
  }
  console.log(`web process peak ${peakMb.toFixed(0)} MB`);
  assert.ok(memory.alive(), 'the web process lives');
  const shown = await cards();
  assert.deepEqual(shown.find((c) => c.name === 'good.pdf'), {
    name: 'good.pdf',
    picture: true,
    suggested: 'PO-8802_HARBOUR-SUPPLIES-LTD.pdf',
  });
  assert.equal(shown.find((c) => c.name === 'glyph-flood.pdf').picture, false, 'the flood draws no picture');
  assert.ok(peakMb < 2500, `the web process reached ${peakMb.toFixed(0)} MB`);
});

test('content that inflates to gigabytes and a 20000 × 20000 image beside two good files', async () => {
  const files = writeFiles('bombs', {
    'good-1.pdf': orderPdf('PO-4521', 'ACME TRADERS LTD'),
    // 64 million "q Q": 256 MB of content in a 256 KB file.
    'save-restore.pdf': contentBomb('q Q ', 256 << 20),
    // A stream that inflates to 1 GB, in about 1 MB.
    'inflates.pdf': contentBomb('q Q ', 1 << 30),
    'huge-image.pdf': imagePage(LETTER, 20000),
    'good-2.pdf': orderPdf('PO-7340', 'NORTH AGENCIES LTD'),
  });
  for (const file of files) assert.ok(fs.statSync(file).size < 2 << 20, `${file} is small`);
  const began = Date.now();
  const { slowest } = await whileProbing(async () => {
    await load(files);
    await until(() => document.querySelectorAll('.card').length === 5);
    await clickButton('🔍 Extract All');
    await waitForToast('Extracted', 120000);
  });
  console.log(`load and Extract All: ${Date.now() - began} ms; slowest answer ${slowest} ms`);
  assert.ok(slowest < ANSWER_LIMIT_MS, `the window took ${slowest} ms to answer`);
  const shown = await cards();
  assert.deepEqual(
    shown.filter((c) => c.name.startsWith('good')),
    [
      { name: 'good-1.pdf', picture: true, suggested: 'PO-4521_ACME-TRADERS-LTD.pdf' },
      { name: 'good-2.pdf', picture: true, suggested: 'PO-7340_NORTH-AGENCIES-LTD.pdf' },
    ],
  );
  // The floods draw nothing; none of the three hostile files yields a name.
  for (const name of ['save-restore.pdf', 'inflates.pdf']) {
    assert.deepEqual(shown.find((c) => c.name === name), { name, picture: false, suggested: '' }, name);
  }
  assert.equal(shown.find((c) => c.name === 'huge-image.pdf').suggested, '');
});

test('a page of 14400 × 14400 points beside a good file and an A4 scan at 600 dpi: Extract All ends, the scan is read', async () => {
  const source = path.join(dir, 'scan-source.pdf');
  fs.writeFileSync(source, textPdf(A4, orderLines(A4).lines));
  const jpeg = await rasterise(source, path.join(dir, 'scan-600'), { dpi: 600 });
  const files = writeFiles('absurd', {
    'absurd.pdf': imagePage({ width: 14400, height: 14400 }, 64),
    'good.pdf': orderPdf('PO-4521', 'ACME TRADERS LTD'),
    'scan-600.pdf': imagePdf(A4, fs.readFileSync(jpeg)),
  });
  await load(files);
  await until(() => document.querySelectorAll('.card').length === 3);
  // Drawn at the app's scale, the absurd page would need 784 million pixels:
  // the toast's wait is the bound on Extract All.
  const began = Date.now();
  await clickButton('🔍 Extract All');
  await waitForToast('✅ Extracted 2 file(s)', 180000);
  console.log(`Extract All: ${Date.now() - began} ms`);
  const shown = await cards();
  assert.equal(shown.find((c) => c.name === 'good.pdf').suggested, 'PO-4521_ACME-TRADERS-LTD.pdf');
  const scan = shown.find((c) => c.name === 'scan-600.pdf');
  assert.ok(scan.picture, 'the 600 dpi scan is drawn');
  assert.match(scan.suggested, /Harbour-Supplies-Limited/);
});
