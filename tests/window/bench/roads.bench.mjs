// Benchmark, not a test: the same large answer's slices taken on the loopback
// road the transport uses and on the app scheme, in turns in one window (the
// machine's load changes less between turns than between runs).
//   taskset -c 0,1 tests/window/run.sh tests/window/bench/roads.bench.mjs build
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp, sleep } from '../harness.mjs';

const MB = Number(process.env.ROADS_MB ?? 100);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-roads-'));
const file = path.join(dir, 'large.bin');
{
  const fd = fs.openSync(file, 'w');
  const block = crypto.randomBytes(1_000_000);
  for (let i = 0; i < MB; i++) fs.writeSync(fd, block);
  fs.closeSync(fd);
}
const app = await openApp();
try {
  await app.waitFor(() => typeof window.__VELCOR_IPC__ === 'object', 60000);
  for (let turn = 0; turn < 3; turn++) {
    for (const road of ['loopback', 'scheme']) {
      let running = true;
      let longest = 0;
      const probe = (async () => {
        while (running) {
          const t = Date.now();
          await app.execute(() => 1).catch(() => {});
          longest = Math.max(longest, Date.now() - t);
          await sleep(200);
        }
      })();
      const got = await app.executeAsyncWithin(600_000, async (p, road) => {
        const t = performance.now();
        const r = await fetch('app://localhost/__ipc/read_file', { method: 'POST', body: JSON.stringify({ path: p }), cache: 'no-store' });
        const held = await r.json();
        const base = road === 'loopback' ? held.url : `app://localhost/__bytes/${held.id}/`;
        const out = new Uint8Array(held.size);
        let at = 0;
        for (let i = 0; at < held.size; i++) {
          const slice = await (await fetch(base + i, { cache: 'no-store' })).arrayBuffer();
          out.set(new Uint8Array(slice), at);
          at += slice.byteLength;
        }
        // The port's last slice leaves the answer held until the page says it has it.
        if (road === 'loopback') await fetch(`app://localhost/__bytes/${held.id}/done`, { cache: 'no-store' });
        return { ms: performance.now() - t, at, loopback: typeof held.url === 'string' };
      }, file, road);
      running = false;
      await probe;
      const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
      console.log(`${road}: ${MB} MB in ${(got.ms / 1000).toFixed(2)} s, ${(MB / (got.ms / 1000)).toFixed(1)} MB/s; longest script answer ${longest} ms; load ${load}`);
    }
  }
} finally {
  await app.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
