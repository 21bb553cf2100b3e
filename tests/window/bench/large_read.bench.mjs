// A large order (500 MB by default, LARGE_READ_MB sets another size) dropped
// into the watched folder, three small ones 0.3 s later: logs when each small
// one and the large one are named, counted from its own arrival, the page's
// longest answer meanwhile and the web process's peak.
//
//   taskset -c 0,1 tests/window/run.sh tests/window/bench/large_read.bench.mjs build

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp, sleep } from '../harness.mjs';
import { pageHelpers } from '../page.mjs';
import { webProcessMemory } from '../probe.mjs';
import { bigOrderPdf, cardProposes, nameOf, orderPdf } from '../true-names.mjs';

const MB = Number(process.env.LARGE_READ_MB ?? 500);

let app;
const { until, clickButton, recordToasts, toasts } = pageHelpers(() => app, { timeoutMs: 600_000 });
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-large-read-'));

/** Moves a file written beside the folder in, whole; the time it arrived. */
function drop(watched, name, bytes) {
  const staged = path.join(dir, `.${name}`);
  fs.writeFileSync(staged, bytes);
  fs.renameSync(staged, path.join(watched, name));
  return Date.now();
}

try {
  delete process.env.GROQ_API_KEY;
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
  const watched = path.join(dir, 'watched');
  fs.mkdirSync(watched);
  const started = await app.executeAsync((folder) => window.__VELCOR_IPC__.invoke('watch_start', { folder }), watched);
  assert.equal(started?.ok, true, JSON.stringify(started));

  const large = ['PO-9500', 'LARGE FILE LTD'];
  const small = [
    ['PO-9501', 'FIRST SMALL LTD'],
    ['PO-9502', 'SECOND SMALL LTD'],
    ['PO-9503', 'THIRD SMALL LTD'],
  ];
  const largeBytes = bigOrderPdf(...large, MB * 1e6);
  const smallBytes = small.map((order) => orderPdf(...order));

  const memory = webProcessMemory(app);
  memory.start();
  let running = true;
  let longest = 0;
  const answers = (async () => {
    while (running) {
      const start = Date.now();
      await app.execute(() => 1).catch(() => {});
      longest = Math.max(longest, Date.now() - start);
      await sleep(250);
    }
  })();

  const largeAt = drop(watched, 'large.pdf', largeBytes);
  await sleep(300);
  const smallAt = small.map(([order], i) => drop(watched, `small-${order.slice(3)}.pdf`, smallBytes[i]));
  const named = await Promise.all([
    ...small.map(([order, customer], i) =>
      cardProposes(until, `small-${order.slice(3)}.pdf`, nameOf(order, customer), 600_000).then(() => Date.now() - smallAt[i]),
    ),
    cardProposes(until, 'large.pdf', nameOf(...large), 600_000).then(() => Date.now() - largeAt),
  ]);
  running = false;
  await answers;
  const peak = memory.stop();
  console.log(
    `a ${MB} MB order, three small ones 0.3 s later: small ones named ${named.slice(0, 3).map((ms) => (ms / 1000).toFixed(1)).join(', ')} s ` +
      `after their arrival, the large one ${(named[3] / 1000).toFixed(1)} s; longest answer ${longest} ms; web process peak ${peak.toFixed(0)} MB`,
  );
  assert.deepEqual((await toasts()).filter((t) => t.includes('❌')), []);
  await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
} finally {
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
