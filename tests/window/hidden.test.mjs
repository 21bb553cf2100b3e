// A window out of sight goes on with its work: files that arrive in the
// watched folder while the window is minimised (the page is hidden and gets
// no animation frames) are drawn and named as with the window in front.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { focusMainWindow, openApp, xdotool } from './harness.mjs';
import { LETTER, letterOrderLines, scannedPdf, textPdf } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';

let app;
let dir;

const { until, recordToasts, toasts, waitForToast, clickButton } = pageHelpers(() => app, { timeoutMs: 60000 });

const cards = () =>
  app.execute(() =>
    [...document.querySelectorAll('.card')]
      .map((card) => ({
        name: card.querySelector('.orig-name')?.textContent?.trim(),
        picture: !!card.querySelector('.preview-wrap canvas'),
        suggested: card.querySelector('.fname-input')?.value,
      }))
      .sort((a, b) => a.name.localeCompare(b.name)),
  );

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-hidden-'));
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a scan and a text order arriving while the window is minimised get their names, and their pictures once it shows', async () => {
  const staged = path.join(dir, 'staged');
  fs.mkdirSync(staged);
  const { scanned } = await scannedPdf(staged, 'scan-61234', LETTER, letterOrderLines('PO-61234', 'HARBOUR SUPPLIES LTD'));
  const text = path.join(staged, 'order-61235.pdf');
  fs.writeFileSync(text, textPdf(LETTER, letterOrderLines('PO-61235', 'DELTA FOODS LTD')));
  const watched = path.join(dir, 'watched');
  fs.mkdirSync(watched);
  const started = await app.executeAsync((folder) => window.__VELCOR_IPC__.invoke('watch_start', { folder }), watched);
  assert.equal(started?.ok, true, JSON.stringify(started));
  // Recognition may read the "O" of "PO" as a zero: the number and the customer must be there.
  const scanName = /^P[O0]{1,2}-61234_HARBOUR-SUPPLIES-LTD\.pdf$/;
  const textName = 'PO-61235_DELTA-FOODS-LTD.pdf';
  try {
    await xdotool(app.env, 'windowunmap', '--sync', app.mainWindow);
    await until(() => document.hidden, undefined, 30000, 'the page hidden');
    for (const file of [scanned, text]) fs.copyFileSync(file, path.join(watched, path.basename(file)));
    await until(
      () => {
        const named = [...document.querySelectorAll('.card .fname-input')].filter((input) => input.value);
        return named.length === 2 && !document.querySelector('.card-overlay');
      },
      undefined,
      // Recognition's first start included; a quiet machine needs seconds.
      180_000,
      'both cards named',
    );
    const hidden = await cards();
    console.log(`while hidden: ${JSON.stringify(hidden)}`);
    assert.deepEqual(
      hidden.map((card) => card.name),
      ['order-61235.pdf', 'scan-61234.pdf'],
    );
    assert.equal(hidden[0].suggested, textName);
    assert.match(hidden[1].suggested, scanName);
    assert.equal(await app.execute(() => document.hidden), true, 'the page stayed hidden');

    await xdotool(app.env, 'windowmap', '--sync', app.mainWindow);
    await focusMainWindow(app);
    await until(() => document.querySelectorAll('.card .preview-wrap canvas').length === 2, undefined, 60000, 'both pictures');
    const expected = hidden.map((card) => ({ ...card, picture: true }));
    assert.deepEqual(await cards(), expected);
    assert.deepEqual((await toasts()).filter((t) => t.includes('❌')), []);

    // Extracted again with the window in front: the scan gets the same name.
    await app.execute(() => {
      window.__toasts = [];
    });
    await clickButton('🔍 Extract', { card: 'scan-61234.pdf' });
    await waitForToast('✅ Extracted from scan-61234.pdf', 120_000);
    assert.deepEqual(await cards(), expected);
    assert.deepEqual((await toasts()).filter((t) => t.includes('❌')), []);
  } finally {
    await xdotool(app.env, 'windowmap', '--sync', app.mainWindow).catch(() => {});
    await app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));
  }
});
