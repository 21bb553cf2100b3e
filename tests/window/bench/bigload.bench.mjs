// Benchmark, not a test: peak resident memory of loading one large local PDF
// through Browse Files (read_file, the record, the document opened and its
// preview drawn), in the web process and in the native process, against the
// file's size, after a small file has started the PDF library; then the same
// for the read_file answer alone.
//   tests/window/run.sh tests/window/bench/bigload.bench.mjs build
// BIGLOAD_MB sets the file's size in megabytes (200 by default).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { descendants, openApp, sleep } from '../harness.mjs';

const sizeMb = Number(process.env.BIGLOAD_MB ?? 200);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-bigload-'));
const file = path.join(dir, 'large.pdf');

// One A4 page with a line of text, after `padding` bytes of comment lines;
// written piece by piece, since a gigabyte does not fit in one string.
function writeLargePdf(target, padding) {
  const fd = fs.openSync(target, 'w');
  let offset = 0;
  const put = (data) => {
    const bytes = Buffer.isBuffer(data) ? data : Buffer.from(data, 'latin1');
    fs.writeSync(fd, bytes);
    offset += bytes.length;
  };
  put('%PDF-1.4\n%\xe2\xe3\xcf\xd3\n');
  const lines = Buffer.from(`%${'x'.repeat(98)}\n`.repeat(10_000), 'latin1');
  for (let left = padding; left > 0; left -= lines.length) put(left >= lines.length ? lines : lines.subarray(0, Math.ceil(left / 100) * 100));
  const content = 'BT /F1 24 Tf 40 780 Td (A large file) Tj ET';
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.276 841.89] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  const offsets = objects.map((body, i) => {
    const at = offset;
    put(`${i + 1} 0 obj\n${body}\nendobj\n`);
    return at;
  });
  const xref = offset;
  put(`xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`);
  for (const o of offsets) put(`${String(o).padStart(10, '0')} 00000 n \n`);
  put(`trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`);
  fs.closeSync(fd);
}
writeLargePdf(file, sizeMb * 1000 * 1000);
const size = fs.statSync(file).size;
// Loaded first, so that starting the PDF library is not counted against the file.
const warmUp = path.join(dir, 'small.pdf');
writeLargePdf(warmUp, 0);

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
  await app.click('.btn-browse');
  await app.pickFilesInChooser([warmUp]);
  await app.waitFor(() => document.querySelector('.card .preview-wrap canvas') !== null, 60000);
  await sleep(1000);

  console.log(`file: ${size} bytes (${(size / 2 ** 20).toFixed(0)} MiB); the machine is shared, figures are one run`);
  const webBefore = resetPeak(web);
  const nativeBefore = resetPeak(app.pid);
  const start = performance.now();
  await app.click('.btn-browse');
  await app.pickFilesInChooser([file]);
  await app.waitFor(() => document.querySelectorAll('.card .preview-wrap canvas').length === 2, 300000);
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
