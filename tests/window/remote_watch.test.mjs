// A remote watch that is stopped stops, in the real window against a real sshd
// on 127.0.0.1: Stop Watch while it loads many new PDFs, and a switch to Local
// while it loads, begin no further load and show no error; a new watch of the
// folder loads what the stopped one had not. A watch that ran when the page's
// process was lost is told as stopped in the loss's message, and watching the
// folder again loads what came meanwhile.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { acrossPages, openApp, sleep, webProcessesOf } from './harness.mjs';
import { LETTER, textPdf } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';
import { remoteSteps, startSshd, userFolder } from './remote-session.mjs';

let sshd;
let server; // { port, user, password, home } or { unavailable }
let app;
let folder;

const REMOTE_POLL_MS = 5000;

const orderPdf = (i) => textPdf(LETTER, [{ x: 72, y: LETTER.height - 90, size: 14, text: `ORDER NO: PO-${80000 + i}` }]);

/** A file of the test user's, whole at once: the poll never lists half a file. */
function writeAsUser(name, bytes) {
  const file = path.join(folder, name);
  const { uid, gid } = fs.statSync(folder);
  fs.writeFileSync(file + '.part', bytes);
  fs.chownSync(file + '.part', uid, gid);
  fs.renameSync(file + '.part', file);
}

const helpers = pageHelpers(() => app, { timeoutMs: 120000 });
const { until, recordToasts, clickButton } = helpers;
const remote = remoteSteps(() => app, helpers);

const cardNames = () => app.execute(() => [...document.querySelectorAll('.card .orig-name')].map((n) => n.textContent.trim()).sort());
/** The reads the page has sent, and how many of them have not been answered. */
const reads = () =>
  app.execute(() => {
    const calls = window.__velcorFlows.commandCalls().ssh_read_file ?? { count: 0, ms: [] };
    return { sent: calls.count, open: calls.count - calls.ms.length };
  });
const watchButton = () => app.execute(() => document.querySelector('.remote-browser .remote-path-row button:last-child')?.textContent.trim() ?? null);
const errorToasts = () => app.execute(() => window.__toasts.filter((t) => /❌|⚠/.test(t)));

before(async () => {
  sshd = await startSshd();
  server = sshd.server;
  if (server.unavailable) return;
  ({ folder } = userFolder(server, 'velcor-remote-watch-'));
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await recordToasts();
});

after(async () => {
  await app?.execute(() => window.__velcorFlows?.releaseAll()).catch(() => {});
  await app?.close();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
  await sshd?.stop();
});

/** Starts the watch of the folder; its first listing holds `names`. */
async function watch(names) {
  await remote.browse(folder, names);
  await clickButton('👁 Watch', { scopeCss: '.remote-browser' });
  await until(() => document.querySelector('.remote-browser')?.textContent.includes('⏹ Stop Watch'), undefined, 60000, 'the watch on');
}

/**
 * Nothing more happens for two periods of the poll after `what`: the reads
 * the page sent stay as they are. Waiting for nothing needs a span; a slow
 * machine makes this weaker, never wrong.
 */
async function quietAfter(what) {
  const before = await reads();
  await sleep(2 * REMOTE_POLL_MS + 1000);
  assert.deepEqual(await reads(), before, `no read begins after ${what}`);
}

const NEW_COUNT = 40;
const newNames = Array.from({ length: NEW_COUNT }, (_, i) => `new-${String(i + 1).padStart(2, '0')}.pdf`);

