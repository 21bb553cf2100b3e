// Ten heavy orders (6.8 MB each, a drawing of 1.2 M lines below the order)
// copied at once into the watched folder of a window in front, beside busy
// cores: each is named, and the page's longest answer, the web process's
// peak and what it keeps 60 s after Clear are logged. The page's own stalls
// (its event loop held for over half a second) are logged with the console
// lines written just before them, to tell what held it.
//
// Beside busy cores: BURST_BUSY busy loops (default 2) share this process's
// cores, so `taskset -c 0,1 tests/window/run.sh tests/window/bench/burst.bench.mjs build`
// runs the window on two busy cores. BURST_TRACE_S=N logs, instead, every
// console line and stall of the page's first N seconds after the copy, with
// the slow answers, and ends there.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { orderWithDrawing, pathLines } from '../flood-fixtures.mjs';
import { descendants, focusMainWindow, openApp, sleep } from '../harness.mjs';
import { writeFolder } from '../ocr-fixtures.mjs';
import { pageHelpers } from '../page.mjs';
import { cardsOf, webProcessMemory } from '../probe.mjs';

const COUNT = 10;
const BUSY = Number(process.env.BURST_BUSY ?? 2);

/** Ends a run that only traced the first seconds. */
class TraceDone extends Error {}

let app;
const { until, recordToasts, toasts, clickButton } = pageHelpers(() => app, { timeoutMs: 60000 });

/** Busy loops on this process's cores, stopped by their pids. */
function busyLoops(count) {
  const loops = Array.from({ length: count }, () => spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  return () => {
    for (const loop of loops) {
      try {
        process.kill(loop.pid, 'SIGKILL');
      } catch {}
    }
  };
}

/** Current resident memory of the web process, in MB. */
function webRssMb() {
  for (const pid of descendants(app.pid)) {
    try {
      if (fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() !== 'WebKitWebProces') continue;
      return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) / 1024;
    } catch {}
  }
  return 0;
}

/**
 * In the page: the stalls of its event loop (a 50 ms timer late by over
 * 500 ms) and its console lines, each with the page's clock.
 */
