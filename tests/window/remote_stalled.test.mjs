// A remote server that stops answering for a while, in the real window
// against a real sshd on 127.0.0.1 whose connection processes are stopped
// (SIGSTOP) and let go on (SIGCONT): eight Loads queued on it show one
// message, and once it goes on Browse and Load work on the same connection,
// with no new log-in. A new connection made while a request of the old one
// still waits on it is never taken for a server that does not answer.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { openApp, sleep } from './harness.mjs';
import { LETTER, textPdf } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';
import { remoteSteps, startSshd, userFolder, writeAsUser } from './remote-session.mjs';

let sshd;
let server; // { port, user, password, home } or { unavailable }
let app;
let folder;

const STOPPED_MS = 25000;
const NOTE = '⏳ The server does not answer — Browse or Load tries again.';
const TOLD = '❌ SSH: the server does not answer — try again in a moment';

const orderPdf = (i) => textPdf(LETTER, [{ x: 72, y: LETTER.height - 90, size: 14, text: `ORDER NO: PO-${61000 + i}` }]);
const names = Array.from({ length: 12 }, (_, i) => `order-${String(i + 1).padStart(2, '0')}.pdf`);

const helpers = pageHelpers(() => app, { timeoutMs: 120000 });
const { until, recordToasts, waitForToast, clickButton } = helpers;
const remote = remoteSteps(() => app, helpers);

const cardNames = () => app.execute(() => [...document.querySelectorAll('.card .orig-name')].map((n) => n.textContent.trim()).sort());
const errorToasts = () => app.execute(() => window.__toasts.filter((t) => /❌|⚠/.test(t)));
const note = () => app.execute(() => document.querySelector('.remote-browser .remote-not-answering')?.textContent ?? null);
/** The calls of `command` the page sent, and how many have not ended. */
const calls = (command) =>
  app.execute((c) => {
    const made = window.__velcorFlows.commandCalls()[c] ?? { count: 0, ms: [] };
    return { sent: made.count, open: made.count - made.ms.length };
  }, command);
const browserButtons = () =>
  app.execute(() => [...document.querySelectorAll('.remote-browser .remote-path-row button')].map((b) => [b.textContent.trim(), b.disabled]));

/** Clicks Load of each listed file, one after another, as a user would; the card is not waited for. */
async function clickLoads(files) {
  for (const name of files) {
    const mark = await app.execute((n) => {
      const item = [...document.querySelectorAll('.remote-file-item')].find((el) => el.querySelector('span')?.textContent === `📄 ${n}`);
      item.scrollIntoView({ block: 'nearest' }); // the list scrolls within its own box
      item.querySelector('button').setAttribute('data-load', n);
      return `button[data-load="${n}"]`;
    }, name);
    await app.click(mark);
  }
}

before(async () => {
  sshd = await startSshd();
  server = sshd.server;
  if (server.unavailable) return;
  ({ folder } = userFolder(server, 'velcor-remote-stalled-'));
  names.forEach((name, i) => writeAsUser(folder, name, orderPdf(i + 1)));
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await recordToasts();
});

after(async () => {
  await sshd?.resume().catch(() => {});
  await app?.close();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
  await sshd?.stop();
});

test('the server stopped for 25 s under eight queued Loads: one message, then Browse and Load work on the same connection', async (t) => {
  if (server.unavailable) return t.skip(server.unavailable);
  await remote.connect(server);
  await remote.browse(folder, names);
  await remote.load(names[0]);

  assert.ok((await sshd.pause()) > 0, 'the connection has processes to stop');
  const stopped = Date.now();
  const queued = names.slice(1, 9);
  await clickLoads(queued);
  // The first read meets its time-out; those queued behind it end with it.
  await waitForToast(TOLD, 60000);
  await until((c) => {
    const made = window.__velcorFlows.commandCalls().ssh_read_file;
    return made && made.count === c && made.ms.length === c;
  }, 1 + queued.length, 60000, 'every queued read ended');
  assert.equal(await note(), NOTE);
  assert.deepEqual(await browserButtons(), [['Browse', false], ['👁 Watch', false]]);
  await sleep(Math.max(0, STOPPED_MS - (Date.now() - stopped)));
  const told = await errorToasts();
  assert.equal(told.length, 1, `one message: ${JSON.stringify(told)}`);
  assert.ok(told[0].includes(TOLD));

  // The server goes on: the same connection lists and loads.
  await sshd.resume();
  await remote.browse(folder, names);
  await until(() => document.querySelector('.remote-not-answering') === null, undefined, 60000, 'the note gone');
  await remote.load(names[9]);
  assert.deepEqual(await cardNames(), [names[0], names[9]]);
  assert.equal((await calls('ssh_connect')).sent, 1, 'no new log-in');
  assert.equal(await app.execute(() => document.querySelector('.startup-overlay')), null);
  assert.equal((await errorToasts()).length, 1);
});

test('a new connection made while an old request waits on the stopped server is never shown as not answering', async (t) => {
  if (server.unavailable) return t.skip(server.unavailable);
  // The record keeps a text once while it stays the last: the same message again must count.
  await app.execute(() => window.__toasts.splice(0));
  assert.ok((await sshd.pause()) > 0);
  // The old read's time-out is held in the page until the new connection is shown.
  await app.execute(() => window.__velcorFlows.holdNext('ssh_read_file', 'answer'));
  await clickLoads([names[10]]);

  // Switch Source and connect again: the new connection's processes are new, and go on.
  await clickButton('⚙ Switch Source');
  await remote.connect(server);
  await remote.browse(folder, names);
  await app.executeAsyncWithin(60000, () => window.__velcorFlows.untilHeld('ssh_read_file'));
  await app.execute(() => window.__velcorFlows.release('ssh_read_file'));
  await remote.load(names[11]);
  assert.equal(await note(), null);
  assert.deepEqual(await browserButtons(), [['Browse', false], ['👁 Watch', false]]);
  assert.deepEqual(await errorToasts(), [], 'no message about the new connection');
  assert.ok(!(await cardNames()).includes(names[10]));
  await sshd.resume();
});
