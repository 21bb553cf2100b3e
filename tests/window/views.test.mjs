// The views in the real window: splash, start-up overlay with this machine's
// name, a failed SSH connection shown in GTK's message box, the local source,
// files picked in GTK's chooser becoming cards, and Clear.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp, freePort } from './harness.mjs';
import { makePdf } from './ocr-fixtures.mjs';

// Records in the page every command the transport sends (it posts to the app's
// scheme) with its arguments and status, and every alert text.
function recordCommands() {
  window.__ipcLog = [];
  window.__alerts = [];
  const originalFetch = window.fetch;
  window.fetch = function (url, init) {
    const u = String(url);
    const prefix = 'app://localhost/__ipc/';
    if (!u.startsWith(prefix)) return originalFetch.apply(this, arguments);
    const entry = { cmd: decodeURIComponent(u.slice(prefix.length)), args: JSON.parse(init?.body ?? '{}') };
    window.__ipcLog.push(entry);
    const held = window.__holdRead && entry.cmd === 'read_file' && entry.args.path === window.__holdRead.path;
    const sent = held
      ? window.__holdRead.released.then(() => originalFetch.call(this, url, init))
      : originalFetch.apply(this, arguments);
    if (held) window.__holdRead.reached = true;
    return sent.then((response) => {
      entry.status = response.status;
      return response;
    });
  };
  const originalAlert = window.alert;
  window.alert = function (message) {
    window.__alerts.push(String(message));
    return originalAlert.apply(this, arguments);
  };
}

