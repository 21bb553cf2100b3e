// The road of a document in the real window, with real files and the real
// native commands: pick → Extract All → Rename All → renamed on disk; a name
// that is taken; the field cache file after overlapping extractions and when
// it is damaged; a watched folder; Enhance without a key.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openApp } from './harness.mjs';
import { LETTER, textPdf } from './ocr-fixtures.mjs';

let app;
let dir;
let inbox;
let cacheFile;

/** A one-page order with its number and customer on the top half (enough text for no recognition). */
function orderPdf(order, customer) {
  const top = [
    'VELCOR TEST TRADING COMPANY',
    'Industrial Area Road 14 Nairobi',
    `ORDER NO: ${order}`,
    `BILL TO: ${customer}`,
    'DATE 2024-05-01 TERMS NET THIRTY',
  ];
  const lines = top.map((text, i) => ({ x: 72, y: LETTER.height - 90 - i * 36, size: 14, text }));
  lines.push({ x: 72, y: 200, size: 12, text: 'Bottom half words that are never read' });
  return textPdf(LETTER, lines);
}

function writeOrder(folder, name, order, customer) {
  const file = path.join(folder, name);
  fs.writeFileSync(file, orderPdf(order, customer));
  return file;
}

// ---- page helpers (run in the window) ---------------------------------------------

/** Records every toast text shown from now on (toasts replace one another quickly). */
const recordToasts = () =>
  app.execute(() => {
    window.__toasts = [];
    const seen = () => {
      const toast = document.querySelector('.toast');
      const text = toast?.textContent ?? '';
      if (text && window.__toasts[window.__toasts.length - 1] !== text) window.__toasts.push(text);
    };
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
  });

const toasts = () => app.execute(() => window.__toasts.slice());

async function waitForToast(part, timeout = 20000) {
  await app.waitFor((p) => window.__toasts.some((t) => t.includes(p)), timeout, part);
}

