// A folder dump: DUMP_COUNT small orders (default 100) copied at once into the
// watched folder of one window. Logs when the first card is named and when all
// are, counted from the copy, the time a file costs (all named / count), the
// page's longest answer to a script meanwhile and the web process's peak.
// DUMP_CAP_S ends the run after that many seconds with what was named by then.
//
//   DUMP_COUNT=1000 taskset -c 0,1 tests/window/run.sh tests/window/bench/dump.bench.mjs build

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { focusMainWindow, openApp, sleep } from '../harness.mjs';
import { writeFolder } from '../ocr-fixtures.mjs';
import { pageHelpers } from '../page.mjs';
import { cardsOf, webProcessMemory } from '../probe.mjs';
import { nameOf, orderPdf } from '../true-names.mjs';

const COUNT = Number(process.env.DUMP_COUNT ?? 100);
const CAP_S = Number(process.env.DUMP_CAP_S ?? 0);
const CUSTOMER = 'DUMPED ORDERS LTD';
const orderOf = (i) => `PO-${600001 + i}`;
const fileOf = (i) => `dump-${String(i + 1).padStart(5, '0')}.pdf`;

let app;
const { clickButton, recordToasts, toasts } = pageHelpers(() => app, { timeoutMs: 120_000 });

/**
 * Asks the page for a script every 250 ms until the returned stop is called;
 * gives the longest answer and when it was asked (an unanswered script counts
 * as its whole wait).
 */
function answerWatch(began) {
  let running = true;
  const figures = { longestMs: 0, longestAt: 0, over2s: 0, unanswered: 0 };
  const loop = (async () => {
    while (running) {
      const start = Date.now();
      await app.execute(() => 1).catch(() => (figures.unanswered += 1));
      const took = Date.now() - start;
      if (took > 2000) figures.over2s += 1;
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

/** Cards that propose a name with no extraction running. */
const namedCount = () =>
  app.execute(
    () =>
      [...document.querySelectorAll('.card')].filter((c) => !c.querySelector('.card-overlay') && c.querySelector('.fname-input')?.value)
        .length,
  );

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-dump-'));
try {
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
  await focusMainWindow(app);

  const staged = writeFolder(
    path.join(dir, 'staged'),
    Object.fromEntries(Array.from({ length: COUNT }, (_, i) => [fileOf(i), orderPdf(orderOf(i), CUSTOMER)])),
  );
  const size = fs.statSync(staged[0]).size;
  const watched = path.join(dir, 'watched');
  fs.mkdirSync(watched);
  const started = await app.executeAsync((folder) => window.__VELCOR_IPC__.invoke('watch_start', { folder }), watched);
  assert.equal(started?.ok, true, JSON.stringify(started));

  const memory = webProcessMemory(app);
  await sleep(3000);
  memory.start();
  const began = Date.now();
  const stopAnswers = answerWatch(began);
  for (const file of staged) fs.copyFileSync(file, path.join(watched, path.basename(file)));
  const copiedMs = Date.now() - began;

  let firstMs = null;
  let allMs = null;
  let named = 0;
  const capAt = CAP_S > 0 ? began + CAP_S * 1000 : Infinity;
  while (Date.now() < capAt) {
    named = await namedCount();
    if (named > 0 && firstMs === null) firstMs = Date.now() - began;
    if (named === COUNT) {
      allMs = Date.now() - began;
      break;
    }
    await sleep(firstMs === null ? 100 : 1000);
  }
  const answers = await stopAnswers();
  const peakMb = memory.stop();

  const shown = await cardsOf(app);
  const expected = new Map(Array.from({ length: COUNT }, (_, i) => [fileOf(i), nameOf(orderOf(i), CUSTOMER)]));
  const wrong = shown.filter((c) => c.suggested && expected.get(c.name) !== c.suggested);
  const failures = (await toasts()).filter((t) => t.includes('❌'));
  const seconds = (ms) => (ms === null ? '-' : (ms / 1000).toFixed(1));
  console.log(
    `${COUNT} orders of ${size} bytes copied in ${seconds(copiedMs)} s on ${os.availableParallelism()} cores: ` +
      `first named at ${seconds(firstMs)} s, ` +
      (allMs === null
        ? `${named} of ${COUNT} named when the cap of ${CAP_S} s came (${((CAP_S * 1000) / Math.max(named, 1)).toFixed(0)} ms a file named so far)`
        : `all named at ${seconds(allMs)} s (${(allMs / COUNT).toFixed(0)} ms a file)`) +
      `; ${shown.length} cards, ${wrong.length} named wrong; longest answer ${answers.longestMs} ms (at ${answers.longestAt.toFixed(0)} s), ` +
      `${answers.over2s} answers over 2 s, ${answers.unanswered} unanswered; web process peak ${peakMb.toFixed(0)} MB`,
  );
  await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
  assert.deepEqual(wrong, []);
  assert.deepEqual(failures, []);
  if (allMs !== null) assert.equal(shown.length, COUNT);
} finally {
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
