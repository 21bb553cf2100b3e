// A remote order on the test sshd, loaded and extracted, then Rename: another
// order of the same size and owner is renamed over it on the server at the
// first open, or the first close, of a file in its folder while Rename reads
// the file again to compare it. In every round the name on the server matches
// the bytes it names, nothing is left under a private name, and the order
// swapped in is kept.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { openApp } from './harness.mjs';
import { pageHelpers } from './page.mjs';
import { remoteSteps, startSshd, userFolder } from './remote-session.mjs';
import { renameWhileSwapped } from './swapper.mjs';
import { cardProposes, freshToasts, nameOf, orderPdf } from './true-names.mjs';

const ROUNDS = 2;

let sshd;
let app;
const helpers = pageHelpers(() => app, { timeoutMs: 120000 });
const { until, recordToasts, clickButton } = helpers;
const remote = remoteSteps(() => app, helpers);
const folders = [];

before(async () => {
  sshd = await startSshd();
  if (sshd.server.unavailable) return;
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await recordToasts();
  await remote.connect(sshd.server);
});

beforeEach(async () => {
  if (app) await freshToasts(app);
});

after(async () => {
  await app?.close();
  for (const f of folders) fs.rmSync(f, { recursive: true, force: true });
  await sshd?.stop();
});

for (const at of ['open', 'close']) {
  test(`a remote order swapped in at the ${at} of Rename's read: the name always matches the bytes`, async (t) => {
    if (sshd.server.unavailable) return t.skip(sshd.server.unavailable);
    for (let round = 1; round <= ROUNDS; round += 1) {
      const { folder, owner } = userFolder(sshd.server, `velcor-swapped-${at}-`);
      folders.push(folder);
      const file = path.join(folder, 'rw.pdf');
      // The same size: only the bytes tell them apart.
      const first = [`PO-710${round}`, 'ALPHA TRADERS'];
      const second = [`PO-790${round}`, 'OMEGA TRADERS'];
      const firstBytes = orderPdf(...first);
      const secondBytes = orderPdf(...second);
      assert.equal(firstBytes.length, secondBytes.length);
      fs.writeFileSync(file, firstBytes);
      fs.chownSync(file, owner.uid, owner.gid);
      await remote.browse(folder, ['rw.pdf']);
      await remote.load('rw.pdf');
      await clickButton('🔍 Extract', { card: 'rw.pdf' });
      await cardProposes(until, 'rw.pdf', nameOf(...first));
      const next = path.join(folder, 'next.tmp');
      fs.writeFileSync(next, secondBytes);
      fs.chownSync(next, owner.uid, owner.gid);
      await renameWhileSwapped(
        { app, until, clickButton },
        { at, file, next, card: 'rw.pdf', first, firstBytes, secondBytes, renamedToast: '✅ Remote renamed' },
      );
    }
  });
}
