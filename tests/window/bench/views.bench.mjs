// Benchmark of the real window (not a test): launch to the splash painted, and
// Browse Files of one 10 MB PDF from the chooser's answer to its card's preview,
// split into the read_file answer, opening the document and rendering the preview.
//
//   tests/window/run.sh tests/window/bench/views.bench.mjs build
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp } from '../harness.mjs';
import { makePdf } from '../ocr-fixtures.mjs';

const ms = (x) => `${x.toFixed(0)} ms`;

function instrument() {
  window.__ipcLog = [];
  const originalFetch = window.fetch;
  window.fetch = function (url, init) {
    const u = String(url);
    const prefix = 'app://localhost/__ipc/';
    if (!u.startsWith(prefix)) return originalFetch.apply(this, arguments);
    const entry = { cmd: decodeURIComponent(u.slice(prefix.length)), sent: performance.now() };
    window.__ipcLog.push(entry);
    return originalFetch.apply(this, arguments).then((response) => {
      entry.headers = performance.now();
      // The transport reads JSON answers with json() and byte answers with arrayBuffer().
      for (const method of ['json', 'arrayBuffer']) {
        const read = response[method].bind(response);
        response[method] = () =>
          read().then((value) => {
            entry.parsed = performance.now();
            return value;
          });
      }
      return response;
    });
  };
  window.__previewAt = null;
  new MutationObserver(() => {
    if (window.__previewAt === null && document.querySelector('.card .preview-wrap canvas')) {
      window.__previewAt = performance.now();
    }
  }).observe(document.body, { childList: true, subtree: true });
}

// Opening and rendering the same bytes again in the page, with the app's own
// PDF library chunk, to split the part after the read.
async function openAndRender(filePath, runs, url) {
  const pdfjs = await import(url);
  const answer = await window.__VELCOR_IPC__.invoke('read_file', { path: filePath });
  const bytes = Uint8Array.from(answer);
  const out = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    const doc = await pdfjs.getDocument({ data: bytes.slice() }).promise;
    const t1 = performance.now();
    const page = await doc.getPage(1);
    const base = page.getViewport({ scale: 1 });
    const viewport = page.getViewport({ scale: Math.max(300 / base.width, 170 / base.height) });
    const canvas = document.createElement('canvas');
    canvas.width = Math.floor(viewport.width);
    canvas.height = Math.floor(viewport.height);
    await page.render({ canvas: null, canvasContext: canvas.getContext('2d'), viewport }).promise;
    out.push({ open: t1 - t0, render: performance.now() - t1 });
  }
  return out;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-perf-'));
const big = path.join(dir, 'big.pdf');
fs.writeFileSync(big, makePdf(undefined, { padding: 10 * 1000 * 1000 }));

const launchStart = performance.now();
const app = await openApp();
try {
  await app.waitFor('.splash', 20000);
  const splashFound = performance.now() - launchStart;
  const paint = await app.execute(() => {
    const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    const nav = performance.getEntriesByType('navigation')[0];
    return { fcp: fcp ? fcp.startTime : null, domContentLoaded: nav ? nav.domContentLoadedEventEnd : null };
  });
  await app.waitFor('.startup-overlay', 20000);
  await app.execute(instrument);
  await app.click('.startup-btn-ghost');
  await app.waitFor(() => document.querySelector('.startup-overlay') === null);

  await app.click('.btn-browse');
  await app.pickFilesInChooser([big]);
  await app.waitFor(() => window.__previewAt, 120000);
  const log = await app.execute(() => ({ ipc: window.__ipcLog, previewAt: window.__previewAt }));
  const pick = log.ipc.find((e) => e.cmd === 'pick_files');
  const read = log.ipc.find((e) => e.cmd === 'read_file');
  const pdfUrl = (await app.requests()).find((u) => /\/assets\/pdf-[^/]*\.js$/.test(u));
  const split = await app.executeAsync(openAndRender, big, 3, pdfUrl);

  console.log(`file: ${fs.statSync(big).size} bytes`);
  console.log(`launch (session request) to splash in the DOM: ${ms(splashFound)}`);
  console.log(`page: DOMContentLoaded ${paint.domContentLoaded === null ? 'n/a' : ms(paint.domContentLoaded)}, first contentful paint ${paint.fcp === null ? 'n/a' : ms(paint.fcp)}`);
  console.log(`chooser answer to preview drawn: ${ms(log.previewAt - pick.parsed)}`);
  console.log(`  read_file: sent to headers ${ms(read.headers - read.sent)}, to the body read ${ms(read.parsed - read.sent)}`);
  console.log(`  after the body (byte array built and copied, document opened, preview rendered): ${ms(log.previewAt - read.parsed)}`);
  for (const [i, r] of split.entries()) console.log(`  run ${i + 1} in the page: open ${ms(r.open)}, render ${ms(r.render)}`);
} finally {
  await app.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
