// Pages whose few operations draw a great deal, in the real window: a mesh
// shading of tens of thousands of triangles, a text layer far past the read
// limit, a Type3 flood whose font is set through the graphics state, fonts
// nested six deep. The window must keep answering and the orders be named.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { openApp } from './harness.mjs';
import { meshOrderPdf, nestedType3OrderPdf, textFloodOrderPdf, type3GraphicsStateFloodPdf } from './flood-fixtures.mjs';
import { LETTER, letterOrderLines, textPdf, writeFolder } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';
import { cardsOf, whileProbing as probeWhile } from './probe.mjs';

let app;
let dir;

/** A one-page order with its number and customer on the top half. */
const orderPdf = (order, customer) => textPdf(LETTER, letterOrderLines(order, customer));
const writeFiles = (folder, files) => writeFolder(path.join(dir, folder), files);

const { until, recordToasts, waitForToast, clickButton, load } = pageHelpers(() => app, { timeoutMs: 60000 });
const cards = () => cardsOf(app);
const whileProbing = (work) => probeWhile(app, work);

// A page held by one drawing operation does not answer for minutes; an answer
// on a loaded machine comes well within this.
const ANSWER_LIMIT_MS = 10000;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-weights-'));
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
});

// Each test starts from an empty list, also after a failed one.
beforeEach(async () => {
  if (!app) return;
  if ((await cards()).length > 0) await clickButton('🗑 Clear');
  await until(() => document.querySelectorAll('.card').length === 0);
  await app.execute(() => {
    window.__toasts = [];
  });
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('an order whose lower half is a mesh of 30000 triangles: named, and "View full page" leaves the page answering', async () => {
  const files = writeFiles('mesh', { 'mesh.pdf': meshOrderPdf(letterOrderLines('PO-6120', 'HARBOUR SUPPLIES LTD')) });
  assert.ok(fs.statSync(files[0]).size < 8 << 10, 'a few KB');
  const { slowest } = await whileProbing(async () => {
    await load(files);
    await clickButton('🔍 Extract All');
    await waitForToast('✅ Extracted 1 file(s)', 120000);
    await app.click('.card .preview-wrap');
    await until(() => document.querySelector('.fullpage-overlay canvas'), undefined, 120000, 'the full-page view');
  });
  console.log(`mesh: slowest answer ${slowest} ms`);
  assert.ok(slowest < ANSWER_LIMIT_MS, `the window took ${slowest} ms to answer`);
  assert.equal((await cards())[0].suggested, 'PO-6120_HARBOUR-SUPPLIES-LTD.pdf');
  await app.click('.fullpage-overlay');
  await until(() => !document.querySelector('.fullpage-overlay'));
});

test('an order on the top half above 250000 four-letter items: named from the text read up to the limit', async () => {
  const files = writeFiles('text-flood', { 'items.pdf': textFloodOrderPdf(letterOrderLines('PO-7340', 'NORTH AGENCIES LTD')) });
  const { slowest } = await whileProbing(async () => {
    await load(files);
    await clickButton('🔍 Extract All');
    await waitForToast('Extracted', 120000);
  });
  console.log(`text flood: slowest answer ${slowest} ms`);
  assert.ok(slowest < ANSWER_LIMIT_MS, `the window took ${slowest} ms to answer`);
  const toasts = await app.execute(() => window.__toasts.slice());
  assert.ok(!toasts.some((t) => /No text found|Extraction failed/.test(t)), JSON.stringify(toasts));
  assert.equal((await cards())[0].suggested, 'PO-7340_NORTH-AGENCIES-LTD.pdf');
});

test('a Type3 glyph flood whose font is set through the graphics state, beside a good file: the window answers', async () => {
  const files = writeFiles('gs-font', {
    'gs-flood.pdf': type3GraphicsStateFloodPdf({ lines: 50_000, times: 100 }),
    'good.pdf': orderPdf('PO-8802', 'HARBOUR SUPPLIES LTD'),
  });
  const { slowest } = await whileProbing(async () => {
    await load(files);
    await clickButton('🔍 Extract All');
    await waitForToast('Extracted', 120000);
  });
  console.log(`gs font flood: slowest answer ${slowest} ms`);
  assert.ok(slowest < ANSWER_LIMIT_MS, `the window took ${slowest} ms to answer`);
  const shown = await cards();
  assert.equal(shown.find((c) => c.name === 'good.pdf').suggested, 'PO-8802_HARBOUR-SUPPLIES-LTD.pdf');
  assert.equal(shown.find((c) => c.name === 'gs-flood.pdf').picture, false, 'the flood draws no picture');
});

test('an order with a glyph of six nested one-glyph Type3 fonts: the picture is drawn and the card named', async () => {
  const files = writeFiles('nested', { 'nested.pdf': nestedType3OrderPdf(letterOrderLines('PO-5150', 'ACME TRADERS LTD'), { depth: 6 }) });
  await load(files);
  await clickButton('🔍 Extract All');
  await waitForToast('✅ Extracted 1 file(s)', 120000);
  assert.deepEqual(await cards(), [{ name: 'nested.pdf', picture: true, suggested: 'PO-5150_ACME-TRADERS-LTD.pdf' }]);
  // The innermost square is there: blue pixels where the glyph is drawn.
  const blue = await app.execute(() => {
    const canvas = document.querySelector('.card .preview-wrap canvas');
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let count = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i + 2] > 150 && data[i] < 80) count++;
    return count;
  });
  assert.ok(blue > 100, `${blue} blue pixels`);
});
