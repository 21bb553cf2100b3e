// Benchmark, one run: extractDocumentText in the real window on a text-layer
// A4 page and on a scanned A4 page (cold: first call of the session; warm:
// medians of calls after it on the same open document and on a document
// opened anew, taken in turn, each first half the time, with the time of
// each step), beside Debian's pdftotext on page 1 of the first and tesseract
// (English; also on one thread) on the top half of the second at 198 dpi;
// and the recognition alone, handed the canvas and handed its pixels.
// OCR_BENCH_RUNS sets the turns (6), OCR_BENCH_FIRST=new starts them with the
// new document, OCR_BENCH_TRACE=1 prints each call's steps.
//
//   tests/window/run.sh tests/window/bench/ocr.bench.mjs build
//
// Prints the figures and ratios and writes them to build/ocr-bench.json.

import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { buildDir, openApp } from '../harness.mjs';
import { A4, orderLines, rasterise, scannedPdf, textPdf } from '../ocr-fixtures.mjs';

const execFileP = promisify(execFile);
const WARM_RUNS = Number(process.env.OCR_BENCH_RUNS ?? 6);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
/** The median of each step over runs, in ms. */
const stepMedians = (runs) => {
  const names = [...new Set(runs.flatMap((run) => Object.keys(run)))];
  return Object.fromEntries(names.map((name) => [name, Math.round(median(runs.map((run) => run[name] ?? 0)))]));
};

async function timed(command, args, env = process.env) {
  const start = process.hrtime.bigint();
  const { stdout } = await execFileP(command, args, { env, maxBuffer: 16 << 20 });
  return { ms: Number(process.hrtime.bigint() - start) / 1e6, stdout };
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-ocr-bench-'));
let app;
try {
  const { lines } = orderLines(A4);
  const textFile = path.join(dir, 'text.pdf');
  fs.writeFileSync(textFile, textPdf(A4, lines));
  const { scanned } = await scannedPdf(dir, 'scan', A4, lines);
  // The region the service recognises: the top half at 2.75 pixels per point.
  const crop = { x: 0, y: 0, width: Math.ceil(A4.width * 2.75), height: Math.ceil((A4.height * 2.75) / 2) };
  const topHalf = await rasterise(scanned, path.join(dir, 'top-half'), { dpi: 198, format: 'png', crop });

  const native = {
    pdftotext: (await timed('pdftotext', ['-f', '1', '-l', '1', textFile, '-'])).ms,
    tesseract: (await timed('tesseract', [topHalf, '-', '-l', 'eng'])).ms,
    tesseractOneThread: (await timed('tesseract', [topHalf, '-', '-l', 'eng'], { ...process.env, OMP_THREAD_LIMIT: '1' }))
      .ms,
  };

  const ours = {};
  for (const [name, file] of [
    ['text', textFile],
    ['ocr', scanned],
  ]) {
    // A session of its own per kind, so that "cold" is the first call of a page.
    app = await openApp({ env: { HOME: dir } });
    await app.waitFor(() => typeof window.__velcorOcr === 'object', 20000);
    const base64 = fs.readFileSync(file).toString('base64');
    const id = await app.executeAsync((b) => window.__velcorOcr.open(b), base64);
    const again = () => app.executeAsync((i) => window.__velcorOcr.extractOpened(i), id);
    const cold = await again();
    // Alternately: the same open document once more, as a card's next
    // extraction, and a document opened anew (its opening not counted).
    const warms = [];
    const news = [];
    const warmSteps = [];
    const newSteps = [];
    let text = '';
    const anew = async () => {
      const run = await app.executeAsync((b) => window.__velcorOcr.extract(b), base64);
      news.push(run.ms);
      newSteps.push(run.steps);
      if (process.env.OCR_BENCH_TRACE) console.error('new ', Math.round(run.ms), JSON.stringify(stepMedians([run.steps])));
    };
    // OCR_BENCH_FIRST=new starts the turns with the new document instead.
    const newFirst = process.env.OCR_BENCH_FIRST === 'new';
    for (let i = 0; i < WARM_RUNS; i++) {
      // Which goes first swaps, so that neither always meets the other's garbage.
      const warmFirst = (i % 2 === 0) !== newFirst;
      if (!warmFirst) await anew();
      const warm = await again();
      warms.push(warm.ms);
      warmSteps.push(warm.steps);
      if (process.env.OCR_BENCH_TRACE) console.error('warm', Math.round(warm.ms), JSON.stringify(stepMedians([warm.steps])));
      text = warm.text;
      if (warmFirst) await anew();
    }
    ours[name] = {
      cold: cold.ms,
      warm: median(warms),
      warmNewDocument: median(news),
      warmRuns: warms.map(Math.round),
      warmNewDocumentRuns: news.map(Math.round),
      // The first turn after the cold call carries the engines' own warming
      // (the page's code and the recognition's), whichever kind goes first.
      firstTurn: { first: newFirst ? 'new' : 'open', open: Math.round(warms[0]), new: Math.round(news[0]) },
      warmAfterFirstTurn: median(warms.slice(1)),
      warmNewDocumentAfterFirstTurn: median(news.slice(1)),
      coldSteps: stepMedians([cold.steps]),
      warmSteps: stepMedians(warmSteps),
      warmNewDocumentSteps: stepMedians(newSteps),
      text,
    };
    if (name === 'ocr') {
      // The recognition alone, handed the canvas (PNG-encoded by the engine) and handed its pixels.
      const both = await app.executeAsync((b) => window.__velcorOcr.recognizeBothWays(b), base64);
      ours.recognitionOnly = { canvas: both.canvas.ms, pixels: both.ppm.ms, sameText: both.canvas.text === both.ppm.text };
    }
    await app.close();
    app = undefined;
  }

  const figures = {
    date: new Date().toISOString(),
    loadAverage: os.loadavg()[0],
    warmRuns: WARM_RUNS,
    ms: { ours, native },
    ratios: {
      textLayerWarmVsPdftotext: ours.text.warm / native.pdftotext,
      textLayerColdVsPdftotext: ours.text.cold / native.pdftotext,
      ocrWarmVsTesseract: ours.ocr.warm / native.tesseract,
      ocrWarmNewDocumentVsTesseract: ours.ocr.warmNewDocument / native.tesseract,
      ocrWarmOpenVsNewDocument: ours.ocr.warm / ours.ocr.warmNewDocument,
      ocrWarmOpenVsNewDocumentAfterFirstTurn: ours.ocr.warmAfterFirstTurn / ours.ocr.warmNewDocumentAfterFirstTurn,
      ocrWarmVsTesseractOneThread: ours.ocr.warm / native.tesseractOneThread,
      recognitionOnlyVsTesseract: ours.recognitionOnly.pixels / native.tesseract,
      ocrColdVsTesseract: ours.ocr.cold / native.tesseract,
    },
  };
  console.log(JSON.stringify(figures, null, 2));
  fs.mkdirSync(buildDir, { recursive: true });
  fs.writeFileSync(path.join(buildDir, 'ocr-bench.json'), JSON.stringify(figures, null, 2) + '\n');
} finally {
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
