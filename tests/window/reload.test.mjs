// A page that goes while the folder watch runs, by a reload or by the loss of
// its process, however often: every file the watch announced and no page read
// reaches the next page and is named, a file a lost page had read is named in
// the loss message, and the next page shows the watch that goes on.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { acrossPages as pollAcrossPages, isAlive, openApp, sleep, webProcessesOf } from './harness.mjs';
import { LETTER, letterOrderLines, textPdf } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';
import { startWatch } from './true-names.mjs';

let app;
let dir;

const { until, recordToasts, clickButton } = pageHelpers(() => app, { timeoutMs: 120000 });

const CUSTOMERS = ['HARBOUR SUPPLIES LTD', 'DELTA FOODS LTD', 'NORTHWIND TRADING LTD'];
/** Writes order `n` into `folder`: its path and the name it is to get. */
function dropOrder(folder, n) {
  const customer = CUSTOMERS[n % CUSTOMERS.length];
  const file = path.join(folder, `order-${n}.pdf`);
  fs.writeFileSync(file, textPdf(LETTER, letterOrderLines(`PO-${n}`, customer)));
  return { file, name: `order-${n}.pdf`, named: `PO-${n}_${customer.replaceAll(' ', '-')}.pdf` };
}

const webProcesses = () => webProcessesOf(app);

const acrossPages = (fn, arg, ms, what) => pollAcrossPages(app, fn, arg, ms, what);

/** The announcements the window keeps for the page: [{event, handed, payload}]. */
const kept = () =>
  app.executeAsync(() => fetch('app://localhost/__automation/kept', { cache: 'no-store' }).then((r) => r.json()));

/** Original name -> name in the card's field, of every card. */
const namedCards = () =>
  app.execute(() =>
    Object.fromEntries(
      [...document.querySelectorAll('.card')].map((card) => [
        card.querySelector('.orig-name')?.textContent?.trim(),
        card.querySelector('.fname-input')?.value ?? '',
      ]),
    ),
  );

const untilNamed = (orders, what) =>
  until(
    (want) => {
      const names = [...document.querySelectorAll('.card .fname-input')].map((input) => input.value);
      return want.every((n) => names.includes(n));
    },
    orders.map((o) => o.named),
    180000,
    what,
  );

/** What the page shows of the watch, and whether it was told to start one. */
const watchShown = () =>
  app.execute(() => ({
    button: document.querySelector('.watch-row button')?.textContent?.trim(),
    status: document.querySelector('.watch-status')?.textContent ?? '',
    overlay: document.querySelector('.startup-overlay') !== null,
    banner: document.querySelector('.page-lost')?.textContent ?? null,
    watchStarts: window.__velcorFlows.commandCalls().watch_start?.count ?? 0,
  }));


before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-reload-'));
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

test('a page reloaded during a watch shows the watch and names the files it had not read and those that came meanwhile', async () => {
  const watched = path.join(dir, 'Orders');
  fs.mkdirSync(watched);
  await startWatch(app, watched);
  const first = dropOrder(watched, 81001);
  await untilNamed([first], 'the first order named');

  // Two orders the page is told of and does not read before it goes.
  await app.execute(() => {
    window.__velcorFlows.holdNext('read_file', 'send');
    window.__velcorFlows.holdNext('read_file', 'send');
  });
  const unread = [dropOrder(watched, 81002), dropOrder(watched, 81003)];
  await app.executeAsync(() => window.__velcorFlows.untilHeld('read_file'));
  for (const limit = Date.now() + 60000; ; ) {
    const told = (await kept()).filter((a) => a.handed).map((a) => a.payload);
    if (unread.every((o) => told.includes(o.file))) break;
    assert.ok(Date.now() < limit, `both orders handed to the page: ${JSON.stringify(told)}`);
    await sleep(100);
  }

  // The page reloads as the view's menu does it; two orders arrive meanwhile.
  await app.execute(() => {
    window.__beforeReload = true;
    setTimeout(() => location.reload(), 0);
  });
  const meanwhile = [dropOrder(watched, 81004), dropOrder(watched, 81005)];
  await acrossPages(
    () => !window.__beforeReload && typeof window.__velcorFlows === 'object',
    undefined,
    120000,
    'the reloaded page',
  );
  await recordToasts();
  const shown = await watchShown();
  assert.equal(shown.button, '⏹ Stop', JSON.stringify(shown));
  assert.match(shown.status, /Orders/);
  assert.equal(shown.overlay, false);
  assert.equal(shown.banner, null, 'a reload is no loss');
  assert.equal(shown.watchStarts, 0);

  await untilNamed([...unread, ...meanwhile], 'the orders the page had not read and those that came during the reload');
  assert.deepEqual(await namedCards(), Object.fromEntries([...unread, ...meanwhile].map((o) => [o.name, o.named])));
  assert.deepEqual(await kept(), [], 'every announcement taken');
});

