// What a file costs the page in bytes sent to it (the layer's automation count
// of answers: bytes, held slices and JSON text). A watched order, small enough
// to be answered at once or large enough to come in slices, is sent once and
// no more; its Rename sends none of it. The same for a remote order: the poll
// of a watched server folder loads it, Extract names it, Rename renames it on
// the server, and its bytes went to the page once. The watch is stopped before
// each Rename: it would take the renamed file for a new one and read it.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openApp, sleep } from './harness.mjs';
import { pageHelpers } from './page.mjs';
import { remoteSteps, startSshd, userFolder } from './remote-session.mjs';
import { bigOrderPdf, cardProposes, freshToasts, nameOf, renameOutcome, startWatch, stopWatch, toastCount } from './true-names.mjs';

// Small answers around a file's own (listings, tokens, states) stay far below this.
const SLACK = 64 * 1024;

let app;
let dir;
let sshd;
const helpers = pageHelpers(() => app, { timeoutMs: 120000 });
const { until, recordToasts, clickButton } = helpers;
const remote = remoteSteps(() => app, helpers);

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-page-bytes-'));
  sshd = await startSshd();
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  await sshd?.stop();
});

/** A window of its own for each test: the local one and the remote one start differently. */
async function freshApp() {
  await app?.close();
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await recordToasts();
}

/** What the page was sent as answers so far: { bytes, json }. */
const sent = async () => {
  const count = await app.executeAsync(() =>
    fetch('app://localhost/__automation/bytes', { cache: 'no-store' }).then((r) => (r.ok ? r.json() : null)),
  );
  assert.ok(count, 'the layer counts what it sends the page under automation');
  return count;
};
const since = (before, now) => ({ bytes: now.bytes - before.bytes, json: now.json - before.json });

/**
 * Until no call of `command` is on its way and none began for 3 s: a read that
 * follows a name or a Rename (the watch's news of the new name) counts too.
 */
async function quiet(command) {
  let last = -1;
  let since = 0;
  for (;;) {
    const calls = await app.execute((c) => window.__velcorFlows.commandCalls()[c] ?? { count: 0, ms: [] }, command);
    const settled = calls.count === calls.ms.length;
    if (!settled || calls.count !== last) [last, since] = [settled ? calls.count : -1, Date.now()];
    else if (Date.now() - since >= 3000) return;
    await sleep(500);
  }
}

/** The remote browser offers to stop its watch. */
const watching = () => [...document.querySelectorAll('.remote-browser button')].some((b) => b.textContent.includes('Stop Watch'));

const base64Length = (size) => 4 * Math.ceil(size / 3);

// Under the 1 MiB a read answers at once, and above it; large enough that a
// second crossing stands out of the small answers around it.
const sizes = [
  { what: 'answered at once', make: (order) => bigOrderPdf(...order, 300_000) },
  { what: 'sent in slices', make: (order) => bigOrderPdf(...order, 3_000_000) },
];

test('a watched order is sent to the page once, its Rename sends none of it', async () => {
  await freshApp();
  await clickButton('Continue with Local →');
  const figures = [];
  for (const [i, { what, make }] of sizes.entries()) {
    const watched = path.join(dir, `watched-${i + 1}`);
    fs.mkdirSync(watched);
    await startWatch(app, watched);
    try {
      await freshToasts(app);
      const order = [`PO-${77001 + i}`, 'COUNTED BYTES LTD'];
      const file = `counted-${i + 1}.pdf`;
      const bytes = make(order);
      const staged = path.join(dir, `.${file}`);
      fs.writeFileSync(staged, bytes);
      const atStart = await sent();
      fs.renameSync(staged, path.join(watched, file));
      await cardProposes(until, file, nameOf(...order));
      await quiet('read_file');
      const read = since(atStart, await sent());
      // The watch would announce the renamed file as a new one, and read it: not the Rename's cost.
      await stopWatch(app);

      const atRename = await sent();
      const toasts = await toastCount(app);
      await clickButton('✏ Rename', { card: file });
      const outcome = await renameOutcome(until, toasts);
      await quiet('read_file');
      const renamed = since(atRename, await sent());
      figures.push({ what, size: bytes.length, read, renamed, outcome, onDisk: fs.existsSync(path.join(watched, nameOf(...order))) });
      console.log(`${what}, ${bytes.length} bytes: watched ${JSON.stringify(read)}, Rename ${JSON.stringify(renamed)} ("${outcome}")`);
    } finally {
      await stopWatch(app);
    }
  }
  for (const { what, size, read, renamed, outcome, onDisk } of figures) {
    assert.ok(outcome.includes('✅ Renamed → ') && onDisk, `${what}: ${outcome}`);
    assert.equal(read.bytes, size, `a watched order of ${size} bytes (${what}): bytes sent to the page`);
    assert.equal(renamed.bytes, 0, `Rename of an order of ${size} bytes (${what}): bytes sent to the page`);
    assert.ok(renamed.json < SLACK, `Rename of an order of ${size} bytes (${what}): ${renamed.json} bytes of JSON sent to the page`);
  }
});

