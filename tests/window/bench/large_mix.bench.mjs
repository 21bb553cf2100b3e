// Three large orders (LARGE_MIX_MB each, default 650) and three small ones,
// each written whole beside the watched folder and moved in at once. Logs when
// each is named, counted from the move, the page's longest answer to a script
// meanwhile, the web process's peak, and then what a Rename of each large card
// costs the web process (its peak during the Rename over its size before) and
// the bytes the page was sent for it. Ends with the targets: all six named right,
// a peak under 2.5 GB, no answer over 2 s, no Rename that grows the web process
// by a large file's size. LARGE_MIX_CAP_S bounds the wait for the names, and a
// wait ends after LARGE_MIX_STALL_S (120) with no new name and no read on its way.
//
//   LARGE_MIX_MB=650 taskset -c 0,1 tests/window/run.sh tests/window/bench/large_mix.bench.mjs build

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, descendants, focusMainWindow, openApp, sleep } from '../harness.mjs';
import { pageHelpers } from '../page.mjs';
import { webProcessMemory } from '../probe.mjs';
import { nameOf, orderPdf, renameOutcome, toastCount, wronglyNamed, writeBigOrder } from '../true-names.mjs';

const MB = Number(process.env.LARGE_MIX_MB ?? 650);
const CAP_S = Number(process.env.LARGE_MIX_CAP_S ?? 1800);
const PEAK_TARGET_MB = 2500;
const ANSWER_TARGET_MS = 2000;
// Nothing named and no read on its way for this long: the rest never will be.
const STALL_S = Number(process.env.LARGE_MIX_STALL_S ?? 120);

let app;
const { until, clickButton, recordToasts, toasts } = pageHelpers(() => app, { timeoutMs: CAP_S * 1000 });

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

/** Bytes the page was sent as answers so far (byte answers and JSON text); null without the automation counter. */
const sentToPage = () =>
  app.executeAsync(() =>
    fetch('app://localhost/__automation/bytes', { cache: 'no-store' }).then((r) => (r.ok ? r.json() : null), () => null),
  );
const sentDelta = (after, before) => (after && before ? after.bytes + after.json - before.bytes - before.json : null);

