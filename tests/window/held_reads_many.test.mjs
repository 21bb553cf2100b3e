// Twenty reads held as a stuck disk holds them (each native read of such a path
// waits, file open, until the test lets it go), in the watched folder itself:
// a small order dropped in meanwhile is named, and a Rename of a card named
// before finishes. Once let go, the held ones are named too.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openApp } from './harness.mjs';
import { pageHelpers } from './page.mjs';
import { cardProposes, nameOf, orderPdf, renameOutcome, toastCount } from './true-names.mjs';

const HELD = '-held.pdf';
const HELD_COUNT = 20;

let app;
let dir;
let release;
const { until, recordToasts, toasts, clickButton } = pageHelpers(() => app, { timeoutMs: 120000 });

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-held-many-'));
  release = path.join(dir, 'release');
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
  app = await openApp({ env: { VELCOR_TEST_HOLD_READ: HELD, VELCOR_TEST_HOLD_RELEASE: release } });
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
});

after(async () => {
  if (release) fs.writeFileSync(release, '');
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

function drop(watched, name, bytes) {
  const staged = path.join(dir, `.${name}`);
  fs.writeFileSync(staged, bytes);
  fs.renameSync(staged, path.join(watched, name));
  return Date.now();
}

const WORDS = ['ALFA', 'BRAVO', 'COPPER', 'DELTA', 'EMBER', 'FERN', 'GOLF', 'HAZEL', 'INDIGO', 'JUNIPER', 'KILO', 'LIMA',
  'MAPLE', 'NORTH', 'OSCAR', 'PINE', 'QUARTZ', 'ROMEO', 'SIERRA', 'TANGO'];
const order = (n) => [`PO-${8100 + n}`, `${WORDS[n - 1]} HOLDINGS LTD`];

test(`${HELD_COUNT} held reads in the watched folder hold neither a new order nor a Rename`, async () => {
  const watched = path.join(dir, 'watched');
  fs.mkdirSync(watched);
  const started = await app.executeAsync((folder) => window.__VELCOR_IPC__.invoke('watch_start', { folder }), watched);
  assert.equal(started?.ok, true, JSON.stringify(started));
  const first = ['PO-8001', 'ECHO STORES LTD'];
  const later = ['PO-8002', 'FOXTROT MILLS LTD'];
  try {
    drop(watched, 'order-8001.pdf', orderPdf(...first));
    await cardProposes(until, 'order-8001.pdf', nameOf(...first));

    for (let n = 1; n <= HELD_COUNT; n++) drop(watched, `order-${8100 + n}${HELD}`, orderPdf(...order(n)));
    // The grid names the first few slow reads and counts the rest on one card.
    await until(
      (count) => {
        let shown = 0;
        for (const card of document.querySelectorAll('.reading-card')) {
          const text = card.textContent ?? '';
          const more = /still reading (\d+) more files? …/.exec(text);
          if (more) shown += Number(more[1]);
          else if (text.startsWith('still reading ')) shown += 1;
        }
        return shown === count;
      },
      HELD_COUNT,
      120000,
      `all ${HELD_COUNT} held files shown as still being read`,
    );

    const arrived = drop(watched, 'order-8002.pdf', orderPdf(...later));
    await cardProposes(until, 'order-8002.pdf', nameOf(...later));
    console.log(`while ${HELD_COUNT} reads are held: order-8002.pdf named ${Date.now() - arrived} ms after its arrival`);

    const since = await toastCount(app);
    const clicked = Date.now();
    await clickButton('✏ Rename', { card: 'order-8001.pdf' });
    const outcome = await renameOutcome(until, since);
    console.log(`Rename while ${HELD_COUNT} reads are held: "${outcome}" ${Date.now() - clicked} ms after the click`);
    assert.ok(outcome.includes(`✅ Renamed → ${nameOf(...first)}`), outcome);
    assert.ok(fs.existsSync(path.join(watched, nameOf(...first))), 'the renamed file is on disk');
    assert.equal(fs.existsSync(release), false, 'all of it came while the reads were held');

    fs.writeFileSync(release, '');
    // Each card's proposal once all are done, compared in one go.
    const proposals = () =>
      app.execute((suffix) => {
        const out = {};
        for (const c of document.querySelectorAll('.card')) {
          const name = c.querySelector('.orig-name')?.textContent?.trim() ?? '';
          if (!name.endsWith(suffix)) continue;
          out[name] = c.querySelector('.card-overlay') ? null : (c.querySelector('.fname-input')?.value ?? null);
        }
        return out;
      }, HELD);
    const limit = Date.now() + 240000;
    let proposed = await proposals();
    while (Object.keys(proposed).length < HELD_COUNT || Object.values(proposed).includes(null)) {
      assert.ok(Date.now() < limit, `the held files were not all done: ${JSON.stringify(proposed)}`);
      await new Promise((r) => setTimeout(r, 200));
      proposed = await proposals();
    }
    const expected = {};
    for (let n = 1; n <= HELD_COUNT; n++) expected[`order-${8100 + n}${HELD}`] = nameOf(...order(n));
    assert.deepEqual(proposed, expected);
    assert.deepEqual((await toasts()).filter((t) => t.includes('❌') || t.includes('⚠')), []);
  } finally {
    await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
  }
});