test('Stop Watch during a load of many files, and a switch to Local: no further load, no error toast', async (t) => {
  if (server.unavailable) return t.skip(server.unavailable);
  await remote.connect(server);
  writeAsUser('there.pdf', orderPdf(0));
  await watch(['there.pdf']);

  // Forty files arrive; the first one's read is held while Stop Watch is clicked.
  await app.execute(() => window.__velcorFlows.holdNext('ssh_read_file', 'send'));
  for (const [i, name] of newNames.entries()) writeAsUser(name, orderPdf(i + 1));
  await app.executeAsyncWithin(120000, () => window.__velcorFlows.untilHeld('ssh_read_file'));
  await clickButton('⏹ Stop Watch', { scopeCss: '.remote-browser' });
  assert.equal(await watchButton(), '👁 Watch');
  await app.execute(() => window.__velcorFlows.release('ssh_read_file'));
  // The load under way finishes.
  await until(() => document.querySelectorAll('.card').length === 1, undefined, 120000, 'the load under way');
  await until(() => window.__velcorFlows.commandCalls().ssh_read_file.ms.length === window.__velcorFlows.commandCalls().ssh_read_file.count, undefined, 60000, 'its reads answered');
  await quietAfter('Stop Watch');
  const [loaded, ...more] = await cardNames();
  assert.ok(newNames.includes(loaded) && more.length === 0, `one new file loaded: ${loaded}, ${more}`);
  assert.deepEqual(await errorToasts(), []);

  // Watched again, the watch goes on with the files the stopped one did not load.
  await clickButton('👁 Watch', { scopeCss: '.remote-browser' });
  await until(() => document.querySelectorAll('.card').length >= 3, undefined, 120000, 'loads of the files left');
  // A switch to Local while a read is on its way: it is held until the connection has gone.
  await app.execute(() => window.__velcorFlows.holdNext('ssh_read_file', 'send'));
  await app.executeAsyncWithin(120000, () => window.__velcorFlows.untilHeld('ssh_read_file'));
  const cardsAtSwitch = (await cardNames()).length;
  await clickButton('⚙ Switch Source');
  await clickButton('Continue with Local →');
  await until(() => document.querySelector('.remote-browser') === null && document.querySelector('.startup-overlay') === null, undefined, 60000, 'the local source');
  await app.execute(() => window.__velcorFlows.release('ssh_read_file'));
  await until(() => window.__velcorFlows.commandCalls().ssh_read_file.ms.length === window.__velcorFlows.commandCalls().ssh_read_file.count, undefined, 60000, 'the held read answered');
  await quietAfter('the switch to Local');
  const cards = await cardNames();
  assert.ok(cards.length === cardsAtSwitch, `no card after the switch: ${cards.length} then ${cardsAtSwitch} at the switch`);
  assert.equal(new Set(cards).size, cards.length, 'no file loaded twice');
  assert.ok(!cards.includes('there.pdf'), 'what was there at the first start is not loaded');
  assert.deepEqual(await errorToasts(), []);
});

// ---- the loss of the page's process ------------------------------------------------------------

const webProcesses = () => webProcessesOf(app);

const throughLoss = (fn, arg, ms, what) => acrossPages(app, fn, arg, ms, what);

test('a remote watch that ran when the page was lost is told as stopped; watching again loads what came meanwhile', async (t) => {
  if (server.unavailable) return t.skip(server.unavailable);
  // The first test left the folder with files loaded and not; this watch starts afresh on another folder.
  ({ folder } = userFolder(server, 'velcor-remote-loss-'));
  await clickButton('⚙ Switch Source');
  await remote.connect(server);
  writeAsUser('before.pdf', orderPdf(100));
  await watch(['before.pdf']);
  await app.execute(() => window.__velcorFlows.holdNext('ssh_read_file', 'send'));
  writeAsUser('found-1.pdf', orderPdf(101));
  writeAsUser('found-2.pdf', orderPdf(102));
  await app.executeAsyncWithin(120000, () => window.__velcorFlows.untilHeld('ssh_read_file'));
  await app.execute(() => {
    window.__beforeLoss = true;
  });

  const [web, ...others] = webProcesses();
  assert.ok(web, 'the web process is found');
  assert.deepEqual(others, [], 'one web process');
  process.kill(web, 'SIGKILL');
  writeAsUser('meanwhile.pdf', orderPdf(103));

  const message = await throughLoss(
    () => {
      const banner = document.querySelector('.page-lost');
      return banner && !window.__beforeLoss && typeof window.__velcorFlows === 'object' ? banner.textContent : null;
    },
    undefined,
    120000,
    'the reloaded page with its message',
  );
  const name = path.basename(folder);
  assert.ok(
    message.includes(`The watch of “${name}” on 127.0.0.1 stopped with the page. Connect and watch it again`),
    message,
  );
  await recordToasts();

  // Connected and watched again: the two found and not loaded, and the one that came meanwhile.
  if (await app.execute(() => document.querySelector('.startup-overlay') === null)) await clickButton('⚙ Switch Source');
  await remote.connect(server);
  await watch(['before.pdf', 'found-1.pdf', 'found-2.pdf', 'meanwhile.pdf']);
  await until(() => document.querySelectorAll('.card').length === 3, undefined, 120000, 'the three files loaded');
  await quietAfter('the files left were loaded');
  assert.deepEqual(await cardNames(), ['found-1.pdf', 'found-2.pdf', 'meanwhile.pdf']);
  assert.deepEqual(await errorToasts(), []);
  await clickButton('⏹ Stop Watch', { scopeCss: '.remote-browser' });
  fs.rmSync(folder, { recursive: true, force: true });
});
