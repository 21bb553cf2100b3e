// The PDF documents of listed files in the real window: one PDF worker for
// the page however many files are loaded, a document for each listed file
// and none for a file that has left the list (Clear, rename, Clear during a
// load), damaged files among good ones, and the window's memory over rounds
// of load and Clear.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openApp, sleep, windowMemoryMb } from './harness.mjs';
import { LETTER, letterOrderLines, textPdf, writeFolder } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';

const CUSTOMERS = ['ACME TRADERS LTD', 'NORTH AGENCIES LTD', 'DELTA SUPPLIES LTD', 'OMEGA LOGISTICS LTD'];

let app;
let dir;
let folders = 0;

/** `count` one-page orders in a new folder; gives their paths. */
function orders(count, first = 0) {
  const files = {};
  for (let n = first; n < first + count; n++) {
    const name = `order-${String(n).padStart(3, '0')}.pdf`;
    files[name] = textPdf(LETTER, letterOrderLines(`PO-${51000 + n}`, CUSTOMERS[n % CUSTOMERS.length]));
  }
  return writeFolder(path.join(dir, `set-${++folders}`), files);
}

const { until, recordToasts, waitForToast, clickButton, load } = pageHelpers(() => app, {
  timeoutMs: 60000,
  toastTimeoutMs: 60000,
});

const documents = () => app.execute(() => window.__velcorFlows.documents());
const pdfWorkers = (state) =>
  Object.entries(state.workers)
    .filter(([url]) => url.includes('pdf.worker'))
    .reduce((sum, [, n]) => sum + n, 0);

const cardCount = () => app.execute(() => document.querySelectorAll('.card').length);

async function clear() {
  await clickButton('🗑 Clear');
  await until(() => document.querySelectorAll('.card').length === 0, undefined, 30000, 'an empty list');
  // Destroying a document takes a round trip to the worker.
  await until(() => window.__velcorFlows.documents().open === 0, undefined, 30000, 'no open document');
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-documents-'));
  delete process.env.GROQ_API_KEY;
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('forty PDFs, one damaged and one empty among them: one PDF worker, the good ones load and extract', async () => {
  const files = orders(40);
  const damaged = path.join(path.dirname(files[0]), 'damaged.pdf');
  fs.writeFileSync(damaged, fs.readFileSync(files[0]).subarray(0, 300));
  const empty = path.join(path.dirname(files[0]), 'empty.pdf');
  fs.writeFileSync(empty, '');
  await load([...files.slice(0, 20), damaged, empty, ...files.slice(20)]);
  assert.equal(await cardCount(), 42);

  const state = await documents();
  assert.equal(pdfWorkers(state), 1, JSON.stringify(state.workers));
  // The two bad files leave no document behind, open or half-open.
  assert.deepEqual([state.open, state.listedWithDocument], [40, 40]);
  const pictures = await app.execute(() =>
    [...document.querySelectorAll('.card')].map((card) => [
      card.querySelector('.orig-name')?.textContent?.trim(),
      (card.querySelector('.preview-wrap canvas')?.width ?? 0) > 0,
    ]),
  );
  assert.deepEqual(
    pictures.filter(([, drawn]) => !drawn).map(([name]) => name),
    ['damaged.pdf', 'empty.pdf'],
  );

  await clickButton('🔍 Extract All');
  await waitForToast('✅ Extracted 40 file(s)', 120000);
  await clear();
  assert.equal(pdfWorkers(await documents()), 1);
});

test('a renamed file leaves the list and its document is destroyed', async () => {
  const [file] = orders(1, 900);
  await load([file]);
  await clickButton('🔍 Extract', { card: path.basename(file) });
  await waitForToast(`✅ Extracted from ${path.basename(file)}`);
  assert.equal(await app.execute((n) => window.__velcorFlows.watchDocument(n), path.basename(file)), true);
  assert.equal(await app.execute((n) => window.__velcorFlows.watchedDestroyed(n), path.basename(file)), false);

  await clickButton('✏ Rename', { card: path.basename(file) });
  await waitForToast('✅ Renamed → PO-51900_ACME-TRADERS-LTD.pdf');
  assert.equal(await cardCount(), 0);
  await until((n) => window.__velcorFlows.watchedDestroyed(n) === true, path.basename(file), 30000, 'the document destroyed');
  assert.equal((await documents()).open, 0);
});

test('Clear during a load of forty files: no document stays open for a record that is gone', async () => {
  const files = orders(40, 100);
  await app.execute((p) => {
    window.__loadDone = false;
    window.__velcorFlows.load(p).finally(() => (window.__loadDone = true));
  }, files);
  await until(() => document.querySelectorAll('.card').length >= 12, undefined, 60000, 'a dozen cards');
  await clickButton('🗑 Clear');
  await until(() => window.__loadDone, undefined, 120000, 'the end of the load');
  // The files read after Clear are listed anew; the one being opened at Clear is not.
  const listed = await cardCount();
  assert.ok(listed > 0 && listed < 40, `${listed} cards`);
  await until(
    () => {
      const s = window.__velcorFlows.documents();
      return s.open === s.listedWithDocument && s.open === document.querySelectorAll('.card').length;
    },
    undefined,
    30000,
    'one open document per listed card',
  );
  await clear();
});

test('three rounds of load forty and Clear: each Clear leaves no record, no open document and the one PDF worker; the memory does not keep growing', async () => {
  const files = orders(40, 200);
  const ends = [];
  for (let round = 1; round <= 3; round++) {
    await load(files);
    const loaded = await documents();
    assert.deepEqual([loaded.listed, loaded.open, loaded.listedWithDocument], [40, 40, 40], `round ${round}, loaded`);
    await clear();
    const cleared = await documents();
    assert.deepEqual(
      [cleared.listed, cleared.open, cleared.listedWithDocument, pdfWorkers(cleared)],
      [0, 0, 0, 1],
      `round ${round}, cleared`,
    );
    ends.push(windowMemoryMb(app));
  }
  // A worker per document used to leave 235-275 MB behind each round; what a
  // round may still leave is garbage the web view collects when it gets to it
  // (the figures are in bench/documents.bench.mjs). So the bound is wide, and
  // the memory is given time to come down to it.
  const limit = Date.now() + 60000;
  let third = ends[2];
  while (third - ends[1] >= 150 && Date.now() < limit) {
    await sleep(500);
    third = windowMemoryMb(app);
  }
  console.log(`window memory after each Clear: ${ends.map((mb) => mb.toFixed(0)).join(', ')} MB; settled at ${third.toFixed(0)} MB`);
  assert.ok(third - ends[1] < 150, `grew ${(third - ends[1]).toFixed(0)} MB in the third round`);
});
