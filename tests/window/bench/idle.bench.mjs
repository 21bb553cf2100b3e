// Benchmark of the idle window (not a test): the cores the app and its web
// processes use while nobody touches the window, on the start-up overlay and
// with 40 listed files, then with the extraction spinner on one card and on
// all 40 (stand-ins of the card's overlay); with GTK's animations on (window
// focused, then without the focus) and off (the page sees reduced motion; the
// spinner turns there too, so those stages are also measured unfocused). Each figure is several
// samples of SECONDS each, with the load average of the machine beside them.
//
//   tests/window/run.sh tests/window/bench/idle.bench.mjs build
//   SAMPLES=5 SECONDS=10 VELCOR_APP=/path/to/velcorpdf tests/window/run.sh ...
//
// Prints the figures and writes them to build/idle-bench.json.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appBinary, buildDir, descendants, focusMainWindow, openApp, sleep } from '../harness.mjs';
import { LETTER, letterOrderLines, textPdf } from '../ocr-fixtures.mjs';

const FILES = 40;
const SAMPLES = Number(process.env.SAMPLES ?? 3);
const SECONDS = Number(process.env.SECONDS ?? 10);
const SETTLE_MS = 3000;
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

// CPU ticks of every thread of the app's processes, keyed by process/thread;
// threads are named after their kind (the renderer's numbered threads as one).
function threadTicks(app) {
  const out = new Map();
  for (const pid of [app.pid, ...descendants(app.pid)]) {
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tasks) {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/-?\d+$/, '');
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        out.set(`${pid}/${tid}`, { name, ticks: Number(fields[11]) + Number(fields[12]) });
      } catch {}
    }
  }
  return out;
}

/** Cores used over one sample, and the threads that used them (above 0.02 cores). */
async function sample(app) {
  const before = threadTicks(app);
  const start = process.hrtime.bigint();
  await sleep(SECONDS * 1000);
  const after = threadTicks(app);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const byThread = {};
  let total = 0;
  for (const [key, { name, ticks }] of after) {
    const cores = (ticks - (before.get(key)?.ticks ?? 0)) / TICKS / seconds;
    total += cores;
    byThread[name] = (byThread[name] ?? 0) + cores;
  }
  const threads = Object.fromEntries(
    Object.entries(byThread)
      .filter(([, c]) => c > 0.02)
      .sort((a, b) => b[1] - a[1])
      .map(([n, c]) => [n, +c.toFixed(2)]),
  );
  return { cores: +total.toFixed(2), loadAverage: +os.loadavg()[0].toFixed(1), threads };
}

async function measure(app, what) {
  await sleep(SETTLE_MS);
  const samples = [];
  for (let i = 0; i < SAMPLES; i++) samples.push(await sample(app));
  const sorted = samples.map((s) => s.cores).sort((a, b) => a - b);
  const row = {
    what,
    medianCores: sorted[Math.floor(sorted.length / 2)],
    cores: samples.map((s) => s.cores),
    loadAverage: samples.map((s) => s.loadAverage),
    threads: samples[samples.length - 1].threads,
  };
  console.log(
    `${what.padEnd(30)} median ${row.medianCores.toFixed(2)} cores  [${row.cores.join(', ')}]  load [${row.loadAverage.join(', ')}]`,
  );
  return row;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-idle-bench-'));
const rows = [];
let app;
try {
  const paths = [];
  for (let i = 0; i < FILES; i++) {
    const file = path.join(dir, `order-${String(i).padStart(2, '0')}.pdf`);
    fs.writeFileSync(file, textPdf(LETTER, letterOrderLines(`PO-${48000 + i * 7}`, 'ACME TRADERS LTD')));
    paths.push(file);
  }
  for (const animations of [true, false]) {
    const mode = animations ? 'animations on' : 'animations off';
    app = await openApp({ animations });
    await app.waitFor(() => typeof window.__velcorFlows === 'object', 30000);
    await app.waitFor(
      () => [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Continue with Local')),
      30000,
    );
    const stages = async (stage, { unfocused = animations } = {}) => {
      await focusMainWindow(app);
      rows.push({ stage, mode, focused: true, ...(await measure(app, `${stage}, ${mode}`)) });
      if (!unfocused) return;
      await focusMainWindow(app, true);
      rows.push({ stage, mode, focused: false, ...(await measure(app, `${stage}, ${mode}, unfocused`)) });
      await focusMainWindow(app);
    };
    await stages('overlay');
    await app.execute(() =>
      [...document.querySelectorAll('button')].find((b) => b.textContent.includes('Continue with Local')).click(),
    );
    await app.executeAsync((p) => window.__velcorFlows.load(p), paths);
    // 40 = FILES (the function runs in the page).
    await app.waitFor(
      () => [...document.querySelectorAll('.card .preview-wrap canvas')].filter((c) => c.width > 0).length === 40,
      120000,
    );
    await stages(`${FILES} files`);
    // The overlay a card shows while it is extracted, on the first card and then on all.
    for (const spinners of [1, FILES]) {
      await app.execute((n) => {
        for (const wrap of [...document.querySelectorAll('.card .preview-wrap')].slice(0, n)) {
          if (wrap.querySelector('.card-overlay')) continue;
          const overlay = document.createElement('div');
          overlay.className = 'card-overlay';
          overlay.innerHTML = '<div class="ov-spinner"></div><span>Extracting OCR...</span>';
          wrap.prepend(overlay);
        }
      }, spinners);
      await stages(`${FILES} files, ${spinners} spinner(s)`, { unfocused: true });
    }
    await app.close();
    app = undefined;
  }
  const result = {
    date: new Date().toISOString(),
    binary: process.env.VELCOR_APP ?? appBinary,
    cpus: os.cpus().length,
    samples: SAMPLES,
    secondsPerSample: SECONDS,
    rows,
  };
  fs.mkdirSync(buildDir, { recursive: true });
  fs.writeFileSync(path.join(buildDir, 'idle-bench.json'), JSON.stringify(result, null, 2) + '\n');
} finally {
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
