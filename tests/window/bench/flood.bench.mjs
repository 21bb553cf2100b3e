// Benchmark, not a test: what one small hostile PDF costs the window. For
// each input, in a window of its own (after a small file has started the PDF
// library): the peak resident memory of the web process (sampled every
// 250 ms and its kernel high-water mark), the time from the load to the card
// settled (document opened, picture drawn or given up) and to the end of an
// Extract of that card, then (for an order with a heavy drawing below it) to
// its full-page view open, the slowest answer of the page meanwhile, and what
// the card shows.
//   tests/window/run.sh tests/window/bench/flood.bench.mjs build
// FLOOD_INPUTS picks inputs by name (comma-separated); VELCOR_APP runs
// another build of the program; FLOOD_LIMIT_S caps each step (300 s).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { descendants, openApp, sleep } from '../harness.mjs';
import { letterOrderLines, LETTER, textPdf } from '../ocr-fixtures.mjs';
import {
  longStringPdf,
  meshOrderPdf,
  nestedType3OrderPdf,
  repeatedContentPdf,
  showTextArrayPdf,
  textFloodOrderPdf,
  type3FloodPdf,
  type3GraphicsStateFloodPdf,
  whiteSpacePdf,
} from '../flood-fixtures.mjs';

const INPUTS = {
  'type3-50k-x100': () => type3FloodPdf({ lines: 50_000, times: 100 }),
  'type3-20k-x100': () => type3FloodPdf({ lines: 20_000, times: 100 }),
  'tj-5M-strings': () => showTextArrayPdf(5_000_000),
  'string-50M-chars': () => longStringPdf(50_000_000),
  'tj-1M-elements': () => showTextArrayPdf(500_000, '(A) 667 '),
  'white-space-1GB': () => whiteSpacePdf(1 << 30),
  'type3-gs-50k-x100': () => type3GraphicsStateFloodPdf({ lines: 50_000, times: 100 }),
  'type3-nested-6': () => nestedType3OrderPdf(letterOrderLines('PO-5150', 'ACME TRADERS LTD'), { depth: 6 }),
  'order-mesh-30k-triangles': () => meshOrderPdf(letterOrderLines('PO-6120', 'HARBOUR SUPPLIES LTD'), { triangles: 30_000 }),
  'order-text-250k-items': () => textFloodOrderPdf(letterOrderLines('PO-7340', 'NORTH AGENCIES LTD'), { items: 250_000 }),
  // Floods of operations that the drawing limits already stopped.
  'q-Q-256MB': () => repeatedContentPdf('q Q ', 256 << 20),
  'q-Q-1GB': () => repeatedContentPdf('q Q ', 1 << 30),
};
const chosen = process.env.FLOOD_INPUTS ? process.env.FLOOD_INPUTS.split(',') : Object.keys(INPUTS).filter((name) => !name.startsWith('q-Q'));
const limitMs = Number(process.env.FLOOD_LIMIT_S ?? 300) * 1000;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-flood-bench-'));
const warmUp = path.join(dir, 'warm-up.pdf');
fs.writeFileSync(warmUp, textPdf(LETTER, letterOrderLines('PO-1001', 'ACME TRADERS LTD')));

const comm = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};
const kib = (pid, key) => {
  try {
    return Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
  } catch {
    return 0;
  }
};

/** Polls `fn` in the page until truthy or `ms` passed; gives the time it took, or null. */
async function waitInPage(app, fn, ms) {
  const began = Date.now();
  while (Date.now() - began < ms) {
    try {
      if (await app.execute(fn)) return Date.now() - began;
    } catch {
      // a page too busy to answer within the driver's limit: ask again
    }
    await sleep(250);
  }
  return null;
}