test('a remote order from a watched server folder is sent to the page once, its Rename sends none of it', async (t) => {
  if (sshd.server.unavailable) return t.skip(sshd.server.unavailable);
  const { folder, owner } = userFolder(sshd.server, 'velcor-page-bytes-');
  const figures = [];
  try {
    await freshApp();
    await remote.connect(sshd.server);
    for (const [i, { what, make }] of sizes.entries()) {
      // A folder of its own for each size: a watch of a folder watched before
      // loads what came meanwhile, the renamed file of the size before too.
      const sub = path.join(folder, `size-${i + 1}`);
      fs.mkdirSync(sub);
      fs.chownSync(sub, owner.uid, owner.gid);
      await remote.browse(sub, []);
      await clickButton('👁 Watch', { scopeCss: '.remote-browser' });
      await app.waitFor(watching, 60000);
      await freshToasts(app);
      const order = [`PO-${78001 + i}`, 'REMOTE COUNTED LTD'];
      const file = `remote-${i + 1}.pdf`;
      const bytes = make(order);
      const staged = path.join(sub, `.${file}.part`);
      fs.writeFileSync(staged, bytes);
      fs.chownSync(staged, owner.uid, owner.gid);
      const atStart = await sent();
      fs.renameSync(staged, path.join(sub, file));
      await until(
        (n) => [...document.querySelectorAll('.card .orig-name')].some((e) => e.textContent.trim() === n),
        file,
        120000,
        `the card of ${file}`,
      );
      await clickButton('🔍 Extract', { card: file });
      await cardProposes(until, file, nameOf(...order));
      await quiet('ssh_read_file');
      const read = since(atStart, await sent());
      // The poll would load the renamed file as a new one: not the Rename's cost.
      await clickButton('⏹ Stop Watch', { scopeCss: '.remote-browser' });
      await app.waitFor(
        () => [...document.querySelectorAll('.remote-browser button')].some((b) => b.textContent.trim() === '👁 Watch'),
        60000,
      );

      const atRename = await sent();
      const toasts = await toastCount(app);
      await clickButton('✏ Rename', { card: file });
      const outcome = await renameOutcome(until, toasts);
      await quiet('ssh_read_file');
      const renamed = since(atRename, await sent());
      figures.push({ what, size: bytes.length, read, renamed, outcome, onDisk: fs.existsSync(path.join(sub, nameOf(...order))) });
      console.log(`remote, ${what}, ${bytes.length} bytes: watched ${JSON.stringify(read)}, Rename ${JSON.stringify(renamed)} ("${outcome}")`);
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
  for (const { what, size, read, renamed, outcome, onDisk } of figures) {
    assert.ok(outcome.includes('✅ Remote renamed → ') && onDisk, `${what}: ${outcome}`);
    // As bytes or as Base64 text in JSON, but once.
    const total = read.bytes + read.json;
    assert.ok(
      total >= size && total < base64Length(size) + SLACK,
      `a remote order of ${size} bytes (${what}): ${read.bytes} bytes and ${read.json} of JSON sent to the page`,
    );
    assert.ok(
      renamed.bytes === 0 && renamed.json < SLACK,
      `Rename of a remote order of ${size} bytes (${what}): ${renamed.bytes} bytes and ${renamed.json} of JSON sent to the page`,
    );
  }
});
