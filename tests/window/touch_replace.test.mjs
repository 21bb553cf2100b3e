// A watched order replaced by rename with another order, and touched, while
// its Rename is on its way: the rename was sent under the card's own read,
// then the watch read the new content, then the rename went out. The order of
// these is made certain by holding the page's commands. The rename must be
// measured against the card's read, not against the path's newest read: no
// file on disk is named after content it does not hold, and the card takes
// the new content, whose name the next Rename gives.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openApp } from './harness.mjs';
import { pageHelpers } from './page.mjs';
import {
  bigOrderPdf,
  cardProposes,
  commandHolds,
  freshToasts,
  nameOf,
  renameOutcome,
  replaceByRename,
  startWatch,
  stopWatch,
  toastCount,
  wronglyNamed,
} from './true-names.mjs';

const SIZE = 4 * 1024 * 1024;

let app;
let dir;
const { until, recordToasts, clickButton } = pageHelpers(() => app, { timeoutMs: 120000 });
const holds = commandHolds(() => app);

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-touch-'));
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
  await freshToasts(app);
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

/** Reads of the file the page has had answered so far. */
const readsAnswered = async () => (await holds.calls()).read_file?.ms.length ?? 0;

test('a watched order replaced and touched after the check of its Rename: no wrong name on disk, the card takes the new order', async () => {
  const folder = path.join(dir, 'watched');
  fs.mkdirSync(folder);
  const file = path.join(folder, 'order.pdf');
  const first = ['PO-91001', 'CHECKED CONTENT LTD'];
  const second = ['PO-91002', 'REPLACING CONTENT LIMITED'];
  const secondBytes = bigOrderPdf(...second, SIZE);
  await startWatch(app, folder);
  try {
    fs.writeFileSync(file, bigOrderPdf(...first, SIZE));
    await cardProposes(until, 'order.pdf', nameOf(...first));

    // Rename's check read happens and agrees with the card; its rename waits.
    await holds.holdNext('rename_file', 'send');
    const since = await toastCount(app);
    await clickButton('✏ Rename', { card: 'order.pdf' });
    await holds.untilHeld('rename_file');

    // Another order takes the name, and the watch reads it before the rename goes out.
    const answered = await readsAnswered();
    replaceByRename(file, secondBytes);
    const now = new Date();
    fs.utimesSync(file, now, now);
    await until(
      (n) => (window.__velcorFlows.commandCalls().read_file?.ms.length ?? 0) > n,
      answered,
      120000,
      "the watch's read of the new content answered",
    );
    await holds.release('rename_file');

    const outcome = await renameOutcome(until, since);
    assert.deepEqual(await wronglyNamed(folder), []);
    assert.match(outcome, /⚠ Not renamed: order\.pdf changed on disk/);
    await cardProposes(until, 'order.pdf', nameOf(...second));
    assert.deepEqual(fs.readdirSync(folder).filter((f) => f.endsWith('.pdf')), ['order.pdf']);
    assert.ok(fs.readFileSync(file).equals(secondBytes), 'order.pdf still holds the second order');

    const again = await toastCount(app);
    await clickButton('✏ Rename', { card: 'order.pdf' });
    const renamed = await renameOutcome(until, again);
    assert.ok(renamed.includes(`✅ Renamed → ${nameOf(...second)}`), renamed);
    assert.deepEqual(fs.readdirSync(folder), [nameOf(...second)]);
    assert.ok(fs.readFileSync(path.join(folder, nameOf(...second))).equals(secondBytes));
    assert.deepEqual(await wronglyNamed(folder), []);
  } finally {
    await holds.releaseAll();
    await stopWatch(app);
  }
});