/** Clicks the button whose text is `label`, inside the card named `card` when given. */
function clickButton(label, card) {
  return app.execute(
    (l, c) => {
      const scope = c
        ? [...document.querySelectorAll('.card')].find((el) => el.querySelector('.orig-name')?.textContent?.trim() === c)
        : document;
      const button = [...(scope?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === l);
      if (!button) throw new Error(`no button ${l}`);
      if (button.disabled) throw new Error(`button ${l} is disabled`);
      button.click();
    },
    label,
    card ?? null,
  );
}

/** The cards: name and proposed file name. */
const cards = () =>
  app.execute(() =>
    [...document.querySelectorAll('.card')].map((card) => ({
      name: card.querySelector('.orig-name')?.textContent?.trim(),
      suggested: card.querySelector('.fname-input')?.value,
    })),
  );

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-flows-'));
  inbox = path.join(dir, 'inbox');
  fs.mkdirSync(inbox);
  fs.mkdirSync(path.join(dir, 'config'));
  cacheFile = path.join(dir, 'config', 'VelcorPDF', 'field_cache.json');
  // No key anywhere: the AI command must fail as it would on a machine without one.
  app = await openApp({ env: { HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'), GROQ_API_KEY: null } });
  await app.waitFor(() => [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Continue with Local')), 20000);
  await clickButton('Continue with Local →');
  await recordToasts();
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('pick two PDFs, Extract All, Rename All: both renamed on disk and gone from the list', async () => {
  const a = writeOrder(inbox, 'scan-a.pdf', 'PO-4521', 'ACME TRADERS LTD');
  const b = writeOrder(inbox, 'scan-b.pdf', 'PO-7340', 'NORTH AGENCIES LTD');
  await clickButton('📂 Browse Files');
  await app.pickFilesInChooser([a, b]);
  await app.waitFor(() => document.querySelectorAll('.card').length === 2, 20000);

  await clickButton('🔍 Extract All');
  await waitForToast('✅ Extracted 2 file(s)', 30000);
  assert.deepEqual(await cards(), [
    { name: 'scan-a.pdf', suggested: 'PO-4521_ACME-TRADERS-LTD.pdf' },
    { name: 'scan-b.pdf', suggested: 'PO-7340_NORTH-AGENCIES-LTD.pdf' },
  ]);

  await clickButton('✏ Rename All');
  await app.waitFor(() => document.querySelectorAll('.card').length === 0, 20000);
  assert.deepEqual(fs.readdirSync(inbox).sort(), ['PO-4521_ACME-TRADERS-LTD.pdf', 'PO-7340_NORTH-AGENCIES-LTD.pdf']);
  const shown = await toasts();
  assert.ok(shown.some((t) => t.includes('Renamed → PO-7340_NORTH-AGENCIES-LTD.pdf')), shown.join('\n'));
  assert.equal(await app.execute(() => document.querySelectorAll('.stat-n')[2].textContent), '2');

  // What the two extractions learned is in the cache file.
  const cache = JSON.parse(fs.readFileSync(cacheFile, 'utf8'));
  assert.deepEqual(Object.keys(cache.fields.ORDER.canonical).sort(), ['po 4521', 'po 7340']);
  assert.deepEqual(Object.keys(cache.fields.TO.canonical).sort(), ['acme traders ltd', 'north agencies ltd']);
  assert.deepEqual(cache.field_patterns.ORDER.patterns, [{ regex: '\\bPO[\\s_-]*\\d+\\b', count: 2 }]);
});

test('a proposed name that is taken: "❌ Rename failed: unknown error", both files intact', async () => {
  const taken = path.join(inbox, 'PO-4521_ACME-TRADERS-LTD.pdf');
  const before = fs.readFileSync(taken);
  const c = writeOrder(inbox, 'scan-c.pdf', 'PO-4521', 'ACME TRADERS LTD');
  const cBytes = fs.readFileSync(c);
  await clickButton('📂 Browse Files');
  await app.pickFilesInChooser([c]);
  await app.waitFor(() => document.querySelectorAll('.card').length === 1, 20000);
  await clickButton('🔍 Extract', 'scan-c.pdf');
  await waitForToast('Extracted from scan-c.pdf');
  await clickButton('✏ Rename', 'scan-c.pdf');
  await waitForToast('Rename failed: unknown error');
  assert.deepEqual(fs.readFileSync(taken), before);
  assert.deepEqual(fs.readFileSync(c), cBytes);
  assert.equal((await cards()).length, 1);
  await clickButton('🗑 Clear');
});

test('three overlapping extractions all leave their values in the cache file', async () => {
  const files = [
    writeOrder(inbox, 'o1.pdf', 'PO-5810', 'DELTA SUPPLIES LTD'),
    writeOrder(inbox, 'o2.pdf', 'PO-6927', 'OMEGA LOGISTICS LTD'),
    writeOrder(inbox, 'o3.pdf', 'PO-8362', 'SIGMA FOODS LTD'),
  ];
  await clickButton('📂 Browse Files');
  await app.pickFilesInChooser(files);
  await app.waitFor(() => document.querySelectorAll('.card').length === 3, 20000);
  // Three card buttons at once: the three extractions run side by side.
  await app.execute(() => {
    for (const card of document.querySelectorAll('.card')) {
      [...card.querySelectorAll('button')].find((b) => b.textContent.trim() === '🔍 Extract').click();
    }
  });
  for (const name of ['o1.pdf', 'o2.pdf', 'o3.pdf']) await waitForToast(`Extracted from ${name}`);
  await app.waitFor(() => document.querySelectorAll('.card.processed').length === 3, 20000);
  const cache = JSON.parse(fs.readFileSync(cacheFile, 'utf8'));
  for (const key of ['po 5810', 'po 6927', 'po 8362']) assert.ok(key in cache.fields.ORDER.canonical, key);
  for (const key of ['delta supplies ltd', 'omega logistics ltd', 'sigma foods ltd']) assert.ok(key in cache.fields.TO.canonical, key);
  assert.deepEqual(cache.field_patterns.ORDER.patterns, [{ regex: '\\bPO[\\s_-]*\\d+\\b', count: 6 }]);
  await clickButton('🗑 Clear');
});

test('a damaged cache file is left byte-identical by an extraction', async () => {
  const damaged = Buffer.from('{"fields": {"ORDER": {"canonical": {"po 1": ');
  fs.writeFileSync(cacheFile, damaged);
  const d = writeOrder(inbox, 'damaged.pdf', 'PO-9154', 'KAPPA MOTORS LTD');
  await clickButton('📂 Browse Files');
  await app.pickFilesInChooser([d]);
  await app.waitFor(() => document.querySelectorAll('.card').length === 1, 20000);
  await clickButton('🔍 Extract', 'damaged.pdf');
  await waitForToast('Extracted from damaged.pdf');
  assert.deepEqual((await cards())[0].suggested, 'PO-9154_KAPPA-MOTORS-LTD.pdf');
  assert.deepEqual(fs.readFileSync(cacheFile), damaged);
  fs.rmSync(cacheFile);
  await clickButton('🗑 Clear');
});

test('Enhance without a key: "❌ AI enhance failed: unknown"', async () => {
  const e = writeOrder(inbox, 'enhance.pdf', 'PO-2468', 'ACME HOLDINGS');
  await clickButton('📂 Browse Files');
  await app.pickFilesInChooser([e]);
  await app.waitFor(() => document.querySelectorAll('.card').length === 1, 20000);
  await clickButton('🔍 Extract', 'enhance.pdf');
  await waitForToast('Extracted from enhance.pdf');
  await clickButton('✨ Enhance', 'enhance.pdf');
  await waitForToast('❌ AI enhance failed: unknown');
  await clickButton('🗑 Clear');
});

test('a watched folder: a PDF copied in is loaded and extracted with its toasts', async () => {
  const watched = path.join(dir, 'watched');
  fs.mkdirSync(watched);
  await clickButton('📁 Watch Folder');
  await app.pickFolderInChooser(watched);
  await waitForToast('Watching for new PDFs: watched');
  assert.equal(await app.execute(() => document.querySelector('.watch-status').textContent), 'Watching watched');

  const source = writeOrder(dir, 'arrival.pdf', 'PO-3579', 'ZETA TRADERS LTD');
  fs.copyFileSync(source, path.join(watched, 'arrival.pdf'));
  await waitForToast('📥 New: arrival.pdf — extracting…');
  await waitForToast('Extracted from arrival.pdf', 30000);
  assert.deepEqual(await cards(), [{ name: 'arrival.pdf', suggested: 'PO-3579_ZETA-TRADERS-LTD.pdf' }]);

  // Renamed inside the watched folder: announced again under its new name, and extracted again.
  await clickButton('✏ Rename', 'arrival.pdf');
  await waitForToast('Renamed → PO-3579_ZETA-TRADERS-LTD.pdf');
  await waitForToast('📥 New: PO-3579_ZETA-TRADERS-LTD.pdf — extracting…', 30000);
  await waitForToast('Extracted from PO-3579_ZETA-TRADERS-LTD.pdf', 30000);

  await clickButton('⏹ Stop');
  await waitForToast('Stopped watching');
});
