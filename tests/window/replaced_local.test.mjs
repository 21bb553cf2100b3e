// A 40 MB order replaced (by rename) with another order while its Rename is
// on its way. The page reads nothing before a rename: the native side checks
// the file against the card's own read and renames in one job, so the one
// point the page can hold is the rename's sending. The point is made certain
// by holding the page's command, not by timing. Nothing is renamed after bytes
// the file no longer holds, and the card ends proposing the new content's
// name, which the next Rename gives.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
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
  toastCount,
  wronglyNamed,
} from './true-names.mjs';

const SIZE = 40 * 1024 * 1024;

let app;
let dir;
const { until, recordToasts, clickButton, load } = pageHelpers(() => app, { timeoutMs: 120000 });
const holds = commandHolds(() => app);

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-replaced-'));
  app = await openApp();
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

// Where the file is replaced: the call held while it happens. It is caught
// by the native side, which refuses a path that no longer holds what the
// card's read saw.
const points = [{ when: 'while the rename is on its way', command: 'rename_file', stage: 'send' }];

for (const [i, point] of points.entries()) {
  test(`a 40 MB order replaced ${point.when}: no wrong name on disk, the card proposes the new name`, async () => {
    const folder = path.join(dir, `point-${i}`);
    fs.mkdirSync(folder);
    const file = path.join(folder, 'order.pdf');
    // Orders of their own: a toast of the point before never passes for one of this point.
    const first = [`PO-71${i}01`, 'FIRST CONTENT LTD'];
    const second = [`PO-71${i}02`, 'SECOND CONTENT LTD'];
    const secondBytes = bigOrderPdf(...second, SIZE);
    fs.writeFileSync(file, bigOrderPdf(...first, SIZE));
    try {
      await load([file]);
      await clickButton('🔍 Extract', { card: 'order.pdf' });
      await cardProposes(until, 'order.pdf', nameOf(...first));

      await holds.holdNext(point.command, point.stage);
      const since = await toastCount(app);
      await clickButton('✏ Rename', { card: 'order.pdf' });
      await holds.untilHeld(point.command);
      replaceByRename(file, secondBytes);
      await holds.release(point.command);

      const outcome = await renameOutcome(until, since);
      assert.deepEqual(await wronglyNamed(folder), []);
      assert.match(outcome, /⚠ Not renamed: order\.pdf changed on disk — extracting…/);
      await cardProposes(until, 'order.pdf', nameOf(...second));
      assert.deepEqual(fs.readdirSync(folder), ['order.pdf']);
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
      // A point that failed leaves its card: the next one starts with an empty list.
      if ((await app.execute(() => document.querySelectorAll('.card').length)) > 0) {
        await clickButton('🗑 Clear');
        await until(() => document.querySelectorAll('.card').length === 0);
      }
    }
  });
}
