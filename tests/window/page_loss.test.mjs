// The window survives the loss of its page's process: killed (as the kernel
// kills it for memory), the page comes back with a message saying so, the
// native folder watch goes on and the reloaded page knows it, files that arrive
// afterwards are named, and nothing on disk changed (a Rename held before it was
// sent never starts).

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { descendants, isAlive, openApp, sleep } from './harness.mjs';
import { LETTER, letterOrderLines, textPdf } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';

let app;
let dir;

const { until, recordToasts, clickButton } = pageHelpers(() => app, { timeoutMs: 120000 });

const order = (number, customer) => textPdf(LETTER, letterOrderLines(number, customer));

/** Name -> SHA-256 of every file in the folder. */
const hashes = (folder) =>
  Object.fromEntries(
    fs
      .readdirSync(folder)
      .sort()
      .map((name) => [name, crypto.createHash('sha256').update(fs.readFileSync(path.join(folder, name))).digest('hex')]),
  );

const webProcesses = () =>
  descendants(app.pid).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'WebKitWebProces';
    } catch {
      return false;
    }
  });

/**
 * Polls `fn(arg)` in the page while the page may be gone: a script that finds
 * no page is tried again, and a session that WebKit ended with the page's
 * process is followed by a new one on the same app.
 */
async function throughLoss(fn, arg, ms, what) {
  const limit = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await app.execute(fn, arg);
      if (value) return value;
    } catch (e) {
      last = e;
      if (e.webdriverError === 'invalid session id') await app.reattach();
    }
    if (Date.now() > limit) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await sleep(200);
  }
}

const namedCards = () =>
  app.execute(() =>
    Object.fromEntries(
      [...document.querySelectorAll('.card')].map((card) => [
        card.querySelector('.orig-name')?.textContent?.trim(),
        card.querySelector('.fname-input')?.value ?? '',
      ]),
    ),
  );

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-page-loss-'));
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a killed page comes back with its message and the watch; files are named afterwards and none changed', async () => {
  const watched = path.join(dir, 'Orders');
  fs.mkdirSync(watched);
  const started = await app.executeAsync((folder) => window.__VELCOR_IPC__.invoke('watch_start', { folder }), watched);
  assert.equal(started?.ok, true, JSON.stringify(started));
  fs.writeFileSync(path.join(watched, 'order-71001.pdf'), order('PO-71001', 'HARBOUR SUPPLIES LTD'));
  await until(
    () => document.querySelector('.card .fname-input')?.value === 'PO-71001_HARBOUR-SUPPLIES-LTD.pdf',
    undefined,
    120000,
    'the first order named',
  );

  // A Rename on its way when the page dies: held before it reached the native side.
  await app.execute(() => window.__velcorFlows.holdNext('rename_file', 'send'));
  await clickButton('✏ Rename', { card: 'order-71001.pdf' });
  await app.executeAsync(() => window.__velcorFlows.untilHeld('rename_file'));
  const before = hashes(watched);
  assert.deepEqual(Object.keys(before), ['order-71001.pdf']);

  const [lost, ...others] = webProcesses();
  assert.ok(lost, 'the web process is found');
  assert.deepEqual(others, [], 'one web process');
  process.kill(lost, 'SIGKILL');
  // One order arrives while the page is gone or coming back, one once it is back.
  const whileGone = order('PO-71002', 'DELTA FOODS LTD');
  fs.writeFileSync(path.join(watched, 'order-71002.pdf'), whileGone);

  const message = await throughLoss(
    () => {
      const banner = document.querySelector('.page-lost');
      return banner && typeof window.__velcorFlows === 'object' ? banner.textContent : null;
    },
    undefined,
    120000,
    'the reloaded page with its message',
  );
  console.log(`message: ${message}`);
  assert.ok(!isAlive(lost), 'the killed process is gone');
  assert.equal(webProcesses().length, 1, 'a new web process shows the page');
  assert.match(message, /The window crashed and was loaded again/);
  assert.match(message, /Its list of files was lost: order-71001\.pdf/);
  assert.match(message, /Still watching “Orders”/);
  assert.match(message, /Your files are safe/);
  // The reloaded page knows the watch, shows the cards' screen and has not been
  // told to start it again (the native one goes on).
  const header = await app.execute(() => ({
    button: document.querySelector('.watch-row button')?.textContent?.trim(),
    status: document.querySelector('.watch-status')?.textContent ?? '',
    overlay: document.querySelector('.startup-overlay') !== null,
    address: location.href,
    watchStarts: window.__velcorFlows.commandCalls().watch_start?.count ?? 0,
  }));
  assert.equal(header.button, '⏹ Stop', JSON.stringify(header));
  assert.match(header.status, /Orders/);
  assert.equal(header.overlay, false);
  assert.equal(header.address.includes('?'), false, 'the message is told once, not on a later reload');
  assert.equal(header.watchStarts, 0);
  // The held Rename never started: the file is as it was.
  const back = hashes(watched);
  assert.deepEqual(Object.keys(back), ['order-71001.pdf', 'order-71002.pdf']);
  assert.equal(back['order-71001.pdf'], before['order-71001.pdf']);

  await recordToasts();
  fs.writeFileSync(path.join(watched, 'order-71003.pdf'), order('PO-71003', 'NORTHWIND TRADING LTD'));
  await until(
    () => {
      const names = [...document.querySelectorAll('.card .fname-input')].map((input) => input.value);
      return names.includes('PO-71002_DELTA-FOODS-LTD.pdf') && names.includes('PO-71003_NORTHWIND-TRADING-LTD.pdf');
    },
    undefined,
    120000,
    'the orders that arrived after the loss named',
  );
  // The first order's card went with the page; it is not listed again from bytes read before.
  assert.deepEqual(await namedCards(), {
    'order-71002.pdf': 'PO-71002_DELTA-FOODS-LTD.pdf',
    'order-71003.pdf': 'PO-71003_NORTHWIND-TRADING-LTD.pdf',
  });

  // The reloaded page renames as before, after its own check.
  await clickButton('✏ Rename', { card: 'order-71003.pdf' });
  await until((t) => window.__toasts.some((x) => x.includes(t)), '✅ Renamed → PO-71003_NORTHWIND-TRADING-LTD.pdf', 120000, 'the rename');
  const afterAll = hashes(watched);
  assert.deepEqual(Object.keys(afterAll), ['PO-71003_NORTHWIND-TRADING-LTD.pdf', 'order-71001.pdf', 'order-71002.pdf']);
  assert.equal(afterAll['order-71001.pdf'], before['order-71001.pdf']);
  assert.equal(
    afterAll['order-71002.pdf'],
    crypto.createHash('sha256').update(whileGone).digest('hex'),
  );

  // Closed by the user, the message goes.
  await clickButton('OK', { scopeCss: '.page-lost' });
  await until(() => document.querySelector('.page-lost') === null, undefined, 30000, 'the message closed');
  await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
});
