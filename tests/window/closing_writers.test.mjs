// Writers known by their close. The window runs without the lease capability
// (`setpriv --inh-caps=-lease --bounding-set=-lease`), as an ordinary user's
// program does: it cannot ask a lease whether a file of another user is held
// open for writing. Such a writer writes a whole first revision, pauses 3 s
// or 6 s with the file open, appends an update and closes it: the card is
// named from the final bytes, never from the first revision. A writer of a
// file the window can lease holds a whole order open past the limit and closes
// it without a further write: "still being written" first, then loaded after
// the close. The limit is the test's own (VELCOR_TEST_STILL_WRITTEN_MS, under
// automation only), 20 s instead of 5 minutes.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { appBinary, openApp, sleep } from './harness.mjs';
import { pageHelpers } from './page.mjs';
import {
  cardProposes,
  freshToasts,
  nameOf,
  orderPdf,
  orderUpdate,
  renameOutcome,
  renameWhileOffered,
  startWatch,
  stopWatch,
  toastCount,
  wronglyNamed,
} from './true-names.mjs';

const STILL_WRITTEN_MS = 20000;
const CAP_LEASE = 28n;
const ANOTHER_USER = 65534;

let app;
let dir;
const helpers = pageHelpers(() => app, { timeoutMs: 120000 });
const { until, recordToasts, toasts, clickButton } = helpers;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-closing-'));
  // Named as the program, so that the harness finds its process once setpriv has become it.
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const wrapper = path.join(bin, path.basename(appBinary));
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec setpriv --inh-caps=-lease --bounding-set=-lease '${appBinary}' "$@"\n`, { mode: 0o755 });
  app = await openApp({ binary: wrapper, env: { VELCOR_TEST_STILL_WRITTEN_MS: String(STILL_WRITTEN_MS) } });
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

test('the window runs without the lease capability', () => {
  const effective = /CapEff:\s*([0-9a-f]+)/.exec(fs.readFileSync(`/proc/${app.pid}/status`, 'utf8'))?.[1];
  assert.ok(effective, 'no capabilities line');
  assert.equal((BigInt(`0x${effective}`) >> CAP_LEASE) & 1n, 0n);
});

for (const pauseMs of [3000, 6000]) {
  test(`a writer of another user pausing ${pauseMs / 1000} s with the file open: named from its final bytes`, async () => {
    const folder = path.join(dir, `paused-${pauseMs}`);
    fs.mkdirSync(folder);
    const file = path.join(folder, 'scan.pdf');
    const first = [`PO-4100${pauseMs / 1000}`, 'FIRST REVISION LTD'];
    const final = [`PO-4900${pauseMs / 1000}`, 'UPDATED BY ANOTHER USER LIMITED'];
    const base = orderPdf(...first);
    const update = orderUpdate(base, ...final);
    await startWatch(app, folder);
    const fd = fs.openSync(file, 'w');
    let closed = false;
    try {
      fs.fchownSync(fd, ANOTHER_USER, ANOTHER_USER);
      fs.writeSync(fd, base);
      // Rename whenever a name is offered during the pause: none may be, nothing is open to a lease.
      const clicks = await renameWhileOffered(app, 'scan.pdf', pauseMs);
      assert.equal(clicks, 0, 'a card named from the first revision while its writer held it open');
      assert.deepEqual(fs.readdirSync(folder), ['scan.pdf']);
      fs.writeSync(fd, update);
      fs.closeSync(fd);
      closed = true;
      await cardProposes(until, 'scan.pdf', nameOf(...final));
      const since = await toastCount(app);
      await clickButton('✏ Rename', { card: 'scan.pdf' });
      const renamed = await renameOutcome(until, since);
      assert.ok(renamed.includes(`✅ Renamed → ${nameOf(...final)}`), renamed);
      assert.ok(fs.readFileSync(path.join(folder, nameOf(...final))).equals(Buffer.concat([base, update])));
      assert.deepEqual(await wronglyNamed(folder), []);
    } finally {
      if (!closed) fs.closeSync(fd);
      await stopWatch(app);
      if ((await app.execute(() => document.querySelectorAll('.card').length)) > 0) {
        await clickButton('🗑 Clear');
        await until(() => document.querySelectorAll('.card').length === 0);
      }
    }
  });
}

test('a writer holding a whole order open past the limit and closing it without a further write: loaded after the close', async () => {
  const folder = path.join(dir, 'held');
  fs.mkdirSync(folder);
  const file = path.join(folder, 'held.pdf');
  const order = ['PO-42001', 'LATE CLOSER LTD'];
  await startWatch(app, folder);
  // The window's own file: a lease tells that the writer holds it.
  const fd = fs.openSync(file, 'w');
  let closed = false;
  try {
    fs.writeSync(fd, orderPdf(...order));
    await until(
      () => (window.__toasts ?? []).some((t) => t.includes('⚠ Not loaded: held.pdf is still being written')),
      undefined,
      STILL_WRITTEN_MS + 60000,
      'the toast that it is still being written',
    );
    await sleep(2000);
    assert.equal(await app.execute(() => document.querySelectorAll('.card').length), 0, 'loaded while its writer held it open');
    fs.closeSync(fd);
    closed = true;
    await cardProposes(until, 'held.pdf', nameOf(...order));
    const failures = (await toasts()).filter((t) => t.includes('❌'));
    assert.deepEqual(failures, []);
  } finally {
    if (!closed) fs.closeSync(fd);
    await stopWatch(app);
  }
});