test('announcements that come while no page listens, and while a page takes them without reading, reach the app page', async () => {
  const watched = path.join(dir, 'Orders');
  // Another page of the app's own (it has the window's script, not the app): no listener.
  await app.execute(() => {
    setTimeout(() => location.assign('app://localhost/no-such-page'), 0);
  });
  await acrossPages(() => location.pathname === '/no-such-page' && typeof window.__VELCOR_IPC__ === 'object', undefined, 60000, 'the other page');
  const unheard = [dropOrder(watched, 81006), dropOrder(watched, 81007)];
  for (const limit = Date.now() + 60000; ; ) {
    const waiting = (await kept()).filter((a) => !a.handed).map((a) => a.payload);
    if (unheard.every((o) => waiting.includes(o.file))) break;
    assert.ok(Date.now() < limit, `both orders kept while no page listened: ${JSON.stringify(waiting)}`);
    await sleep(100);
  }
  // This page listens and is handed them, and reads neither.
  const heard = await app.executeAsync(
    () =>
      new Promise((resolve) => {
        const ipc = window.__VELCOR_IPC__;
        const got = [];
        const id = ipc.register((e) => {
          got.push(e.payload);
          if (got.length === 2) resolve(got);
        });
        ipc.invoke('plugin:event|listen', { event: 'watch-new-file', handler: id });
      }),
  );
  assert.deepEqual(heard.sort(), unheard.map((o) => o.file).sort());

  await app.execute(() => {
    setTimeout(() => location.assign('app://localhost/index.html'), 0);
  });
  await acrossPages(() => typeof window.__velcorFlows === 'object', undefined, 120000, 'the app page');
  await recordToasts();
  assert.equal((await watchShown()).button, '⏹ Stop');
  await untilNamed(unheard, 'the orders no page had read');
  assert.deepEqual(await namedCards(), Object.fromEntries(unheard.map((o) => [o.name, o.named])));
  await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
});

