// The remote road in the real window against a real sshd on 127.0.0.1: the
// overlay's SSH form → the remote browser lists a folder → Load → Extract All →
// Rename renames on the server; Watch loads a PDF that arrives later. Then a
// folder of 300,000 PDFs: listed, scrolled to its end, loaded from and watched
// while the page keeps answering.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openApp, sleep } from './harness.mjs';
import { LETTER, textPdf } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';
import { webProcessMemory as processMemory } from './probe.mjs';
import { remoteSteps, startSshd, userFolder } from './remote-session.mjs';

let sshd; // the test sshd's handle: { server, stop }
let server; // { port, user, password, home } or { unavailable }
let app;
let folder; // in the test user's home, owned by that user

function orderPdf(order, customer) {
  const top = ['VELCOR TEST TRADING COMPANY', `ORDER NO: ${order}`, `BILL TO: ${customer}`, 'DATE 2024-05-01 TERMS NET THIRTY'];
  return textPdf(
    LETTER,
    top.map((text, i) => ({ x: 72, y: LETTER.height - 90 - i * 36, size: 14, text })),
  );
}

/** A file of the test user's, as the user would have put it there. */
function writeAsUser(name, bytes) {
  const file = path.join(folder, name);
  const { uid, gid } = fs.statSync(folder);
  fs.writeFileSync(file + '.part', bytes);
  fs.chownSync(file + '.part', uid, gid);
  fs.renameSync(file + '.part', file); // the poll never sees half a file
  return file;
}

const helpers = pageHelpers(() => app, { timeoutMs: 60000 });
const { until, recordToasts, waitForToast, clickButton } = helpers;
const remote = remoteSteps(() => app, helpers);
const { fill } = remote;
const cardNames = () =>
  app.execute(() => [...document.querySelectorAll('.card')].map((c) => c.querySelector('.orig-name')?.textContent?.trim()));

before(async () => {
  sshd = await startSshd();
  server = sshd.server;
  if (server.unavailable) return;
  ({ folder } = userFolder(server, 'velcor-remote-'));
  writeAsUser('scan-a.pdf', orderPdf('PO-4521', 'ACME TRADERS LTD'));
  writeAsUser('scan-b.pdf', orderPdf('PO-7340', 'NORTH AGENCIES LTD'));
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'not a PDF');
  // A home of its own: the host key is new to this known_hosts.
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await recordToasts();
});

after(async () => {
  await app?.close();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
  await sshd?.stop();
});

/** Connects through the start-up overlay's SSH form; the remote browser shows. */
async function connect() {
  await remote.connect(server);
  assert.equal(await app.execute(() => document.querySelector('.startup-overlay')), null);
  // The new host key was taken and kept.
  const knownHosts = fs.readFileSync(path.join(app.env.HOME, '.ssh', 'known_hosts'), 'utf8');
  assert.match(knownHosts, new RegExp(`^\\[127\\.0\\.0\\.1\\]:${server.port} `, 'm'));
}

