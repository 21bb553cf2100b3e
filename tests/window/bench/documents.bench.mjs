// Benchmark, one run: the cost of listed files in the real window. Memory
// per listed file (the window's processes before and after loading 100 files,
// then after Clear, and over three rounds of forty files and Clear), the time
// until all 100 cards have their picture, and a file's load (`loadFile`, from
// the bytes to the stored picture) beside pdf.js alone opening the same bytes
// on the page's worker and drawing the same picture, interleaved in the same
// page. Not a ctest entry.
//
//   tests/window/run.sh tests/window/bench/documents.bench.mjs build
//
// Prints the figures and writes them to build/documents-bench.json.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, openApp, sleep, windowMemoryMb } from '../harness.mjs';
import { LETTER, letterOrderLines, textPdf } from '../ocr-fixtures.mjs';

const COUNT = 100;
const TIMED = 40;
const CUSTOMERS = ['ACME TRADERS LTD', 'NORTH AGENCIES LTD', 'DELTA SUPPLIES LTD', 'OMEGA LOGISTICS LTD', 'SIGMA FOODS LTD'];

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-documents-bench-'));
let app;
try {
  const paths = [];
  for (let i = 0; i < COUNT; i++) {
    const file = path.join(dir, `order-${String(i).padStart(3, '0')}.pdf`);
    fs.writeFileSync(file, textPdf(LETTER, letterOrderLines(`PO-${48000 + i * 7}`, CUSTOMERS[i % CUSTOMERS.length])));
    paths.push(file);
  }
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 20000);
  await app.waitFor(() => [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Continue with Local')), 20000);
  await app.execute(() => [...document.querySelectorAll('button')].find((b) => b.textContent.includes('Continue with Local')).click());
  await sleep(3000);
  const before = windowMemoryMb(app);

  const loadStart = Date.now();
  await app.executeAsyncWithin(600000, (p) => window.__velcorFlows.load(p), paths);
  await app.waitFor(
    () => [...document.querySelectorAll('.card .preview-wrap canvas')].filter((c) => c.width > 0).length === 100,
    120000,
  );
  const allPicturesMs = Date.now() - loadStart;
  await sleep(3000);
  const loaded = windowMemoryMb(app);
  const state = await app.execute(() => window.__velcorFlows.documents());

  const clear = async () => {
    await app.execute(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '🗑 Clear').click());
    await app.waitFor(() => document.querySelectorAll('.card').length === 0 && window.__velcorFlows.documents().open === 0, 30000);
  };
  await clear();
  await sleep(3000);
  const cleared = windowMemoryMb(app);

  // Three rounds of loading forty files and Clear: the memory after each
  // Clear, and again once the web view has had time to collect its garbage.
  const rounds = [];
  for (let round = 0; round < 3; round++) {
    await app.executeAsyncWithin(600000, (p) => window.__velcorFlows.load(p), paths.slice(0, 40));
    await clear();
    const atClear = windowMemoryMb(app);
    await sleep(3000);
    rounds.push({ atClear: +atClear.toFixed(0), after3s: +windowMemoryMb(app).toFixed(0) });
  }

  // Warm-up, then interleaved: pdf.js alone, then loadFile, file by file.
  await app.executeAsyncWithin(600000, (p) => window.__velcorFlows.timeLoads(p), paths.slice(0, 5));
  await clear();
  const timed = await app.executeAsyncWithin(600000, (p) => window.__velcorFlows.timeLoads(p), paths.slice(0, TIMED));
  await clear();
  const ratios = timed.load.map((ms, i) => ms / timed.pdfjs[i]);

  const result = {
    date: new Date().toISOString(),
    loadAverage: os.loadavg()[0],
    files: COUNT,
    pdfWorkersMade: Object.entries(state.workers)
      .filter(([url]) => url.includes('pdf.worker'))
      .reduce((sum, [, n]) => sum + n, 0),
    memoryMb: { before: +before.toFixed(0), loaded: +loaded.toFixed(0), afterClear: +cleared.toFixed(0) },
    roundsOfFortyMb: rounds,
    memoryPerFileMb: +((loaded - before) / COUNT).toFixed(2),
    allPicturesMs,
    perFileUntilAllPicturesMs: +(allPicturesMs / COUNT).toFixed(1),
    loadFileMs: { median: +median(timed.load).toFixed(1), mean: +mean(timed.load).toFixed(1) },
    pdfjsOpenAndPictureMs: { median: +median(timed.pdfjs).toFixed(1), mean: +mean(timed.pdfjs).toFixed(1) },
    loadVsPdfjs: { median: +median(ratios).toFixed(2), ofMeans: +(mean(timed.load) / mean(timed.pdfjs)).toFixed(2) },
  };
  console.log(JSON.stringify(result, null, 2));
  fs.mkdirSync(buildDir, { recursive: true });
  fs.writeFileSync(path.join(buildDir, 'documents-bench.json'), JSON.stringify(result, null, 2) + '\n');
} finally {
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
