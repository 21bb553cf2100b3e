// Benchmark, not a test: one large read_file answer (500 MB by default,
// TRANSFER_MB sets another size) into the page beside `cat` of the same cached
// file; meanwhile the page's longest answer to a driver's script call, the
// longest small read_file (40 KB) and the web process's peak.
//
//   taskset -c 0,1 tests/window/run.sh tests/window/bench/transfer.bench.mjs build
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp, sleep } from '../harness.mjs';
import { webProcessMemory } from '../probe.mjs';

const MB = Number(process.env.TRANSFER_MB ?? 500);
const REPS = Number(process.env.TRANSFER_REPS ?? 2);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-transfer-'));
const large = path.join(dir, 'large.bin');
const small = path.join(dir, 'small.bin');
const size = MB * 1_000_000;
{
  const block = crypto.randomBytes(1_000_000);
  const fd = fs.openSync(large, 'w');
  for (let i = 0; i < MB; i++) {
    block[0] = i & 255;
    fs.writeSync(fd, block);
  }
  fs.closeSync(fd);
  fs.writeFileSync(small, crypto.randomBytes(40_000));
}
const samples = Array.from({ length: 64 }, (_, i) => Math.floor((size - 1) * (i / 63)));
const sampleValues = (() => {
  const fd = fs.openSync(large, 'r');
  const one = Buffer.alloc(1);
  const values = samples.map((at) => (fs.readSync(fd, one, 0, 1, at), one[0]));
  fs.closeSync(fd);
  return values;
})();

const catMs = () => {
  const t = process.hrtime.bigint();
  execFileSync('sh', ['-c', `cat '${large}' > /dev/null`]);
  return Number(process.hrtime.bigint() - t) / 1e6;
};

const app = await openApp();
try {
  await app.waitFor(() => typeof window.__VELCOR_IPC__ === 'object', 60000);
  for (let rep = 0; rep < REPS; rep++) {
    const cat = catMs();
    const memory = webProcessMemory(app);
    memory.start();
    let running = true;
    let longestScript = 0;
    let longestSmall = 0;
    const scriptProbe = (async () => {
      while (running) {
        const t = Date.now();
        await app.execute(() => 1).catch(() => {});
        longestScript = Math.max(longestScript, Date.now() - t);
        await sleep(200);
      }
    })();
    const smallProbe = (async () => {
      while (running) {
        const ms = await app.executeAsync(async (p) => {
          const t = performance.now();
          const v = await window.__VELCOR_IPC__.invoke('read_file', { path: p });
          if (v.length !== 40_000) throw new Error('bad small answer');
          return performance.now() - t;
        }, small);
        longestSmall = Math.max(longestSmall, ms);
        await sleep(300);
      }
    })();
    await sleep(500);
    const got = await app.executeAsyncWithin(
      900_000,
      async (p, samples) => {
        const t = performance.now();
        const v = await window.__VELCOR_IPC__.invoke('read_file', { path: p });
        const ms = performance.now() - t;
        return { ms, length: v.length, values: samples.map((at) => v[at]) };
      },
      large,
      samples,
    );
    running = false;
    await Promise.all([scriptProbe, smallProbe]);
    const peak = memory.stop();
    if (got.length !== size || JSON.stringify(got.values) !== JSON.stringify(sampleValues)) {
      throw new Error(`bad large answer: ${got.length} bytes`);
    }
    const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
    console.log(
      `${MB} MB read_file into the page: ${(got.ms / 1000).toFixed(2)} s, ${(size / 1e6 / (got.ms / 1000)).toFixed(1)} MB/s; ` +
        `cat ${cat.toFixed(0)} ms (${(size / 1e6 / (cat / 1000)).toFixed(0)} MB/s); longest script answer ${longestScript} ms, ` +
        `longest 40 KB read ${longestSmall.toFixed(0)} ms; web process peak ${peak.toFixed(0)} MB; load ${load}`,
    );
    await sleep(1000);
  }
} finally {
  await app.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
