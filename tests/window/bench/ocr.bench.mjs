// Benchmark, one run: extractDocumentText in the real window on a text-layer
// A4 page and on a scanned A4 page (cold: first call of the session; warm:
// medians of calls after it on the same open document and on a document
// opened anew, taken in turn, each first half the time), beside Debian's pdftotext on page 1 of the first and
// tesseract (English) on the top half of the second at 198 dpi; and the
// recognition alone, handed the canvas and handed its pixels.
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
const WARM_RUNS = 6;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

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
    let text = '';
    const anew = async () => news.push((await app.executeAsync((b) => window.__velcorOcr.extract(b), base64)).ms);
    for (let i = 0; i < WARM_RUNS; i++) {
      // Which goes first swaps, so that neither always meets the other's garbage.
      if (i % 2 === 1) await anew();
      const warm = await again();
      warms.push(warm.ms);
      text = warm.text;
      if (i % 2 === 0) await anew();
    }
    ours[name] = {
      cold: cold.ms,
      warm: median(warms),
      warmNewDocument: median(news),
      warmRuns: warms.map(Math.round),
      warmNewDocumentRuns: news.map(Math.round),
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
