// A listed order touched (its times put back), then Rename: another order is
// renamed over the path at the first open, or the first close, of a file in
// its folder while Rename checks the card's bytes. In every round the name on
// disk matches the bytes it names (read back with pdftotext), nothing is left
// under a private name, and the order swapped in is kept.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { openApp } from './harness.mjs';
import { pageHelpers } from './page.mjs';
import { renameWhileSwapped } from './swapper.mjs';
import { bigOrderPdf, cardProposes, freshToasts, nameOf } from './true-names.mjs';

const SIZE = 2 * 1024 * 1024;
const ROUNDS = 2;

let app;
let dir;
const { until, recordToasts, clickButton, load } = pageHelpers(() => app, { timeoutMs: 120000 });

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-swapped-'));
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

for (const at of ['open', 'close']) {
  test(`an order swapped in at the ${at} of Rename's check: the name always matches the bytes`, async () => {
    for (let round = 1; round <= ROUNDS; round += 1) {
      const folder = path.join(dir, `${at}-${round}`);
      fs.mkdirSync(folder);
      const file = path.join(folder, 'order.pdf');
      const first = [`PO-1000${round}`, 'FIRST SWAP LTD'];
      const second = [`PO-2000${round}`, 'SECOND SWAP LIMITED'];
      const firstBytes = bigOrderPdf(...first, SIZE);
      const secondBytes = bigOrderPdf(...second, SIZE);
      fs.writeFileSync(file, firstBytes);
      await load([file]);
      await clickButton('🔍 Extract', { card: 'order.pdf' });
      await cardProposes(until, 'order.pdf', nameOf(...first));
      // Touched, its times put back: only the bytes can tell it is the card's file.
      const { atime, mtime } = fs.statSync(file);
      fs.chmodSync(file, 0o600);
      fs.utimesSync(file, atime, mtime);
      const next = path.join(folder, 'next.tmp');
      fs.writeFileSync(next, secondBytes);
      await renameWhileSwapped(
        { app, until, clickButton },
        { at, file, next, card: 'order.pdf', first, firstBytes, secondBytes, renamedToast: '✅ Renamed' },
      );
    }
  });
}