async function measure(name) {
  const file = path.join(dir, `${name}.pdf`);
  fs.writeFileSync(file, INPUTS[name]());
  const size = fs.statSync(file).size;
  const app = await openApp();
  try {
    const web = descendants(app.pid).find((pid) => comm(pid) === 'WebKitWebProces');
    await app.waitFor(() => typeof window.__velcorFlows === 'object', 30000);
    await app.waitFor('.startup-overlay', 30000);
    await app.click('.startup-btn-ghost');
    await app.waitFor(() => document.querySelector('.startup-overlay') === null, 20000);
    await app.executeAsync((p) => window.__velcorFlows.load(p), [warmUp]);
    await app.execute(() => {
      window.__toasts = [];
      new MutationObserver(() => {
        const text = document.querySelector('.toast')?.textContent ?? '';
        if (text && window.__toasts[window.__toasts.length - 1] !== text) window.__toasts.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await sleep(1000);

    fs.writeFileSync(`/proc/${web}/clear_refs`, '5');
    const before = kib(web, 'VmRSS');
    let peak = before;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        peak = Math.max(peak, kib(web, 'VmRSS'));
        await sleep(250);
      }
    })();
    let slowest = 0;
    let probing = true;
    const probe = (async () => {
      while (probing) {
        const began = Date.now();
        try {
          await app.execute(() => 1);
        } catch {}
        slowest = Math.max(slowest, Date.now() - began);
        await sleep(250);
      }
    })();

    const began = Date.now();
    await app.execute((p) => {
      window.__floodLoaded = false;
      window.__velcorFlows.load([p]).then(() => (window.__floodLoaded = true));
    }, file);
    const loaded = await waitInPage(app, () => window.__floodLoaded, limitMs);
    let extracted = null;
    if (loaded !== null) {
      const clickAt = Date.now();
      await app.execute((n) => {
        const card = [...document.querySelectorAll('.card')].find((c) => c.querySelector('.orig-name')?.textContent?.trim() === n);
        [...card.querySelectorAll('button')].find((b) => b.textContent.includes('Extract') && !b.disabled)?.click();
      }, `${name}.pdf`);
      const toastWait = await waitInPage(app, () => window.__toasts.some((t) => /Extracted|Extraction failed|No text/.test(t)), limitMs);
      extracted = toastWait === null ? null : Date.now() - clickAt;
    }
    let fullPage = null;
    if (extracted !== null && name.startsWith('order-')) {
      const clickAt = Date.now();
      await app.execute((n) => {
        const card = [...document.querySelectorAll('.card')].find((c) => c.querySelector('.orig-name')?.textContent?.trim() === n);
        card?.querySelector('.preview-wrap')?.click();
      }, `${name}.pdf`);
      const opened = await waitInPage(app, () => !!document.querySelector('.fullpage-overlay'), limitMs);
      fullPage = opened === null ? `> ${limitMs / 1000}` : ((Date.now() - clickAt) / 1000).toFixed(1);
    }
    const total = Date.now() - began;
    probing = false;
    sampling = false;
    await Promise.all([probe, sampler]);
    const hwm = kib(web, 'VmHWM');
    const alive = fs.existsSync(`/proc/${web}`);
    let card = null;
    let toasts = [];
    try {
      card = await app.execute((n) => {
        const c = [...document.querySelectorAll('.card')].find((el) => el.querySelector('.orig-name')?.textContent?.trim() === n);
        return c && { picture: !!c.querySelector('.preview-wrap canvas'), suggested: c.querySelector('.fname-input')?.value ?? '' };
      }, `${name}.pdf`);
      toasts = await app.execute(() => window.__toasts.slice());
    } catch {}
    return {
      name,
      size,
      loadS: loaded === null ? `> ${limitMs / 1000}` : (loaded / 1000).toFixed(1),
      extractS: extracted === null ? (loaded === null ? '-' : `> ${limitMs / 1000}`) : (extracted / 1000).toFixed(1),
      fullPageS: fullPage ?? '-',
      totalS: (total / 1000).toFixed(1),
      slowestAnswerS: (slowest / 1000).toFixed(1),
      peakMiB: Math.round(Math.max(peak, hwm) / 1024),
      aboveMiB: Math.round((Math.max(peak, hwm) - before) / 1024),
      webAlive: alive,
      picture: card?.picture ?? null,
      suggested: card?.suggested ?? '',
      toast: toasts.filter((t) => /Extract|No text/.test(t)).pop() ?? '',
    };
  } finally {
    await app.close();
  }
}

console.log(`binary: ${process.env.VELCOR_APP ?? 'build/velcorpdf'}; one run each on a shared machine`);
const rows = [];
try {
  for (const name of chosen) {
    const row = await measure(name);
    rows.push(row);
    console.log(JSON.stringify(row));
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log('| input | size | load s | Extract s | full page s | slowest answer s | peak web MiB (above start) | picture | name | toast |');
console.log('|---|---|---|---|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(
    `| ${r.name} | ${(r.size / 1024).toFixed(0)} KB | ${r.loadS} | ${r.extractS} | ${r.fullPageS} | ${r.slowestAnswerS} | ${r.peakMiB} (${r.aboveMiB}) | ${r.picture} | ${r.suggested || '-'} | ${r.toast} |`,
  );
}
