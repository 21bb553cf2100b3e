// The window as a user first sees it at work: three orders loaded, extracted
// and showing their proposed names. With VELCOR_PICTURE set (a path, relative
// to the repository) the window's picture is saved there for the README.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openApp, repoRoot } from './harness.mjs';
import { writeFolder } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';
import { nameOf, orderPdf } from './true-names.mjs';

let app;
let dir;
const { until, recordToasts, waitForToast, clickButton, load } = pageHelpers(() => app, { timeoutMs: 60000 });

const ORDERS = [
  ['scan-0412.pdf', 'PO-4521', 'ACME TRADERS LTD'],
  ['scan-0413.pdf', 'PO-7340', 'NORTH AGENCIES LTD'],
  ['scan-0414.pdf', 'PO-8362', 'SIGMA FOODS LTD'],
];

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-picture-'));
  // No key: the orders' own text names them, as it would without the service.
  delete process.env.GROQ_API_KEY;
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('three loaded orders, Extract All: each card shows its picture, values and proposed name', async () => {
  const files = writeFolder(
    path.join(dir, 'inbox'),
    Object.fromEntries(ORDERS.map(([file, order, customer]) => [file, orderPdf(order, customer)])),
  );
  await load(files);
  await clickButton('🔍 Extract All');
  await waitForToast('✅ Extracted 3 file(s)', 120000);

  const cards = await until(
    (n) => {
      const all = [...document.querySelectorAll('.card')];
      if (all.length !== n || all.some((c) => !c.querySelector('.preview-wrap canvas'))) return null;
      return all.map((card) => ({
        name: card.querySelector('.orig-name')?.textContent?.trim(),
        values: [...card.querySelectorAll('.field-val')].map((v) => v.textContent),
        proposed: card.querySelector('.fname-input')?.value,
      }));
    },
    ORDERS.length,
    60000,
    'three drawn cards',
  );
  assert.deepEqual(
    cards,
    ORDERS.map(([file, order, customer]) => ({ name: file, values: [order, customer], proposed: nameOf(order, customer) })),
  );
  assert.deepEqual(
    await app.execute(() => [...document.querySelectorAll('.stat-n')].map((n) => n.textContent)),
    ['3', '3', '0', '0'],
  );

  const target = process.env.VELCOR_PICTURE;
  if (target) {
    // The toast has gone (it shows 3.7 s), so the picture holds only the cards.
    await until(() => document.querySelector('.toast') === null, undefined, 30000, 'the toast gone');
    const file = path.resolve(repoRoot, target);
    await app.screenshot(file);
    assert.equal(fs.readFileSync(file).subarray(1, 4).toString(), 'PNG');
  }
});
