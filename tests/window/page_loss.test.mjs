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
import { acrossPages, isAlive, openApp, webProcessesOf } from './harness.mjs';
import { LETTER, letterOrderLines, textPdf } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';

let app;
let dir;

// A page killed with SIGKILL by a test is lost as crashed, whatever the kernel
// killed for memory elsewhere on the machine meanwhile.
const crashed = () => /The window crashed and was loaded again/;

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

const webProcesses = () => webProcessesOf(app);

const throughLoss = (fn, arg, ms, what) => acrossPages(app, fn, arg, ms, what);

/** Kills the one web process of the app, as the kernel kills it for memory; gives its pid. */
function killPage() {
  const [web, ...others] = webProcesses();
  assert.ok(web, 'the web process is found');
  assert.deepEqual(others, [], 'one web process');
  process.kill(web, 'SIGKILL');
  return web;
}

// What the next loss's message lists, once the first test's page has read and renamed.
let nextLossLists = null;

function listedAsLost(message) {
  if (nextLossLists) assert.match(message, nextLossLists);
  nextLossLists = null;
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
  await app.execute(() => {
    window.__beforeLoss = true;
  });
  const before = hashes(watched);
  assert.deepEqual(Object.keys(before), ['order-71001.pdf']);

  const lost = killPage();
  // One order arrives while the page is gone or coming back, one once it is back.
  const whileGone = order('PO-71002', 'DELTA FOODS LTD');
  fs.writeFileSync(path.join(watched, 'order-71002.pdf'), whileGone);

  const message = await throughLoss(
    () => {
      const banner = document.querySelector('.page-lost');
      return banner && !window.__beforeLoss && typeof window.__velcorFlows === 'object' ? banner.textContent : null;
    },
    undefined,
    120000,
    'the reloaded page with its message',
  );
  console.log(`message: ${message}`);
  assert.ok(!isAlive(lost), 'the killed process is gone');
  assert.equal(webProcesses().length, 1, 'a new web process shows the page');
  assert.match(message, crashed());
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
  // The watch announces the renamed file under its new name: the page reads it again.
  await until(
    () => [...document.querySelectorAll('.card .orig-name')].some((el) => el.textContent.trim() === 'PO-71003_NORTHWIND-TRADING-LTD.pdf'),
    undefined,
    120000,
    'the renamed order announced again',
  );
  const afterAll = hashes(watched);
  assert.deepEqual(Object.keys(afterAll), ['PO-71003_NORTHWIND-TRADING-LTD.pdf', 'order-71001.pdf', 'order-71002.pdf']);
  assert.equal(afterAll['order-71001.pdf'], before['order-71001.pdf']);
  assert.equal(
    afterAll['order-71002.pdf'],
    crypto.createHash('sha256').update(whileGone).digest('hex'),
  );

  // The page read two orders and renamed one, then read that one under its new name.
  nextLossLists = /Its list of files was lost: order-71002\.pdf, PO-71003_NORTHWIND-TRADING-LTD\.pdf\. /;

  // Closed by the user, the message goes.
  await clickButton('OK', { scopeCss: '.page-lost' });
  await until(() => document.querySelector('.page-lost') === null, undefined, 30000, 'the message closed');
  await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
});

/**
 * A memory group of its own below the one `pid` is in, capped at `bytes`, with
 * `pid` moved into it (only what it takes from then on counts); null when this
 * machine gives no such group (not root, no memory controller).
 */
function capMemory(pid, bytes) {
  const lines = fs.readFileSync(`/proc/${pid}/cgroup`, 'utf8').split('\n');
  const v1 = lines.map((l) => /^\d+:(?:[^:]*,)?memory(?:,[^:]*)?:(.*)$/.exec(l)?.[1]).find((p) => p !== undefined);
  const v2 = lines.map((l) => /^0::(.*)$/.exec(l)?.[1]).find((p) => p !== undefined);
  const candidates = [];
  if (v1 !== undefined) candidates.push({ root: '/sys/fs/cgroup/memory', at: v1, limit: 'memory.limit_in_bytes', swap: 'memory.memsw.limit_in_bytes' });
  if (v2 !== undefined) candidates.push({ root: '/sys/fs/cgroup', at: v2, limit: 'memory.max', swap: 'memory.swap.max' });
  for (const { root, at, limit, swap } of candidates) {
    const group = path.join(root, at, `velcor-page-loss-${pid}`);
    try {
      fs.mkdirSync(group);
    } catch {
      continue;
    }
    try {
      fs.writeFileSync(path.join(group, limit), String(bytes));
      try {
        fs.writeFileSync(path.join(group, swap), swap.endsWith('max') ? '0' : String(bytes));
      } catch {}
      fs.writeFileSync(path.join(group, 'cgroup.procs'), String(pid));
      return { group, parent: path.join(root, at) };
    } catch {
      fs.rmSync(group, { recursive: false, force: true });
      try {
        fs.rmdirSync(group);
      } catch {}
    }
  }
  return null;
}