function setInput(selector, value) {
  const input = document.querySelector(selector);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

function cards() {
  return [...document.querySelectorAll('.card')].map((card) => {
    const canvas = card.querySelector('.preview-wrap canvas');
    return {
      name: card.querySelector('.orig-name')?.textContent,
      preview: canvas ? [canvas.width, canvas.height] : null,
    };
  });
}

test('splash, overlay, failed SSH, local source, picked files as cards, Clear', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-views-'));
  const app = await openApp();
  try {
    const two = path.join(dir, 'two');
    const mixed = path.join(dir, 'mixed');
    fs.mkdirSync(two);
    fs.mkdirSync(mixed);
    fs.writeFileSync(path.join(two, 'a.pdf'), makePdf([{ width: 595.28, height: 841.89, text: 'ORDER 1001' }]));
    fs.writeFileSync(path.join(two, 'b.pdf'), makePdf([{ width: 595.28, height: 841.89, text: 'ORDER 1002' }]));
    fs.writeFileSync(path.join(mixed, 'c.pdf'), makePdf());
    fs.writeFileSync(path.join(mixed, 'empty.pdf'), '');
    // Removed after it is picked and before it is read (the test holds its read back).
    fs.writeFileSync(path.join(mixed, 'gone.pdf'), makePdf());

    // ---- splash, then the overlay with this machine's name
    await app.waitFor('.splash', 60000);
    // Read as text content: the lines fade in, and a driver's element text is only what shows.
    const textOf = (css) => app.execute((c) => document.querySelector(c)?.textContent ?? null, css);
    assert.equal(await textOf('.splash-title'), 'VelcorPDF');
    assert.equal(await textOf('.splash-sub'), 'Welcome to VelcorPDF');
    // The lines' entrance over (or the splash already gone on a slow machine) before the picture.
    await app.waitFor(() => {
      const splash = document.querySelector('.splash');
      return !splash || splash.getAnimations({ subtree: true }).every((a) => a.playState === 'finished');
    }, 30000);
    await app.screenshot('window-shots/views-splash.png');
    await app.waitFor('.startup-overlay', 60000);
    assert.equal(await app.execute(() => document.querySelector('.splash')), null);
    const host = os.hostname();
    let line = '';
    for (const until = Date.now() + 60000; Date.now() < until && !line.startsWith(host); ) {
      line = await textOf('.device-info');
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(line.startsWith(`${host} \u00a0·\u00a0 `), line);
    await app.screenshot('window-shots/views-overlay.png');

    // ---- a failed SSH connection: GTK's message box, the overlay stays
    await app.execute(recordCommands);
    await app.click('.src-btns .src-btn:nth-child(2)');
    await app.waitFor('.ssh-form');
    const closedPort = await freePort();
    await app.type('input[placeholder="Host / IP address"]', '127.0.0.1');
    await app.execute(setInput, 'input[placeholder="Port"]', ` ${closedPort}`);
    await app.type('input[placeholder="Username"]', 'nobody');
    await app.type('input[placeholder="Password"]', 'secret');
    await app.click('.startup-btn-primary');
    assert.equal(await app.closeNativeMessageBox(60000), 'VelcorPDF');
    assert.deepEqual(await app.execute(() => window.__alerts), [
      'SSH Connection failed: Connection error — check host/credentials',
    ]);
    const connect = await app.execute(() => window.__ipcLog.filter((e) => e.cmd === 'ssh_connect'));
    assert.equal(connect.length, 1);
    assert.deepEqual(connect[0].args, { host: '127.0.0.1', port: closedPort, username: 'nobody', password: 'secret' });
    assert.notEqual(connect[0].status, 200, 'the connect was rejected');
    assert.equal(await app.text('.startup-btn-primary'), '🔌 Connect via SSH');
    assert.equal(await app.execute(() => document.querySelector('input[placeholder="Username"]').value), 'nobody');

    // ---- the local source
    await app.click('.startup-btn-ghost');
    await app.waitFor(() => document.querySelector('.startup-overlay') === null);
    assert.equal(await app.text('.mode-badge'), '💻 Local');
    assert.ok(await app.execute(() => document.querySelector('.empty-state') !== null));

    // ---- two files picked in the chooser: two cards with A4 previews
    await app.click('.btn-browse');
    await app.pickFilesInChooser([path.join(two, 'a.pdf'), path.join(two, 'b.pdf')]);
    await app.waitFor(() => document.querySelectorAll('.card .preview-wrap canvas').length === 2, 60000);
    assert.deepEqual(
      (await app.execute(cards)).sort((x, y) => x.name.localeCompare(y.name)),
      [
        { name: 'a.pdf', preview: [300, 424] },
        { name: 'b.pdf', preview: [300, 424] },
      ],
    );
    assert.deepEqual(await app.execute(() => document.querySelector('.stat .stat-n').textContent), '2');
    await app.screenshot('window-shots/views-two-cards.png');

    // ---- the same file again: a further card
    await app.click('.btn-browse');
    await app.pickFilesInChooser([path.join(two, 'a.pdf')]);
    await app.waitFor(() => document.querySelectorAll('.card .preview-wrap canvas').length === 3, 60000);
    assert.deepEqual((await app.execute(cards)).map((c) => c.name).filter((n) => n === 'a.pdf').length, 2);

    // ---- an empty file lists a card without a picture; one that cannot be read is skipped
    const gone = path.join(mixed, 'gone.pdf');
    await app.execute((p) => {
      let release;
      window.__holdRead = { path: p, reached: false, released: new Promise((r) => (release = r)) };
      window.__holdRead.release = release;
    }, gone);
    await app.click('.btn-browse');
    await app.pickFilesInChooser([path.join(mixed, 'c.pdf'), path.join(mixed, 'empty.pdf'), gone]);
    await app.waitFor(() => window.__holdRead.reached, 60000);
    fs.rmSync(gone);
    await app.execute(() => window.__holdRead.release());
    await app.waitFor(() => document.querySelectorAll('.card .preview-wrap canvas').length === 4, 60000);
    await app.waitFor(() => document.querySelectorAll('.card').length === 5, 60000);
    const reads = await app.execute(() => window.__ipcLog.filter((e) => e.cmd === 'read_file'));
    const unreadable = reads.filter((e) => e.args.path === path.join(mixed, 'gone.pdf'));
    assert.equal(unreadable.length, 1, 'the chooser answered the unreadable entry too');
    assert.notEqual(unreadable[0].status, 200);
    const listed = await app.execute(cards);
    assert.deepEqual(listed.find((c) => c.name === 'empty.pdf'), { name: 'empty.pdf', preview: null });
    assert.deepEqual(listed.find((c) => c.name === 'c.pdf'), { name: 'c.pdf', preview: [300, 424] });
    assert.equal(listed.some((c) => c.name === 'gone.pdf'), false);
    await app.screenshot('window-shots/views-five-cards.png');

    // ---- Clear
    await app.click('.hdr-right .btn-ghost');
    await app.waitFor(() => document.querySelectorAll('.card').length === 0);
    assert.match(await app.text('.toast'), /🗑 Cleared all files/);
    assert.ok(await app.execute(() => document.querySelector('.empty-state') !== null));
    assert.deepEqual(await app.foreignRequests(), []);
  } finally {
    await app.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
