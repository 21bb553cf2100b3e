// Benchmark, not a test: what a remote Rename of a 10 MB order costs against
// the test sshd, from the click to the rename's toast, beside the page's own
// times of its ssh_read_file (the check's read again) and ssh_rename_file.
//   tests/window/run.sh tests/window/bench/remote_rename.bench.mjs build
import path from 'node:path';
import fs from 'node:fs';
import { openApp } from '../harness.mjs';
import { pageHelpers } from '../page.mjs';
import { remoteSteps, startSshd, userFolder } from '../remote-session.mjs';
import { bigOrderPdf, cardProposes, commandHolds, nameOf, replaceByRename } from '../true-names.mjs';

const ROUNDS = 3;
const SIZE = 10 * 1024 * 1024;

const sshd = await startSshd();
if (sshd.server.unavailable) {
  console.log(`no test sshd: ${sshd.server.unavailable}`);
  process.exit(0);
}
const { folder, owner } = userFolder(sshd.server, 'velcor-bench-');
let app;
try {
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  const helpers = pageHelpers(() => app, { timeoutMs: 180000 });
  const { until, recordToasts, clickButton } = helpers;
  const remote = remoteSteps(() => app, helpers);
  const holds = commandHolds(() => app);
  await recordToasts();
  await remote.connect(sshd.server);
  // The page's own clock: the click on a Rename button, and the toast it ends with.
  await app.execute(() => {
    window.__renameClick = 0;
    document.addEventListener('click', (e) => {
      if (e.target.closest('button')?.textContent.trim() === '✏ Rename') window.__renameClick = performance.now();
    }, true);
    window.__renamedAt = 0;
    new MutationObserver(() => {
      if (!window.__renamedAt && document.querySelector('.toast')?.textContent.includes('Remote renamed')) window.__renamedAt = performance.now();
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });

  const last = (list) => list?.[list.length - 1] ?? NaN;
  for (let round = 1; round <= ROUNDS; round++) {
    const order = [`PO-${9100 + round}`, 'BENCH REMOTE LTD'];
    const name = `big-${round}.pdf`;
    replaceByRename(path.join(folder, name), bigOrderPdf(...order, SIZE), owner);
    await remote.browse(folder, fs.readdirSync(folder));
    await remote.load(name);
    await clickButton('🔍 Extract', { card: name });
    await cardProposes(until, name, nameOf(...order), 180000);
    await app.execute(() => {
      window.__renamedAt = 0;
    });
    const readsBefore = (await holds.calls()).ssh_read_file?.count ?? 0;
    await clickButton('✏ Rename', { card: name });
    const [clicked, renamed] = await until(() => window.__renamedAt && [window.__renameClick, window.__renamedAt], undefined, 180000, 'the rename toast');
    const calls = await holds.calls();
    const checked = calls.ssh_read_file.count > readsBefore;
    console.log(
      `round ${round}: click to toast ${(renamed - clicked).toFixed(0)} ms; ` +
        (checked ? `its ssh_read_file ${last(calls.ssh_read_file.ms).toFixed(0)} ms, ` : 'no read before the rename, ') +
        `ssh_rename_file ${last(calls.ssh_rename_file?.ms).toFixed(0)} ms`,
    );
  }
} finally {
  await app?.close();
  fs.rmSync(folder, { recursive: true, force: true });
  await sshd.stop();
}