/** Asks the page for a script every 250 ms; the returned stop gives the longest answer. */
function answerWatch(began) {
  let running = true;
  const figures = { longestMs: 0, longestAt: 0, over2s: 0 };
  const loop = (async () => {
    while (running) {
      const start = Date.now();
      await app.execute(() => 1).catch(() => {});
      const took = Date.now() - start;
      if (took > ANSWER_TARGET_MS) figures.over2s += 1;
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

/** Until no read is on its way and none began for 5 s. */
async function readsQuiet() {
  let last = '';
  let since = Date.now();
  while (Date.now() - since < 5000) {
    const calls = await app.execute(() => window.__velcorFlows.commandCalls().read_file ?? { count: 0, ms: [] });
    const now = `${calls.count}/${calls.ms.length}`;
    if (now !== last || calls.count !== calls.ms.length) [last, since] = [now, Date.now()];
    await sleep(500);
  }
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-large-mix-'));
try {
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
  await focusMainWindow(app);
  const watched = path.join(dir, 'watched');
  fs.mkdirSync(watched);
  const staging = path.join(dir, 'staging'); // the same file system: the move is a rename
  fs.mkdirSync(staging);

  const orders = [
    { file: 'large-1.pdf', order: ['PO-96001', 'FIRST LARGE LTD'], large: true },
    { file: 'large-2.pdf', order: ['PO-96002', 'SECOND LARGE LTD'], large: true },
    { file: 'large-3.pdf', order: ['PO-96003', 'THIRD LARGE LTD'], large: true },
    { file: 'small-1.pdf', order: ['PO-96101', 'FIRST SMALL LTD'], large: false },
    { file: 'small-2.pdf', order: ['PO-96102', 'SECOND SMALL LTD'], large: false },
    { file: 'small-3.pdf', order: ['PO-96103', 'THIRD SMALL LTD'], large: false },
  ];
  for (const { file, order, large } of orders) {
    const staged = path.join(staging, file);
    if (large) writeBigOrder(staged, ...order, MB * 1e6);
    else fs.writeFileSync(staged, orderPdf(...order));
  }
  const largeSize = fs.statSync(path.join(staging, 'large-1.pdf')).size;
  const started = await app.executeAsync((folder) => window.__VELCOR_IPC__.invoke('watch_start', { folder }), watched);
  assert.equal(started?.ok, true, JSON.stringify(started));

  await sleep(3000);
  const memory = webProcessMemory(app);
  const beforeMb = webRssMb();
  const sentBefore = await sentToPage();
  memory.start();
  const began = Date.now();
  const stopAnswers = answerWatch(began);
  for (const { file } of orders) fs.renameSync(path.join(staging, file), path.join(watched, file));

  // Until all six are named, the cap, or a minute with no new name and no read on its way.
  const namedAt = new Map();
  let lastChange = Date.now();
  let lastState = '';
  let state;
  while (namedAt.size < orders.length && Date.now() - began < CAP_S * 1000 && Date.now() - lastChange < STALL_S * 1000) {
    state = await app.execute(() => {
      const calls = window.__velcorFlows.commandCalls().read_file ?? { count: 0, ms: [] };
      return {
        proposals: Object.fromEntries(
          [...document.querySelectorAll('.card')]
            .filter((c) => !c.querySelector('.card-overlay'))
            .map((c) => [c.querySelector('.orig-name')?.textContent?.trim(), c.querySelector('.fname-input')?.value]),
        ),
        readsOnTheirWay: calls.count - calls.ms.length,
        reading: [...document.querySelectorAll('.reading-card')].map((c) => c.textContent.trim()),
      };
    }).catch((e) => ({ proposals: {}, readsOnTheirWay: 0, reading: [], error: `no answer: ${e.message}` }));
    for (const { file, order } of orders) {
      if (!namedAt.has(file) && state.proposals[file] === nameOf(...order)) namedAt.set(file, (Date.now() - began) / 1000);
    }
    const now = JSON.stringify([namedAt.size, state.readsOnTheirWay, state.reading, state.error]);
    if (now !== lastState || state.readsOnTheirWay > 0) [lastState, lastChange] = [now, Date.now()];
    await sleep(1000);
  }
  const answers = await stopAnswers();
  const peakMb = memory.stop();
  const sentNamed = await sentToPage();
  const alive = memory.alive();
  const shownToasts = await toasts();
  console.log(
    `3 orders of ${(largeSize / 1e6).toFixed(0)} MB and 3 small ones moved in at once on ${os.availableParallelism()} cores: ` +
      `named at ${orders.map(({ file }) => `${file} ${namedAt.has(file) ? `${namedAt.get(file).toFixed(1)} s` : 'never'}`).join(', ')}` +
      ` (waited ${((Date.now() - began) / 1000).toFixed(0)} s); ` +
      `longest answer ${answers.longestMs} ms (at ${answers.longestAt.toFixed(0)} s), ${answers.over2s} over 2 s; ` +
      `web process ${beforeMb.toFixed(0)} MB before, peak ${peakMb.toFixed(0)} MB${alive ? '' : ' (it ended meanwhile)'}; ` +
      `sent to the page ${sentDelta(sentNamed, sentBefore) === null ? '(no counter)' : `${(sentDelta(sentNamed, sentBefore) / 1e6).toFixed(0)} MB`} ` +
      `for ${((3 * largeSize) / 1e6).toFixed(0)} MB of files`,
  );
  if (namedAt.size < orders.length) {
    console.log(`at the end: ${JSON.stringify(state)}; toasts: ${JSON.stringify(shownToasts)}`);
    await app.screenshot(path.join(buildDir, 'window-shots', 'large-mix-unnamed.png')).then((f) => console.log(`screen: ${f}`), () => {});
  }

  // Rename of each large card, one after another. The watch would take each
  // renamed file for a new one and read it again: it is stopped first.
  await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
  const renames = [];
  for (const { file, order } of orders.filter((o) => o.large && namedAt.has(o.file))) {
    const rename = webProcessMemory(app);
    const rssBefore = webRssMb();
    const sent = await sentToPage();
    const since = await toastCount(app);
    const clicked = Date.now();
    rename.start();
    await clickButton('✏ Rename', { card: file });
    const outcome = await renameOutcome(until, since, CAP_S * 1000);
    await readsQuiet();
    const renamePeak = rename.stop();
    renames.push({
      file,
      outcome,
      seconds: (Date.now() - clicked) / 1000,
      growthMb: renamePeak - rssBefore,
      sentMb: sentDelta(await sentToPage(), sent),
      renamed: fs.existsSync(path.join(watched, nameOf(...order))),
    });
  }
  for (const r of renames) {
    console.log(
      `Rename of ${r.file}: "${r.outcome}" after ${r.seconds.toFixed(1)} s; web process grew ${r.growthMb.toFixed(0)} MB at its peak; ` +
        `sent to the page ${r.sentMb === null ? '(no counter)' : `${(r.sentMb / 1e6).toFixed(1)} MB`}`,
    );
  }

  assert.deepEqual(orders.filter(({ file }) => !namedAt.has(file)).map(({ file }) => file), [], 'orders never named');
  assert.equal(renames.length, 3);
  assert.deepEqual(await wronglyNamed(watched), []);
  assert.deepEqual((await toasts()).filter((t) => t.includes('❌')), []);
  for (const r of renames) assert.ok(r.renamed && r.outcome.includes('✅ Renamed →'), `${r.file}: ${r.outcome}`);
  assert.ok(peakMb < PEAK_TARGET_MB, `web process peak ${peakMb.toFixed(0)} MB, target under ${PEAK_TARGET_MB} MB`);
  assert.ok(answers.longestMs <= ANSWER_TARGET_MS, `longest answer ${answers.longestMs} ms, target ${ANSWER_TARGET_MS} ms`);
  for (const r of renames) {
    assert.ok(r.growthMb < largeSize / 1e6 / 2, `Rename of ${r.file} grew the web process by ${r.growthMb.toFixed(0)} MB`);
  }
} finally {
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
