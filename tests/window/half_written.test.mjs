// A file still being written when a flow reads it: at Extract (the card was
// listed from its first part and has no picture) and at Rename (the file
// rewritten in place with another order, half of it so far). The rest is
// written only once the page has asked for the file again, which the page's
// command counts make certain. The card ends with the complete order's name,
// without Clear, and Rename gives it with the complete bytes.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { openApp } from './harness.mjs';
import { pageHelpers } from './page.mjs';
import { cardProposes, commandHolds, freshToasts, nameOf, orderPdf, renameOutcome, toastCount, wronglyNamed } from './true-names.mjs';

let app;
let dir;
const { until, recordToasts, toasts, clickButton, load } = pageHelpers(() => app, { timeoutMs: 120000 });
const holds = commandHolds(() => app);

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-half-'));
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
});

beforeEach(async () => {
  if (app) await freshToasts(app);
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function cleanUp() {
  await holds.releaseAll();
  if ((await app.execute(() => document.querySelectorAll('.card').length)) > 0) {
    await clickButton('🗑 Clear');
    await until(() => document.querySelectorAll('.card').length === 0);
  }
}

/** The card's picture has ink on it (a card listed from bytes that do not open has none). */
const cardDrawn = (name) =>
  until(
    (n) => {
      const card = [...document.querySelectorAll('.card')].find((c) => c.querySelector('.orig-name')?.textContent?.trim() === n);
      const canvas = card?.querySelector('.preview-wrap canvas');
      if (!canvas || canvas.width === 0) return false;
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 0 && data[i] < 128) return true;
      return false;
    },
    name,
    120000,
    `a drawn picture on ${name}`,
  );

test('Extract of a card listed from a file still being written: the card ends with the complete order and its name', async () => {
  const folder = path.join(dir, 'extract');
  fs.mkdirSync(folder);
  const file = path.join(folder, 'scan.pdf');
  const order = ['PO-81001', 'LATE WRITER LTD'];
  const bytes = orderPdf(...order);
  let fd = fs.openSync(file, 'w');
  try {
    const cut = Math.floor(bytes.length * 0.3);
    fs.writeSync(fd, bytes, 0, cut);
    await load([file]);
    await until(() => document.querySelectorAll('.card').length === 1);
    assert.equal(
      await app.execute(() => document.querySelector('.card .preview-wrap canvas')?.width ?? 0),
      0,
      'the first part draws no picture',
    );

    // Extract reads the file again; the native side answers that reading only
    // once the writer is done, and the rest is written only after it was asked.
    const readsBefore = await holds.count('read_file');
    await holds.holdNext('read_file', 'answer');
    await clickButton('🔍 Extract', { card: 'scan.pdf' });
    await until((n) => (window.__velcorFlows.commandCalls().read_file?.count ?? 0) > n, readsBefore);
    fs.writeSync(fd, bytes, cut, bytes.length - cut);
    fs.closeSync(fd);
    fd = undefined;
    await holds.untilHeld('read_file');
    await holds.release('read_file');

    await cardProposes(until, 'scan.pdf', nameOf(...order));
    await cardDrawn('scan.pdf');
    // The first part, then the whole file once it was settled: its bytes cross once.
    const reads = (await holds.count('read_file')) - readsBefore;
    assert.equal(reads, 1, `read ${reads} times`);
    assert.equal(await app.execute(() => document.querySelectorAll('.card').length), 1);

    const again = await toastCount(app);
    await clickButton('✏ Rename', { card: 'scan.pdf' });
    const renamed = await renameOutcome(until, again);
    assert.ok(renamed.includes(`✅ Renamed → ${nameOf(...order)}`), renamed);
    assert.deepEqual(fs.readdirSync(folder), [nameOf(...order)]);
    assert.ok(fs.readFileSync(path.join(folder, nameOf(...order))).equals(bytes));
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
    await cleanUp();
  }
});

test("a file rewritten in place with another order, half of it at Rename's check: the card ends proposing the new order, which Rename gives", async () => {
  const folder = path.join(dir, 'rename');
  fs.mkdirSync(folder);
  const file = path.join(folder, 'order.pdf');
  const a = ['PO-82001', 'FIRST WRITE LTD'];
  const b = ['PO-82002', 'SECOND WRITE LIMITED'];
  const bBytes = orderPdf(...b);
  fs.writeFileSync(file, orderPdf(...a));
  let fd;
  try {
    await load([file]);
    await clickButton('🔍 Extract', { card: 'order.pdf' });
    await cardProposes(until, 'order.pdf', nameOf(...a));

    // The scanner starts writing order.pdf anew: half of the second order so far.
    fd = fs.openSync(file, 'r+');
    fs.ftruncateSync(fd, 0);
    const half = Math.floor(bBytes.length / 2);
    fs.writeSync(fd, bBytes, 0, half, 0);

    // The native rename finds other bytes than the card's and refuses; the
    // reading that follows is answered once the writer is done, and the rest
    // is written only after it was asked.
    const readsBefore = await holds.count('read_file');
    await holds.holdNext('read_file', 'answer');
    const since = await toastCount(app);
    await clickButton('✏ Rename', { card: 'order.pdf' });
    await until((n) => (window.__velcorFlows.commandCalls().read_file?.count ?? 0) > n, readsBefore);
    fs.writeSync(fd, bBytes, half, bBytes.length - half, half);
    fs.closeSync(fd);
    fd = undefined;
    await holds.untilHeld('read_file');
    await holds.release('read_file');

    const outcome = await renameOutcome(until, since);
    assert.deepEqual(await wronglyNamed(folder), []);
    assert.match(outcome, /⚠ Not renamed: order\.pdf changed on disk — extracting…/);
    await cardProposes(until, 'order.pdf', nameOf(...b));
    await cardDrawn('order.pdf');
    assert.deepEqual(fs.readdirSync(folder), ['order.pdf']);
    assert.ok(!(await toasts()).some((t) => t.includes('❌')), JSON.stringify(await toasts()));

    const again = await toastCount(app);
    await clickButton('✏ Rename', { card: 'order.pdf' });
    const renamed = await renameOutcome(until, again);
    assert.ok(renamed.includes(`✅ Renamed → ${nameOf(...b)}`), renamed);
    assert.deepEqual(fs.readdirSync(folder), [nameOf(...b)]);
    assert.ok(fs.readFileSync(path.join(folder, nameOf(...b))).equals(bBytes));
    assert.deepEqual(await wronglyNamed(folder), []);
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
    await cleanUp();
  }
});
