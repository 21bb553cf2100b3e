// Benchmark, not a test: the time from the end of a write into the watched
// folder to the card's proposed name, on the page's clock, for an order
// written whole at once, for a new order appended by path that paused 6 s
// before its startxref, and for an incremental update through one open file
// that paused 6 s halfway. A name shown before the write ended (from a part
// of the file) counts below zero.
//   tests/window/run.sh tests/window/bench/settle.bench.mjs build
// (`taskset -c 0,1` in front for two cores; SETTLE_ROUNDS sets the rounds.)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp, sleep } from '../harness.mjs';
import { pageHelpers } from '../page.mjs';
import { cardProposes, nameOf, orderPdf, orderUpdate, startWatch, stopWatch, timeProposal } from '../true-names.mjs';

const ROUNDS = Number(process.env.SETTLE_ROUNDS ?? 3);
const PAUSE_MS = 6000;

const orders = {
  whole: (n) => [`PO-4${n}001`, 'WHOLE AT ONCE LTD'],
  pausedByPath: (n) => [`PO-4${n}002`, 'PAUSED BY PATH LTD'],
  updateThroughOneFile: (n) => [`PO-4${n}903`, 'UPDATED THROUGH ONE FILE LTD'],
};

const kinds = {
  async whole(file, order) {
    fs.writeFileSync(file, orderPdf(...order));
  },
  async pausedByPath(file, order) {
    const bytes = orderPdf(...order);
    const cut = bytes.indexOf('startxref');
    fs.appendFileSync(file, bytes.subarray(0, cut));
    await sleep(PAUSE_MS);
    fs.appendFileSync(file, bytes.subarray(cut));
  },
  async updateThroughOneFile(file, order) {
    const base = orderPdf('PO-40003', 'FIRST REVISION LTD');
    const change = orderUpdate(base, ...order);
    const half = Math.floor(change.length / 2);
    const fd = fs.openSync(file, 'w');
    try {
      fs.writeSync(fd, Buffer.concat([base, change.subarray(0, half)]));
      await sleep(PAUSE_MS);
      fs.writeSync(fd, change.subarray(half));
    } finally {
      fs.closeSync(fd);
    }
  },
};

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-settle-'));
let app;
try {
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  const { until, clickButton } = pageHelpers(() => app, { timeoutMs: 120000 });
  await clickButton('Continue with Local →');
  const results = Object.fromEntries(Object.keys(kinds).map((k) => [k, []]));
  for (let round = 0; round < ROUNDS; round++) {
    for (const [kind, write] of Object.entries(kinds)) {
      const folder = path.join(dir, `${kind}-${round}`);
      fs.mkdirSync(folder);
      await startWatch(app, folder);
      const file = path.join(folder, 'scan.pdf');
      // Watched from before the write: a name shown before its end (from a part) counts below zero.
      const order = orders[kind](round);
      const proposal = await timeProposal(app, 'scan.pdf', nameOf(...order));
      await write(file, order);
      const endedAt = Date.now();
      await cardProposes(until, 'scan.pdf', nameOf(...order));
      const ms = (await proposal.shownAt()) - endedAt;
      results[kind].push(ms);
      console.log(`${kind} round ${round + 1}: ${ms} ms from the end of the write to the name`);
      await stopWatch(app);
      await clickButton('🗑 Clear');
      await until(() => document.querySelectorAll('.card').length === 0);
    }
  }
  for (const [kind, times] of Object.entries(results)) {
    const sorted = times.slice().sort((a, b) => a - b);
    console.log(`${kind}: median ${sorted[Math.floor(sorted.length / 2)]} ms, min ${sorted[0]}, max ${sorted.at(-1)} (${times.length} rounds)`);
  }
} finally {
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
