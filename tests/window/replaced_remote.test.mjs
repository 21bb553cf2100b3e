// A remote order replaced on the server after its Extract, against the test
// sshd: by a new file renamed over it, and rewritten in place. The poll would
// never announce either (it lists paths). Rename renames nothing, the card
// takes the new content and proposes its name, and the next Rename gives it;
// no file on the server is then named after content it does not hold.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { openApp } from './harness.mjs';
import { pageHelpers } from './page.mjs';
import { remoteSteps, startSshd, userFolder } from './remote-session.mjs';
import { cardProposes, freshToasts, nameOf, orderPdf, renameOutcome, replaceByRename, toastCount, wronglyNamed } from './true-names.mjs';

let sshd;
let app;
let folder;
let owner;
const helpers = pageHelpers(() => app, { timeoutMs: 120000 });
const { until, recordToasts, clickButton } = helpers;
const remote = remoteSteps(() => app, helpers);

before(async () => {
  sshd = await startSshd();
  if (sshd.server.unavailable) return;
  ({ folder, owner } = userFolder(sshd.server, 'velcor-replaced-'));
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
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
  await sshd?.stop();
});

const cases = [
  {
    how: 'by a new file renamed over it',
    first: ['PO-5100', 'FIRST REMOTE LTD'],
    second: ['PO-5999', 'SECOND REMOTE LTD'],
    replace: (file, bytes) => replaceByRename(file, bytes, owner),
  },
  {
    how: 'rewritten in place',
    first: ['PO-5200', 'THIRD REMOTE LTD'],
    second: ['PO-5888', 'FOURTH REMOTE LIMITED'],
    replace: (file, bytes) => fs.writeFileSync(file, bytes), // the same file: its owner stays
  },
];

for (const { how, first, second, replace } of cases) {
  test(`a remote order replaced on the server ${how} after Extract: Rename renames nothing, then gives the new name`, async (t) => {
    if (sshd.server.unavailable) return t.skip(sshd.server.unavailable);
    const file = path.join(folder, 'rw.pdf');
    replaceByRename(file, orderPdf(...first), owner);
    const listed = fs.readdirSync(folder).sort();
    try {
      await remote.browse(folder, listed);
      await remote.load('rw.pdf');
      await clickButton('🔍 Extract', { card: 'rw.pdf' });
      await cardProposes(until, 'rw.pdf', nameOf(...first));

      const secondBytes = orderPdf(...second);
      replace(file, secondBytes);
      const since = await toastCount(app);
      await clickButton('✏ Rename', { card: 'rw.pdf' });
      const outcome = await renameOutcome(until, since);
      assert.deepEqual(await wronglyNamed(folder), []);
      assert.match(outcome, /⚠ Not renamed: rw\.pdf changed on disk — extracting…/);
      await cardProposes(until, 'rw.pdf', nameOf(...second));
      assert.deepEqual(fs.readdirSync(folder).sort(), listed);
      assert.ok(fs.readFileSync(file).equals(secondBytes), 'rw.pdf still holds the second order');

      const again = await toastCount(app);
      await clickButton('✏ Rename', { card: 'rw.pdf' });
      const renamed = await renameOutcome(until, again);
      assert.ok(renamed.includes(`✅ Remote renamed → ${nameOf(...second)}`), renamed);
      assert.deepEqual(fs.readdirSync(folder).sort(), [...listed.filter((n) => n !== 'rw.pdf'), nameOf(...second)].sort());
      assert.ok(fs.readFileSync(path.join(folder, nameOf(...second))).equals(secondBytes));
    } finally {
      if ((await app.execute(() => document.querySelectorAll('.card').length)) > 0) {
        await clickButton('🗑 Clear');
        await until(() => document.querySelectorAll('.card').length === 0);
      }
    }
    assert.deepEqual(await wronglyNamed(folder), []);
  });
}