test('a page process killed right after files are announced, and its next one at once: every file is named or in the message', async () => {
  // The cards of the test before are cleared: no loss takes them.
  if (await app.execute(() => document.querySelector('.card') !== null)) {
    await clickButton('🗑 Clear');
    await until(() => document.querySelectorAll('.card').length === 0, undefined, 30000, 'the cards cleared');
  }
  const watched = path.join(dir, 'Inbox');
  fs.mkdirSync(watched);
  await startWatch(app, watched);
  // Two reads reach the native side and their answers wait in the page; four wait before they are sent.
  const readsBefore = await app.execute(() => window.__velcorFlows.commandCalls().read_file?.count ?? 0);
  await app.execute(() => {
    for (const stage of ['answer', 'answer', 'send', 'send', 'send', 'send']) window.__velcorFlows.holdNext('read_file', stage);
  });
  const orders = [81011, 81012, 81013, 81014, 81015, 81016].map((n) => dropOrder(watched, n));
  for (const limit = Date.now() + 120000; ; ) {
    const calls = (await app.execute(() => window.__velcorFlows.commandCalls().read_file?.count ?? 0)) - readsBefore;
    const told = (await kept()).filter((a) => a.handed).map((a) => a.payload);
    if (calls === 2 && told.length === 4) break;
    assert.ok(Date.now() < limit, `reads sent ${calls}, announcements handed and unread ${JSON.stringify(told)}`);
    await sleep(50);
  }
  const unread = new Set((await kept()).map((a) => a.payload));
  console.log(`unread: ${[...unread].join(', ')}`);
  const read = orders.filter((o) => !unread.has(o.file));
  assert.equal(read.length, 2);

  await app.execute(() => {
    window.__beforeLoss = true;
  });
  const [first] = webProcesses();
  process.kill(first, 'SIGKILL');
  // The next page goes too, as soon as it runs (killed earlier, while it starts,
  // WebKit ends the whole program).
  await acrossPages(() => !window.__beforeLoss, undefined, 120000, 'the next page');
  await app.execute(() => {
    window.__beforeLoss = true;
  });
  const [second] = webProcesses();
  assert.notEqual(second, first);
  process.kill(second, 'SIGKILL');

  const message = await acrossPages(
    () => {
      const banner = document.querySelector('.page-lost');
      return banner && !window.__beforeLoss && typeof window.__velcorFlows === 'object' ? banner.textContent : null;
    },
    undefined,
    120000,
    'the page back with its message',
  );
  console.log(`message: ${message}`);
  await recordToasts();
  assert.ok(!isAlive(first) && !isAlive(second));
  // Killed by a test, not for memory, whatever else the machine did meanwhile.
  assert.match(message, /The window crashed and was loaded again/);
  assert.match(message, /This has happened 2 times within 2 minutes/);
  assert.match(message, /Still watching “Inbox”/);
  assert.equal((await watchShown()).button, '⏹ Stop');
  // The files the first page had read went with it and are named in the message
  // (the second page went before its message was closed); every other one is
  // named by this page, once.
  const listed = /Its list of files was lost: (.*)\. Load them again to go on\./.exec(message)?.[1].split(', ') ?? [];
  for (const o of read) assert.ok(listed.includes(o.name), `${o.name} in the message`);
  const rest = orders.filter((o) => !listed.includes(o.name));
  await untilNamed(rest, 'the orders no page had read');
  assert.deepEqual(await namedCards(), Object.fromEntries(rest.map((o) => [o.name, o.named])));
  assert.deepEqual([...listed, ...rest.map((o) => o.name)].sort(), orders.map((o) => o.name).sort());

  // The message closed, a card renamed and the others cleared: the next loss
  // names only a file read since.
  await clickButton('OK', { scopeCss: '.page-lost' });
  await clickButton('✏ Rename', { card: rest[0].name });
  await until((t) => window.__toasts.some((x) => x.includes(t)), `✅ Renamed → ${rest[0].named}`, 120000, 'the rename');
  // The watch announces the file under its new name: a card of its own, cleared too.
  await until(
    (name) => [...document.querySelectorAll('.card .orig-name')].some((el) => el.textContent.trim() === name),
    rest[0].named,
    120000,
    'the renamed file announced',
  );
  await clickButton('🗑 Clear');
  await until(() => document.querySelectorAll('.card').length === 0, undefined, 30000, 'the cards cleared');
  const last = dropOrder(watched, 81017);
  await untilNamed([last], 'an order after the clear');
  await app.execute(() => {
    window.__beforeLoss = true;
  });
  process.kill(webProcesses()[0], 'SIGKILL');
  const third = await acrossPages(
    () => {
      const banner = document.querySelector('.page-lost');
      return banner && !window.__beforeLoss && typeof window.__velcorFlows === 'object' ? banner.textContent : null;
    },
    undefined,
    120000,
    'the page back after the third loss',
  );
  console.log(`message: ${third}`);
  assert.match(third, new RegExp(`Its list of files was lost: ${last.name.replaceAll('.', '\\.')}\\. `));
  await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
});
