// Text of the top half of page 1 in the real window: the text layer of a
// made PDF, recognition of a made scan with the embedded engine, engine start
// failures that end instead of hanging, and no request off the app's scheme.
// The page offers `window.__velcorOcr` only under WebDriver (src/ocr/automationHooks.ts).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openApp } from './harness.mjs';
import { A4, LETTER, orderLines, scannedPdf, textPdf } from './ocr-fixtures.mjs';

let app;
let dir;
const pdfs = {};

const words = (lines) => lines.flatMap((line) => line.split(/\s+/));

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-ocr-'));
  const letter = orderLines(LETTER);
  pdfs.text = { bytes: textPdf(LETTER, letter.lines), ...letter };
  const a4 = orderLines(A4);
  const { scanned } = await scannedPdf(dir, 'scan', A4, a4.lines);
  pdfs.scan = { bytes: fs.readFileSync(scanned), ...a4 };
  const letterScan = await scannedPdf(dir, 'letter-scan', LETTER, orderLines(LETTER, 11).lines);
  pdfs.letterScan = { bytes: fs.readFileSync(letterScan.scanned) };
  app = await openApp({ env: { HOME: dir } });
  await app.waitFor(() => typeof window.__velcorOcr === 'object', 120000);
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const extract = (bytes) =>
  app.executeAsync((base64) => window.__velcorOcr.extract(base64), Buffer.from(bytes).toString('base64'));

const debugLines = (result) => result.logs.filter((l) => l.level === 'debug').map((l) => l.text);

test('a text-layer page gives the native text of its top half, with no recognition', async () => {
  const result = await extract(pdfs.text.bytes);
  assert.equal(result.text, pdfs.text.top.join('\n '));
  assert.deepEqual(debugLines(result), [`ocrService: page 1 native text length=${result.text.length}`]);
  assert.deepEqual(result.logs.filter((l) => l.level !== 'debug'), []);
});

test('a scanned page is recognised: the words of its top half and none of its bottom half', async () => {
  const id = await app.executeAsync((base64) => window.__velcorOcr.open(base64), Buffer.from(pdfs.scan.bytes).toString('base64'));
  const extractOpened = () => app.executeAsync((i) => window.__velcorOcr.extractOpened(i), id);
  const result = await extractOpened();
  const found = new Set(result.text.split(/\s+/));
  const missing = words(pdfs.scan.top).filter((w) => !found.has(w));
  // The engine may misread a word or two; most of them must be there.
  assert.ok(missing.length <= 1, `top-half words missing from ${JSON.stringify(result.text)}: ${missing}`);
  const lower = words(pdfs.scan.bottom).filter((w) => result.text.toLowerCase().includes(w.toLowerCase()));
  assert.deepEqual(lower, [], `bottom-half words in ${JSON.stringify(result.text)}`);
  const lines = debugLines(result);
  assert.equal(lines[0], 'ocrService: page 1 native text length=0');
  assert.ok(lines.includes('ocrService: performing OCR on page 1'), lines.join('\n'));
  assert.ok(lines.includes('ocrService: running Tesseract.recognize on top-half canvas'), lines.join('\n'));
  assert.deepEqual(result.logs.filter((l) => l.level === 'warn' || l.level === 'error'), []);

  // The second recognition reuses the worker.
  const again = await extractOpened();
  assert.equal(again.text, result.text);
  assert.ok(!debugLines(again).includes('ocrService: creating Tesseract worker'), debugLines(again).join('\n'));
});

test('the engine recognises the same text from the canvas pixels as from the canvas itself', async () => {
  for (const name of ['scan', 'letterScan']) {
    const both = await app.executeAsync((b) => window.__velcorOcr.recognizeBothWays(b), Buffer.from(pdfs[name].bytes).toString('base64'));
    assert.ok(both.canvas.text.trim().length > 40, `${name}: ${JSON.stringify(both.canvas.text)}`);
    assert.equal(both.ppm.text, both.canvas.text, name);
    console.log(`${name}: recognition from the canvas ${both.canvas.ms.toFixed(0)} ms, from its pixels ${both.ppm.ms.toFixed(0)} ms`);
  }
});

test('engine start with a missing worker script, core or model fails at once instead of waiting', async () => {
  const cases = [
    { workerPath: '/assets/ocr/no-such-worker.min.js' },
    { corePath: '/assets/ocr/no-such-core.wasm.js' },
    { langPath: '/assets/ocr/no-such-folder' },
  ];
  for (const overrides of cases) {
    const outcome = await app.executeAsync((o) => window.__velcorOcr.createWorker(o), overrides);
    assert.equal(outcome.ok, false, JSON.stringify(overrides));
    assert.doesNotMatch(outcome.error, /did not start within/, JSON.stringify(overrides));
    // Well below the start limit of 60 s, with room for a loaded machine.
    assert.ok(outcome.ms < 45000, `${JSON.stringify(overrides)} took ${outcome.ms} ms`);
    if (overrides.langPath) assert.match(outcome.error, /no-such-folder\/eng\.traineddata\.gz.*404/);
  }
});

test('no request leaves the app scheme; the engine files come from /assets/ocr/', async () => {
  const requests = await app.requests();
  assert.deepEqual(await app.foreignRequests(), []);
  for (const file of ['worker.min.js', 'tesseract-core-simd-lstm.wasm.js', 'eng.traineddata.gz']) {
    assert.ok(
      requests.includes(`app://localhost/assets/ocr/${file}`),
      `${file} not among the requests:\n${requests.join('\n')}`,
    );
  }
});