const instrumentPage = () =>
  app.execute(() => {
    window.__burst = { lines: [], stalls: [] };
    for (const level of ['log', 'warn', 'error']) {
      const original = console[level].bind(console);
      console[level] = (...args) => {
        const text = args.map((a) => (typeof a === 'string' ? a : a instanceof Error ? a.message : String(a))).join(' ');
        window.__burst.lines.push([Math.round(performance.now()), text.slice(0, 160)]);
        if (window.__burst.lines.length > 20000) window.__burst.lines.splice(0, 10000);
        original(...args);
      };
    }
    // The bridge's requests and answers, to place the reading of the files.
    const fetchOf = window.fetch.bind(window);
    window.fetch = (url, init) => {
      const name = String(url).replace(/^app:\/\/localhost\//, '');
      const began = performance.now();
      return fetchOf(url, init).then((response) => {
        console.log(`[fetch] answer ${name} after ${Math.round(performance.now() - began)} ms`);
        const read = response.arrayBuffer.bind(response);
        response.arrayBuffer = () =>
          read().then((buffer) => {
            console.log(`[fetch] body of ${name}: ${buffer.byteLength} bytes after ${Math.round(performance.now() - began)} ms`);
            return buffer;
          });
        return response;
      });
    };
    let last = performance.now();
    setInterval(() => {
      const now = performance.now();
      if (now - last > 550) window.__burst.stalls.push([Math.round(last), Math.round(now - last)]);
      last = now;
    }, 50);
  });

/** The page's stalls with the console lines written in the second before each began and while it lasted. */
const stallReport = () =>
  app.execute(() => {
    const { lines, stalls } = window.__burst;
    return stalls.map(([at, ms]) => ({
      at,
      ms,
      before: lines.filter(([t]) => t >= at - 1000 && t <= at + ms).map(([t, text]) => `${t - at}: ${text}`).slice(-8),
    }));
  });

/**
 * Asks the page for a script every 250 ms until `stop()`; gives the longest
 * answer and when it came (an unanswered script counts as its whole wait).
 */
function answerWatch() {
  let running = true;
  const figures = { longestMs: 0, longestAt: 0, over2s: 0, unanswered: 0, slow: [] };
  const began = Date.now();
  const loop = (async () => {
    while (running) {
      const start = Date.now();
      await app.execute(() => 1).catch(() => (figures.unanswered += 1));
      const took = Date.now() - start;
      if (took > 2000) figures.over2s += 1;
      if (took > 1000) figures.slow.push([start - began, took]);
      if (took > figures.longestMs) Object.assign(figures, { longestMs: took, longestAt: (start - began) / 1000 });
      await sleep(250);
    }
  })();
  return async () => {
    running = false;
    await loop;
    return figures;
  };
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-burst-'));
const stopBusy = busyLoops(BUSY);
try {
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
  await instrumentPage();
  await focusMainWindow(app);

  const drawing = pathLines(1_200_000);
  const staged = writeFolder(
    path.join(dir, 'staged'),
    Object.fromEntries(
      Array.from({ length: COUNT }, (_, i) => [`heavy-${i + 1}.pdf`, orderWithDrawing(`PO-${81001 + i}`, 'ACME TRADING LTD', drawing)]),
    ),
  );
  const size = fs.statSync(staged[0]).size;
  const watched = path.join(dir, 'watched');
  fs.mkdirSync(watched);
  const started = await app.executeAsync((folder) => window.__VELCOR_IPC__.invoke('watch_start', { folder }), watched);
  assert.equal(started?.ok, true, JSON.stringify(started));

  const memory = webProcessMemory(app);
  await sleep(5000);
  const beforeMb = webRssMb();
  memory.start();
  const stopAnswers = answerWatch();
  const began = Date.now();
  await app.execute(() => console.log('[bench] copy'));
  if (process.env.BURST_TRACE_S) console.log(`copy at ${(Date.now() / 1000).toFixed(3)}`);
  for (const file of staged) fs.copyFileSync(file, path.join(watched, path.basename(file)));
  const traceS = Number(process.env.BURST_TRACE_S ?? 0);
  if (traceS > 0) {
    // Only the first seconds of the burst, with every console line of the page.
    await sleep(traceS * 1000);
    const { lines, stalls } = await app.execute(() => window.__burst);
    const copied = lines.find(([, text]) => text === '[bench] copy')?.[0] ?? 0;
    const events = [
      ...lines.filter(([t]) => t >= copied - 2000).map(([t, text]) => [t, text]),
      ...stalls.filter(([t]) => t >= copied - 2000).map(([t, ms]) => [t, `**** stall of ${ms} ms begins`]),
    ].sort((a, b) => a[0] - b[0]);
    for (const [t, text] of events) console.log(`${t - copied}: ${text}`);
    const answers = await stopAnswers();
    memory.stop();
    console.log(`longest answer so far ${answers.longestMs} ms; answers over 1 s (asked at ms after the copy, took ms): ${JSON.stringify(answers.slow)}`);
    throw new TraceDone();
  }
  let named = 0;
  let figures;
  let peakMb;
  try {
    await until(
      (n) => [...document.querySelectorAll('.card .fname-input')].filter((input) => input.value).length === n &&
        !document.querySelector('.card-overlay'),
      COUNT,
      40 * 60_000,
      `${COUNT} cards named`,
    );
    named = Date.now();
  } finally {
    figures = await stopAnswers();
    peakMb = memory.stop();
  }
  const shown = await cardsOf(app);
  const expected = Array.from({ length: COUNT }, (_, i) => `heavy-${i + 1}.pdf -> PO-${81001 + i}_ACME-TRADING-LTD.pdf`);
  const got = shown.map((c) => `${c.name} -> ${c.suggested}`).sort((a, b) => a.localeCompare(b, "en", { numeric: true }));
  await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));

  await clickButton('🗑 Clear');
  await until(() => document.querySelectorAll('.card').length === 0);
  await sleep(60_000);
  const afterClearMb = webRssMb();
  // A diagnostic build may offer to end the page's PDF worker: what it kept shows then.
  let afterWorkerMb = null;
  if (await app.execute(() => typeof window.__endPdfWorker === 'function')) {
    await app.execute(() => window.__endPdfWorker());
    await sleep(20_000);
    afterWorkerMb = webRssMb();
  }
  const stalls = await stallReport();

  console.log(
    `${COUNT} orders of ${(size / 1e6).toFixed(1)} MB copied at once, ${BUSY} busy loops on ${os.availableParallelism()} cores: ` +
      `named at ${((named - began) / 1000).toFixed(0)} s; longest answer ${figures.longestMs} ms (at ${figures.longestAt.toFixed(0)} s), ` +
      `${figures.over2s} answers over 2 s, ${figures.unanswered} unanswered; web process ${beforeMb.toFixed(0)} MB before, ` +
      `peak ${peakMb.toFixed(0)} MB, ${afterClearMb.toFixed(0)} MB 60 s after Clear` +
      (afterWorkerMb === null ? '' : `, ${afterWorkerMb.toFixed(0)} MB 20 s after the PDF worker ended`),
  );
  for (const stall of stalls) console.log(`stall of ${stall.ms} ms at ${stall.at} ms:\n  ${stall.before.join('\n  ')}`);
  assert.deepEqual(got, expected);
  assert.deepEqual((await toasts()).filter((t) => t.includes('❌')), []);
} catch (error) {
  if (!(error instanceof TraceDone)) throw error;
} finally {
  stopBusy();
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