test('connect over SSH, list, load, extract, rename on the server; Watch loads a new PDF', async (t) => {
  if (server.unavailable) return t.skip(server.unavailable);
  await connect();

  // Browse the folder: its PDFs only.
  await fill('/home/user/pdfs', folder);
  await clickButton('Browse', { scopeCss: '.remote-browser' });
  const listed = await until(
    () => {
      const names = [...document.querySelectorAll('.remote-file-item span')].map((s) => s.textContent);
      return names.length ? names.sort() : null;
    },
    undefined,
    30000,
    'the listing',
  );
  assert.deepEqual(listed, ['📄 scan-a.pdf', '📄 scan-b.pdf']);

  for (const [i, name] of ['scan-a.pdf', 'scan-b.pdf'].entries()) {
    await app.execute((n) => {
      const item = [...document.querySelectorAll('.remote-file-item')].find((el) => el.textContent.includes(n));
      item.querySelector('button').setAttribute('data-load', n);
    }, name);
    await app.click(`button[data-load="${name}"]`);
    await until((c) => document.querySelectorAll('.card').length === c, i + 1, 30000, `${i + 1} cards`);
  }
  assert.deepEqual((await cardNames()).sort(), ['scan-a.pdf', 'scan-b.pdf']);

  await clickButton('🔍 Extract All');
  await waitForToast('✅ Extracted 2 file(s)', 90000);
  const suggested = await app.execute(() =>
    Object.fromEntries([...document.querySelectorAll('.card')].map((c) => [c.querySelector('.orig-name').textContent.trim(), c.querySelector('.fname-input').value])),
  );
  assert.deepEqual(suggested, { 'scan-a.pdf': 'PO-4521_ACME-TRADERS-LTD.pdf', 'scan-b.pdf': 'PO-7340_NORTH-AGENCIES-LTD.pdf' });

  // One renamed on the server, the other left as it was.
  const bBytes = fs.readFileSync(path.join(folder, 'scan-b.pdf'));
  await clickButton('✏ Rename', { card: 'scan-a.pdf' });
  await waitForToast('✅ Remote renamed → PO-4521_ACME-TRADERS-LTD.pdf');
  assert.deepEqual(await cardNames(), ['scan-b.pdf']);
  assert.deepEqual(fs.readdirSync(folder).sort(), ['PO-4521_ACME-TRADERS-LTD.pdf', 'notes.txt', 'scan-b.pdf']);
  assert.deepEqual(fs.readFileSync(path.join(folder, 'scan-b.pdf')), bBytes);
  assert.deepEqual(fs.readFileSync(path.join(folder, 'PO-4521_ACME-TRADERS-LTD.pdf')), orderPdf('PO-4521', 'ACME TRADERS LTD'));

  // Watch: what is there now is known; a PDF that arrives later is loaded by the poll.
  await clickButton('👁 Watch', { scopeCss: '.remote-browser' });
  await app.waitFor(() => [...document.querySelectorAll('.remote-browser button')].some((b) => b.textContent.includes('Stop Watch')), 30000);
  writeAsUser('late.pdf', orderPdf('PO-9154', 'KAPPA MOTORS LTD'));
  await until(() => [...document.querySelectorAll('.card .orig-name')].some((n) => n.textContent.trim() === 'late.pdf'), undefined, 45000, 'the late file');
  assert.deepEqual((await cardNames()).sort(), ['late.pdf', 'scan-b.pdf']);
  await clickButton('⏹ Stop Watch', { scopeCss: '.remote-browser' });
  await app.waitFor(() => [...document.querySelectorAll('.remote-browser button')].some((b) => b.textContent.trim() === '👁 Watch'), 30000);
});

// ---- a folder of 300,000 PDFs -----------------------------------------------------------------

const BIG_COUNT = 300000;
const bigName = (i) => `order-${String(i).padStart(6, '0')}.pdf`;

const webProcessMemory = () => processMemory(app);

/**
 * While running, asks the page for a trivial script every 200 ms and has the
 * page note how late its own 100 ms timer fires: the slowest of each, in ms.
 */
function answerProbe() {
  let slowest = 0;
  let running = true;
  const loop = (async () => {
    await app.execute(() => {
      window.__lag = { worst: 0, at: performance.now() };
      window.__lagTimer = setInterval(() => {
        const now = performance.now();
        window.__lag.worst = Math.max(window.__lag.worst, now - window.__lag.at - 100);
        window.__lag.at = now;
      }, 100);
    });
    while (running) {
      const began = Date.now();
      await app.execute(() => 1);
      slowest = Math.max(slowest, Date.now() - began);
      await sleep(200);
    }
  })();
  return {
    async stop() {
      running = false;
      await loop;
      const lag = await app.execute(() => {
        clearInterval(window.__lagTimer);
        return window.__lag.worst;
      });
      return { slowest, lag };
    },
  };
}

// A page held by the layout of 300,000 rows does not answer for minutes. On a
// loaded machine its own timer comes well within the first limit; a script of
// the driver also waits on the window's process, which takes the answer of the
// listing in meanwhile.
const LATENESS_LIMIT_MS = 10000;
const ANSWER_LIMIT_MS = 15000;

