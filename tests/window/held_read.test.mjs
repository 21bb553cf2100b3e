// One read held as a stuck disk holds it (the native read of one path waits,
// file open, until the test lets it go; the page's own calls and transport are
// the real ones): small orders dropped into the watched folder meanwhile are
// named, a Rename of a card named before finishes, and the held file's place
// in the grid says it is still being read. Once let go, it is named too.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openApp } from './harness.mjs';
import { pageHelpers } from './page.mjs';
import { bigOrderPdf, cardProposes, nameOf, orderPdf, renameOutcome, toastCount } from './true-names.mjs';

const HELD = 'held-order.pdf';

let app;
let dir;
let release;
const { until, recordToasts, toasts, clickButton } = pageHelpers(() => app, { timeoutMs: 120000 });

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-held-'));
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

/** What the grid shows for files still being read. */
const readingCards = () => app.execute(() => [...document.querySelectorAll('.reading-card')].map((c) => c.textContent.trim()));

/** Writes `bytes` beside the watched folder and moves them in, whole, as a scanner's rename would. */
function drop(watched, name, bytes) {
  const staged = path.join(dir, `.${name}`);
  fs.writeFileSync(staged, bytes);
  fs.renameSync(staged, path.join(watched, name));
  return Date.now();
}

test('a held read holds no other: small orders are named and a Rename finishes meanwhile; the held one says so, then is named', async () => {
  const watched = path.join(dir, 'watched');
  fs.mkdirSync(watched);
  const started = await app.executeAsync((folder) => window.__VELCOR_IPC__.invoke('watch_start', { folder }), watched);
  assert.equal(started?.ok, true, JSON.stringify(started));
  const first = ['PO-7101', 'ALPHA STORES LTD'];
  const held = ['PO-7104', 'DELTA HOLD LTD'];
  const later = [
    ['PO-7102', 'BRAVO TRADERS LTD'],
    ['PO-7103', 'CHARLIE MILLS LTD'],
  ];
  try {
    drop(watched, 'order-7101.pdf', orderPdf(...first));
    await cardProposes(until, 'order-7101.pdf', nameOf(...first));

    // Large enough to come to the page in slices once it is let go.
    drop(watched, HELD, bigOrderPdf(...held, 30_000_000));
    await until(
      (text) => [...document.querySelectorAll('.reading-card')].some((c) => c.textContent.trim() === text),
      `still reading ${HELD} …`,
      60000,
      'the held file shown as still being read',
    );

    const waits = [];
    for (const [order, customer] of later) {
      const name = `order-${order.slice(3)}.pdf`;
      const arrived = drop(watched, name, orderPdf(order, customer));
      await cardProposes(until, name, nameOf(order, customer));
      waits.push(`${name} named ${Date.now() - arrived} ms after its arrival`);
    }
    console.log(`while ${HELD} is held: ${waits.join('; ')}`);

    const since = await toastCount(app);
    const clicked = Date.now();
    await clickButton('✏ Rename', { card: 'order-7101.pdf' });
    const outcome = await renameOutcome(until, since);
    console.log(`Rename while ${HELD} is held: "${outcome}" ${Date.now() - clicked} ms after the click`);
    assert.ok(outcome.includes(`✅ Renamed → ${nameOf(...first)}`), outcome);
    assert.ok(fs.existsSync(path.join(watched, nameOf(...first))), 'the renamed file is on disk');

    // Everything above came while the read was held: it still is.
    assert.equal(fs.existsSync(release), false);
    assert.deepEqual(await readingCards(), [`still reading ${HELD} …`]);
    assert.equal(
      await app.execute((n) => [...document.querySelectorAll('.card .orig-name')].some((e) => e.textContent.trim() === n), HELD),
      false,
      'no card for the held file while it is held',
    );

    fs.writeFileSync(release, '');
    await cardProposes(until, HELD, nameOf(...held));
    assert.deepEqual(await readingCards(), []);
    assert.deepEqual((await toasts()).filter((t) => t.includes('❌') || t.includes('⚠')), []);
  } finally {
    await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
  }
});
