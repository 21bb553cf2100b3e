// The window's memory bounds follow the memory it may use: a file too large
// for them is listed with its refusal and never read into the page, while a
// small order beside it is named. As root with a v1 memory hierarchy, a
// second window runs in a control group capped at 1.5 GB of its own and takes
// that cap for its bounds. Large files are sparse: they cost no disk.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { appBinary, descendants, openApp, sleep } from './harness.mjs';
import { LETTER, letterOrderLines, textPdf } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;
const MEMORY_ROOT = '/sys/fs/cgroup/memory';

let app;
let dir;

const { until, recordToasts, toasts, waitForToast, clickButton } = pageHelpers(() => app, { timeoutMs: 60000 });

const cards = () =>
  app.execute(() =>
    [...document.querySelectorAll('.card')]
      .map((card) => ({
        name: card.querySelector('.orig-name')?.textContent?.trim(),
        error: card.querySelector('.card-error')?.textContent ?? null,
        picture: !!card.querySelector('.preview-wrap canvas'),
        rename: [...card.querySelectorAll('button')].some((b) => b.textContent.includes('Rename')),
        suggested: card.querySelector('.fname-input')?.value,
      }))
      .sort((a, b) => a.name.localeCompare(b.name)),
  );

/** A file of `size` bytes that begins like a PDF and holds nothing on disk past it. */
function sparsePdf(file, size) {
  fs.writeFileSync(file, '%PDF-1.7\n');
  fs.truncateSync(file, size);
}

/** The highest resident memory of the web view's processes, sampled until `stop()`. */
function sampleWebMemory(appPid) {
  let peak = 0;
  let going = true;
  const done = (async () => {
    while (going) {
      for (const pid of descendants(appPid)) {
        try {
          const kb = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
          peak = Math.max(peak, kb / 1024);
        } catch {}
      }
      await sleep(100);
    }
  })();
  return async () => {
    going = false;
    await done;
    return peak;
  };
}

async function watch(folder) {
  const started = await app.executeAsync((f) => window.__VELCOR_IPC__.invoke('watch_start', { folder: f }), folder);
  assert.equal(started?.ok, true, JSON.stringify(started));
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-memory-'));
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a gigabyte dropped into the watched folder gets its refusal on its card; an order beside it is named', async () => {
  app = await openApp();
  try {
    await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
    await clickButton('Continue with Local →');
    await recordToasts();
    const bounds = await app.execute(() => window.__VELCOR_MEMORY__);
    console.log(`bounds: ${JSON.stringify(bounds)}`);
    const machine = Number(/MemTotal:\s+(\d+) kB/.exec(fs.readFileSync('/proc/meminfo', 'utf8'))[1]) * 1024;
    assert.ok(bounds.usableBytes <= machine, 'no more than the machine has');
    assert.ok(bounds.largestFile < GiB && bounds.largestFile >= 16 * MiB);
    assert.ok([1, 2].includes(bounds.drawingsAtOnce));

    const staged = path.join(dir, 'staged');
    const watched = path.join(dir, 'watched');
    fs.mkdirSync(staged);
    fs.mkdirSync(watched);
    sparsePdf(path.join(staged, 'huge.pdf'), GiB);
    fs.writeFileSync(path.join(staged, 'order-71234.pdf'), textPdf(LETTER, letterOrderLines('PO-71234', 'DELTA FOODS LTD')));
    await watch(watched);
    const stop = sampleWebMemory(app.pid);
    for (const name of ['huge.pdf', 'order-71234.pdf']) fs.renameSync(path.join(staged, name), path.join(watched, name));
    await until(
      () => {
        const list = [...document.querySelectorAll('.card')];
        return list.length === 2 && list.some((c) => c.querySelector('.fname-input')?.value) && list.some((c) => c.querySelector('.card-error'));
      },
      undefined,
      120_000,
      'the refused card and the named order',
    );
    const peak = await stop();
    console.log(`web view's processes: ${peak.toFixed(0)} MB at most (each)`);
    assert.deepEqual(await cards(), [
      { name: 'huge.pdf', error: 'too large to open: 1.0 GB', picture: false, rename: false, suggested: '' },
      { name: 'order-71234.pdf', error: null, picture: true, rename: true, suggested: 'PO-71234_DELTA-FOODS-LTD.pdf' },
    ]);
    assert.ok(peak < 2.5 * 1024, `the web view stays under 2.5 GB (${peak} MB)`);

    await clickButton('🔍 Extract', { card: 'huge.pdf' });
    await waitForToast('❌ Extraction failed: too large to open: 1.0 GB');
    assert.equal((await cards())[0].error, 'too large to open: 1.0 GB');
    const failures = (await toasts()).filter((t) => t.includes('❌'));
    assert.equal(failures.length, 1, JSON.stringify(failures));
    assert.ok(failures[0].endsWith('❌ Extraction failed: too large to open: 1.0 GB'), failures[0]);
    await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
  } finally {
    await app.close();
    app = null;
  }
});

const cgroupV1 = process.getuid?.() === 0 && fs.existsSync(path.join(MEMORY_ROOT, 'cgroup.procs'));

test('a window in a group capped at 1.5 GB takes the cap for its bounds', { skip: !cgroupV1 && 'needs root and a v1 memory hierarchy' }, async () => {
  const group = path.join(MEMORY_ROOT, `velcor-window-test-${process.pid}`);
  fs.mkdirSync(group);
  try {
    fs.writeFileSync(path.join(group, 'memory.limit_in_bytes'), String(1.5 * GiB));
    // The program moves itself into the group before it starts its web view:
    // the driver launches this script, which then becomes the program.
    const wrapperDir = path.join(dir, 'capped');
    fs.mkdirSync(wrapperDir);
    const wrapper = path.join(wrapperDir, path.basename(appBinary));
    fs.writeFileSync(wrapper, `#!/bin/sh\necho $$ > ${group}/cgroup.procs || exit 1\nexec ${appBinary} "$@"\n`, { mode: 0o755 });
    app = await openApp({ binary: wrapper });
    try {
      await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
      await clickButton('Continue with Local →');
      const own = fs.readFileSync(`/proc/${app.pid}/cgroup`, 'utf8');
      assert.match(own, new RegExp(`memory:/${path.basename(group)}\\n`));
      const bounds = await app.execute(() => window.__VELCOR_MEMORY__);
      console.log(`bounds under the cap: ${JSON.stringify(bounds)}`);
      assert.equal(bounds.usableBytes, 1.5 * GiB);
      assert.equal(bounds.webLimitMb, 1152);
      assert.equal(bounds.drawingsAtOnce, 1);
      assert.equal(bounds.largestFile, 256 * MiB);
      assert.ok(bounds.drawingOperations < 1_000_000 && bounds.imagePixels < 150_000_000);

      // 500 MB: read on a large machine, too large under this cap.
      const watched = path.join(dir, 'watched-capped');
      fs.mkdirSync(watched);
      await watch(watched);
      const staged = path.join(dir, 'half.pdf');
      sparsePdf(staged, 500 * MiB);
      fs.renameSync(staged, path.join(watched, 'half.pdf'));
      await until(() => document.querySelector('.card .card-error')?.textContent, undefined, 60_000, 'the refused card');
      assert.equal((await cards())[0].error, 'too large to open: 500 MB');
      await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
    } finally {
      await app.close();
      app = null;
    }
  } finally {
    // The group goes once its last process has ended.
    for (let i = 0; i < 100 && fs.existsSync(group); i++) {
      try {
        fs.rmdirSync(group);
      } catch {
        await sleep(100);
      }
    }
  }
});