test('a folder of 300,000 PDFs lists, scrolls to its end, loads and is watched while the page answers', async (t) => {
  if (server.unavailable) return t.skip(server.unavailable);
  // Hard links to a few copies of one small PDF (a file takes at most 65,000 names): 300,000 names in seconds.
  const made = Date.now();
  const bigRoot = fs.mkdtempSync(path.join(server.home, 'velcor-big-'));
  const big = path.join(bigRoot, 'orders');
  fs.mkdirSync(big);
  const { uid, gid } = fs.statSync(server.home);
  fs.chownSync(bigRoot, uid, gid);
  fs.chownSync(big, uid, gid);
  const LINKS_PER_FILE = 50000;
  const bytes = orderPdf('PO-3000', 'LAMBDA METALS LTD');
  for (let i = 0; i < BIG_COUNT; i++) {
    const original = path.join(bigRoot, `original-${Math.floor(i / LINKS_PER_FILE)}.pdf`);
    if (i % LINKS_PER_FILE === 0) {
      fs.writeFileSync(original, bytes);
      fs.chownSync(original, uid, gid);
    }
    fs.linkSync(original, path.join(big, bigName(i)));
  }
  t.after(() => fs.rmSync(bigRoot, { recursive: true, force: true }));
  console.log(`made ${BIG_COUNT} names in ${((Date.now() - made) / 1000).toFixed(1)} s`);

  if (!(await app.execute(() => !!document.querySelector('.remote-browser')))) await connect();
  if ((await app.execute(() => document.querySelectorAll('.card').length)) > 0) await clickButton('🗑 Clear');
  await until(() => document.querySelectorAll('.card').length === 0);

  const memory = webProcessMemory();
  memory.start();
  const probe = answerProbe();
  await fill('/home/user/pdfs', big);
  const began = Date.now();
  await clickButton('Browse', { scopeCss: '.remote-browser' });
  // The rows of the first folder stay until the new listing has come.
  await until(() => document.querySelector('.remote-file-item span')?.textContent.startsWith('📄 order-'), undefined, 240000, 'the big listing');
  const listSeconds = (Date.now() - began) / 1000;
  await until(() => [...document.querySelectorAll('.remote-browser button')].some((b) => b.textContent === 'Browse'));

  // The order to expect: the command's own answer, of which the page keeps only a few names.
  const answered = await app.executeAsyncWithin(240000, async (folder) => {
    const { files } = await window.__VELCOR_IPC__.invoke('ssh_list_files', { remotePath: folder });
    return { count: files.length, first: files.slice(0, 10).map((f) => f.name), last: files[files.length - 1].name };
  }, big);
  assert.equal(answered.count, BIG_COUNT);
  const rowNames = () => app.execute(() => [...document.querySelectorAll('.remote-file-item span')].map((s) => s.textContent));
  assert.deepEqual((await rowNames()).slice(0, 10), answered.first.map((n) => `📄 ${n}`));

  // Scrolled to its end, the list shows the last name last.
  await app.execute(() => {
    const list = document.querySelector('.remote-file-list');
    list.scrollTop = list.scrollHeight;
  });
  const lastRow = await until(
    (want) => {
      const names = [...document.querySelectorAll('.remote-file-item span')].map((s) => s.textContent);
      return names[names.length - 1] === want ? names.length : null;
    },
    `📄 ${answered.last}`,
    60000,
    'the last name',
  );
  console.log(`rows in the page at the end of the list: ${lastRow}`);

  // Load on that row gives its card.
  await app.execute((n) => {
    const item = [...document.querySelectorAll('.remote-file-item')].find((el) => el.textContent.includes(n));
    item.querySelector('button').setAttribute('data-load', n);
  }, answered.last);
  await app.click(`button[data-load="${answered.last}"]`);
  await until((n) => [...document.querySelectorAll('.card .orig-name')].some((e) => e.textContent.trim() === n), answered.last, 60000, 'the loaded card');

  // Watch: two polls of the whole folder find nothing new.
  await clickButton('👁 Watch', { scopeCss: '.remote-browser' });
  await app.waitFor(() => [...document.querySelectorAll('.remote-browser button')].some((b) => b.textContent.includes('Stop Watch')), 240000);
  await sleep(12000);
  await clickButton('⏹ Stop Watch', { scopeCss: '.remote-browser' });
  await app.waitFor(() => [...document.querySelectorAll('.remote-browser button')].some((b) => b.textContent.trim() === '👁 Watch'), 60000);
  assert.equal(await app.execute(() => document.querySelectorAll('.card').length), 1);

  const { slowest, lag } = await probe.stop();
  const peakMb = memory.stop();
  console.log(
    `${BIG_COUNT} files: listed in ${listSeconds.toFixed(1)} s; slowest page answer ${slowest} ms, ` +
      `longest timer lateness ${lag.toFixed(0)} ms; web process peak ${peakMb.toFixed(0)} MB`,
  );
  assert.ok(lag < LATENESS_LIMIT_MS, `the page's timer came ${lag.toFixed(0)} ms late`);
  assert.ok(slowest < ANSWER_LIMIT_MS, `the page took ${slowest} ms to answer`);
  assert.ok(peakMb < 2500, `the web process reached ${peakMb.toFixed(0)} MB`);
});
