// Benchmark, not a test: read_file of a 10 MB file into the page against raw
// fetches of the same bytes from the app scheme (the call, then its slices),
// and the native process's peak memory while it answers a 100 MB read.
//   tests/window/run.sh tests/window/bench/read_file.bench.mjs build
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp } from '../harness.mjs';

const REPS = 5;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-bench-'));
const small = path.join(dir, 'ten.bin');
const large = path.join(dir, 'hundred.bin');
fs.writeFileSync(small, crypto.randomBytes(10_000_000));
{
  const fd = fs.openSync(large, 'w');
  for (let i = 0; i < 10; i++) fs.writeSync(fd, crypto.randomBytes(10_000_000));
  fs.closeSync(fd);
}

const kib = (pid, key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const mb = (k) => (k / 1024).toFixed(1) + ' MiB';

const app = await openApp();
try {
  const viaReadFile = () =>
    app.executeAsync(async (p) => {
      const t = performance.now();
      const v = await window.__VELCOR_IPC__.invoke('read_file', { path: p });
      const ms = performance.now() - t;
      if (!(v instanceof Uint8Array) || v.length !== 10_000_000) throw new Error('bad answer');
      return ms;
    }, small);
  // The same bytes, the same native path, without the transport's array: the
  // call's answer names the held bytes, whose slices are fetched and dropped.
  const viaFetch = (p, expected) =>
    app.executeAsync(
      async (p, expected) => {
        const t = performance.now();
        const r = await fetch('app://localhost/__ipc/read_file', {
          method: 'POST',
          body: JSON.stringify({ path: p }),
          cache: 'no-store',
        });
        let total = 0;
        if (r.headers.get('Content-Type') === 'application/octet-stream') {
          total = (await r.arrayBuffer()).byteLength;
        } else {
          const { id, size } = await r.json();
          for (let i = 0; total < size; i++) {
            const slice = await fetch(`app://localhost/__bytes/${id}/${i}`, { cache: 'no-store' });
            total += (await slice.arrayBuffer()).byteLength;
          }
        }
        const ms = performance.now() - t;
        if (total !== expected) throw new Error('bad answer');
        return ms;
      },
      p,
      expected,
    );

  await viaReadFile();  // warm both paths once
  await viaFetch(small, 10_000_000);
  const read = [];
  const raw = [];
  for (let i = 0; i < REPS; i++) {
    read.push(await viaReadFile());
    raw.push(await viaFetch(small, 10_000_000));
  }
  const fmt = (a) => a.map((x) => x.toFixed(0)).join(', ');
  const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  console.log(`read_file 10 MB into the page (ms): ${fmt(read)}`);
  console.log(`fetch of the same bytes (ms):       ${fmt(raw)}`);
  console.log(`ratio of medians: ${(median(read) / median(raw)).toFixed(2)}x`);

  // Peak resident memory of the native process, reset just before the read.
  fs.writeFileSync(`/proc/${app.pid}/clear_refs`, '5');
  const before = kib(app.pid, 'VmRSS');
  await viaFetch(large, 100_000_000);
  const peak = kib(app.pid, 'VmHWM');
  console.log(
    `100 MB read: native resident ${mb(before)} before, peak ${mb(peak)}: ${mb(peak - before)} above, ` +
      `${((peak - before) / (100_000_000 / 1024)).toFixed(2)}x the file`,
  );
} finally {
  await app.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
