// Benchmark, one run: the cost of listed files in the real window.
// - The road of picked files (read, `loadFile`, until every card shows its
//   picture) over 40 and over 100 files, beside pdf.js alone opening the same
//   bytes on the page's worker and drawing the same pictures, in the same
//   page and the same run (documents kept open as the cards' are, and each
//   closed after its picture): the first 40 after start-up, then rounds with
//   the order swapped.
// - A file's load (`loadFile`, from the bytes to the stored picture) beside
//   pdf.js alone, interleaved file by file.
// - Memory: the window's processes before and after 100 listed files, after
//   their Clear, and after each of ten rounds of load 40 + Clear.
// Not a ctest entry.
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
const MEMORY_ROUNDS = 10;
// Long enough for the page to collect what a Clear let go.
const SETTLE_MS = 4000;
const CUSTOMERS = ['ACME TRADERS LTD', 'NORTH AGENCIES LTD', 'DELTA SUPPLIES LTD', 'OMEGA LOGISTICS LTD', 'SIGMA FOODS LTD'];

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
const round1 = (x) => +x.toFixed(1);
const round2 = (x) => +x.toFixed(2);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-documents-bench-'));
let app;
try {
  const paths = [];
  for (let i = 0; i < COUNT; i++) {
    const file = path.join(dir, `order-${String(i).padStart(3, '0')}.pdf`);
    fs.writeFileSync(file, textPdf(LETTER, letterOrderLines(`PO-${48000 + i * 7}`, CUSTOMERS[i % CUSTOMERS.length])));
    paths.push(file);
  }
  const loadAverages = [os.loadavg()[0]];
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 20000);
  await app.waitFor(() => [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Continue with Local')), 20000);
  await app.execute(() => [...document.querySelectorAll('button')].find((b) => b.textContent.includes('Continue with Local')).click());
  await sleep(3000);
  const before = windowMemoryMb(app);

  const clear = async () => {
    await app.execute(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '🗑 Clear').click());
    await app.waitFor(() => document.querySelectorAll('.card').length === 0 && window.__velcorFlows.documents().open === 0, 30000);
  };
  const road = async (files, pdfjsFirst) => {
    const r = await app.executeAsyncWithin(600000, (p, first) => window.__velcorFlows.timeRoad(p, first), files, pdfjsFirst);
    await clear();
    return {
      files: r.files,
      roadMs: Math.round(r.roadMs),
      pdfjsMs: Math.round(r.pdfjsMs),
      pdfjsClosingEachMs: Math.round(r.pdfjsClosingEachMs),
      ratio: round2(r.roadMs / r.pdfjsMs),
      ratioToClosingEach: round2(r.roadMs / r.pdfjsClosingEachMs),
    };
  };

  // The first files after start-up go first, as a new user's would.
  const firstRound = await road(paths.slice(0, TIMED), false);
  const rounds40 = [];
  for (let i = 0; i < 4; i++) rounds40.push(await road(paths.slice(0, TIMED), i % 2 === 0));
  const rounds100 = [];
  for (let i = 0; i < 2; i++) rounds100.push(await road(paths, i % 2 === 0));
  loadAverages.push(os.loadavg()[0]);

  // 100 listed files: their memory, and what their Clear gives back.
  await app.executeAsyncWithin(600000, (p) => window.__velcorFlows.load(p), paths);
  await sleep(SETTLE_MS);
  const loaded = windowMemoryMb(app);
  const state = await app.execute(() => window.__velcorFlows.documents());
  await clear();
  await sleep(SETTLE_MS);
  const cleared = windowMemoryMb(app);

  // Interleaved file by file: pdf.js alone, then loadFile.
  const timed = await app.executeAsyncWithin(600000, (p) => window.__velcorFlows.timeLoads(p), paths.slice(0, TIMED));
  await clear();
  const ratios = timed.load.map((ms, i) => ms / timed.pdfjs[i]);

  const afterRounds = [];
  for (let i = 0; i < MEMORY_ROUNDS; i++) {
    await app.executeAsync((p) => window.__velcorFlows.load(p), paths.slice(0, TIMED));
    await clear();
    await sleep(SETTLE_MS);
    afterRounds.push(Math.round(windowMemoryMb(app)));
  }
  loadAverages.push(os.loadavg()[0]);

  const ofRounds = (list) => ({
    rounds: list,
    roadMs: median(list.map((r) => r.roadMs)),
    pdfjsMs: median(list.map((r) => r.pdfjsMs)),
    perFileMs: round1(median(list.map((r) => r.roadMs / r.files))),
    pdfjsPerFileMs: round1(median(list.map((r) => r.pdfjsMs / r.files))),
    pdfjsClosingEachPerFileMs: round1(median(list.map((r) => r.pdfjsClosingEachMs / r.files))),
    ratio: median(list.map((r) => r.ratio)),
    ratioToClosingEach: median(list.map((r) => r.ratioToClosingEach)),
  });
  const result = {
    date: new Date().toISOString(),
    loadAverages: loadAverages.map(round2),
    files: COUNT,
    pdfWorkersMade: Object.entries(state.workers)
      .filter(([url]) => url.includes('pdf.worker'))
      .reduce((sum, [, n]) => sum + n, 0),
    pickedToDrawn: { firstAfterStartUp: firstRound, files40: ofRounds(rounds40), files100: ofRounds(rounds100) },
    memoryMb: {
      before: Math.round(before),
      loaded100: Math.round(loaded),
      afterClear: Math.round(cleared),
      afterEachRoundOfLoad40AndClear: afterRounds,
      growthFromSecondRound: afterRounds[MEMORY_ROUNDS - 1] - afterRounds[1],
    },
    memoryPerFileMb: round2((loaded - before) / COUNT),
    loadFileMs: { median: round1(median(timed.load)), mean: round1(mean(timed.load)) },
    pdfjsOpenAndPictureMs: { median: round1(median(timed.pdfjs)), mean: round1(mean(timed.pdfjs)) },
    loadVsPdfjs: { median: round2(median(ratios)), ofMeans: round2(mean(timed.load) / mean(timed.pdfjs)) },
  };
  console.log(JSON.stringify(result, null, 2));
  fs.mkdirSync(buildDir, { recursive: true });
  fs.writeFileSync(path.join(buildDir, 'documents-bench.json'), JSON.stringify(result, null, 2) + '\n');
} finally {
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
