// Benchmark, not a test: peak resident memory of loading one large local PDF
// through Browse Files (read_file, the record, the document opened and its
// preview drawn), in the web process and in the native process, against the
// file's size; then the same for the read_file answer alone.
//   tests/window/run.sh tests/window/bench/bigload.bench.mjs build
// BIGLOAD_MB sets the file's size in megabytes (200 by default).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { descendants, openApp, sleep } from '../harness.mjs';
import { makePdf } from '../ocr-fixtures.mjs';

const sizeMb = Number(process.env.BIGLOAD_MB ?? 200);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-bigload-'));
const file = path.join(dir, 'large.pdf');
fs.writeFileSync(file, makePdf(undefined, { padding: sizeMb * 1000 * 1000 }));
const size = fs.statSync(file).size;

const kib = (pid, key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const mib = (k) => `${(k / 1024).toFixed(0)} MiB`;
const times = (k) => `${((k * 1024) / size).toFixed(2)}x`;
const comm = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

// Peak resident memory from now on: the kernel's high-water mark, reset.
function resetPeak(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  return kib(pid, 'VmRSS');
}

function report(what, pid, before) {
  const peak = kib(pid, 'VmHWM');
  const now = kib(pid, 'VmRSS');
  console.log(
    `  ${what}: resident ${mib(before)} before, peak ${mib(peak)} (${mib(peak - before)} above = ${times(peak - before)} the file), ` +
      `${mib(now)} after (${times(now - before)} above)`,
  );
}

const app = await openApp();
try {
  const web = descendants(app.pid).find((pid) => comm(pid) === 'WebKitWebProces');
  if (!web) throw new Error('no web process below the app');
  await app.waitFor('.startup-overlay', 20000);
  await app.click('.startup-btn-ghost');
  await app.waitFor(() => document.querySelector('.startup-overlay') === null);
  await sleep(1000);

  console.log(`file: ${size} bytes (${(size / 2 ** 20).toFixed(0)} MiB); the machine is shared, figures are one run`);
  const webBefore = resetPeak(web);
  const nativeBefore = resetPeak(app.pid);
  const start = performance.now();
  await app.click('.btn-browse');
  await app.pickFilesInChooser([file]);
  await app.waitFor(() => document.querySelector('.card .preview-wrap canvas') !== null, 300000);
  console.log(`Browse Files to the preview drawn: ${((performance.now() - start) / 1000).toFixed(1)} s`);
  report('web process', web, webBefore);
  report('native process', app.pid, nativeBefore);

  // The answer alone, as a caller gets it, dropped at once.
  const webAnswer = resetPeak(web);
  const nativeAnswer = resetPeak(app.pid);
  const got = await app.executeAsync(async (p) => {
    const t = performance.now();
    const v = await window.__VELCOR_IPC__.invoke('read_file', { path: p });
    return { length: v.length, type: Object.prototype.toString.call(v), ms: performance.now() - t };
  }, file);
  if (got.length !== size) throw new Error(`read_file answered ${got.length} of ${size} bytes`);
  console.log(`read_file answer alone (${got.type}, ${(got.ms / 1000).toFixed(1)} s):`);
  report('web process', web, webAnswer);
  report('native process', app.pid, nativeAnswer);
} finally {
  await app.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