function removeGroup({ group, parent }) {
  for (const pid of fs.readFileSync(path.join(group, 'cgroup.procs'), 'utf8').split('\n').filter(Boolean)) {
    try {
      fs.writeFileSync(path.join(parent, 'cgroup.procs'), pid);
    } catch {}
  }
  fs.rmdirSync(group);
}

test('a page killed by the kernel for memory under a capped group comes back saying it ran out of memory', async (t) => {
  const [web] = webProcesses();
  const capped = capMemory(web, 200 * 1024 * 1024);
  if (!capped) {
    t.skip('no memory control group can be made here');
    return;
  }
  try {
    await app.execute(() => {
      window.__beforeLoss = true;
      // Takes memory until the kernel kills the process for it.
      window.__held = [];
      const take = () => {
        window.__held.push(new Uint8Array(16 << 20).fill(7));
        setTimeout(take, 5);
      };
      take();
    });
    const message = await throughLoss(
      () => {
        const banner = document.querySelector('.page-lost');
        return banner && !window.__beforeLoss && typeof window.__velcorFlows === 'object' ? banner.textContent : null;
      },
      undefined,
      120000,
      'the page back after it was killed for memory',
    );
    console.log(`message: ${message}`);
    listedAsLost(message);
    assert.ok(!isAlive(web), 'the capped process was killed');
    assert.match(message, /The window ran out of memory and was loaded again/);
    // The new page's process is the window's again, outside the capped group.
    const [next] = webProcesses();
    assert.notEqual(next, web);
    assert.equal(fs.readFileSync(path.join(capped.group, 'cgroup.procs'), 'utf8').trim(), '');
  } finally {
    removeGroup(capped);
  }
});

test('a page that dies again at once is loaded again three times; then the window says so and waits for the user', async () => {
  const watched = path.join(dir, 'Inbox');
  fs.mkdirSync(watched);
  const started = await app.executeAsync((folder) => window.__VELCOR_IPC__.invoke('watch_start', { folder }), watched);
  assert.equal(started?.ok, true, JSON.stringify(started));
  // The losses of the test before may still count: the banner says how many there were.
  let said = 0;
  let stopped = null;
  for (let kill = 1; kill <= 4 && stopped === null; ++kill) {
    await app.execute(() => {
      window.__beforeLoss = true;
    });
    killPage();
    const seen = await throughLoss(
      () => {
        if (window.__beforeLoss) return null;
        const page = document.querySelector('.page-lost-stopped');
        if (page) return { stopped: page.textContent };
        const banner = document.querySelector('.page-lost');
        return banner && typeof window.__velcorFlows === 'object' ? { banner: banner.textContent } : null;
      },
      undefined,
      120000,
      `the window after loss ${kill}`,
    );
    console.log(`after loss ${kill}: ${JSON.stringify(seen)}`);
    if (seen.stopped) {
      stopped = seen.stopped;
    } else {
      said = Number(/This has happened (\d+) times/.exec(seen.banner)?.[1] ?? 1);
      listedAsLost(seen.banner);
      assert.match(seen.banner, /Still watching “Inbox”/);
    }
  }
  assert.ok(stopped, 'the window stopped loading the page again');
  assert.equal(said, 3, 'loaded again after each of three losses in a row');
  assert.match(stopped, /The window stopped again/);
  assert.match(stopped, /Its page stopped 4 times within 2 minutes \(it crashed\), so it was not loaded again on its own/);
  assert.match(stopped, /The folder watch on “Inbox” goes on/);

  // A file that arrives meanwhile is named once the user loads the window again.
  fs.writeFileSync(path.join(watched, 'order-72001.pdf'), order('PO-72001', 'HARBOUR SUPPLIES LTD'));
  await app.click('.page-lost-stopped a');
  const message = await throughLoss(
    () => {
      const banner = document.querySelector('.page-lost');
      return banner && typeof window.__velcorFlows === 'object' ? banner.textContent : null;
    },
    undefined,
    120000,
    'the page loaded by the user',
  );
  assert.match(message, crashed());
  assert.match(message, /This has happened 4 times within 2 minutes/);
  assert.equal(await app.execute(() => document.querySelector('.watch-row button')?.textContent?.trim()), '⏹ Stop');
  await until(
    () => document.querySelector('.card .fname-input')?.value === 'PO-72001_HARBOUR-SUPPLIES-LTD.pdf',
    undefined,
    120000,
    'the order that arrived while the window waited named',
  );
  await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
});
