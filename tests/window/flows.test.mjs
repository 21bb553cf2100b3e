// The road of a document in the real window, with real files and the real
// native commands: pick → Extract All → Rename All → renamed on disk; a name
// that is taken; the field cache file after overlapping extractions, after
// Extract All clicked again while it runs, and when it is damaged; a watched
// folder, also with a file written slowly into it and a file written anew
// (also while Extract reads it, and before a Rename it was not announced for);
// Enhance without a key.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { openApp, sleep } from './harness.mjs';
import { LETTER, letterOrderLines, textPdf, writeFolder } from './ocr-fixtures.mjs';
import { pageHelpers } from './page.mjs';

let app;
let dir;
let cacheFile;
let folderCount = 0;

/** A one-page order with its number and customer on the top half (enough text for no recognition). */
function orderPdf(order, customer) {
  const lines = letterOrderLines(order, customer);
  lines.push({ x: 72, y: 200, size: 12, text: 'Bottom half words that are never read' });
  return textPdf(LETTER, lines);
}

/** An order whose text layer reads slowly: tiny items fill the bottom half below it. */
function slowOrderPdf(order, customer, items = 20_000) {
  const lines = letterOrderLines(order, customer);
  for (let i = 0; i < items; i++) lines.push({ x: 20 + (i % 280) * 2, y: 20 + Math.floor(i / 280), size: 1, text: 'x' });
  return textPdf(LETTER, lines);
}

/** A new folder holding the given orders ([file name, order, customer]); gives their paths. */
function ordersFolder(orders) {
  return writeFolder(
    path.join(dir, `picked-${++folderCount}`),
    Object.fromEntries(orders.map(([name, order, customer]) => [name, orderPdf(order, customer)])),
  );
}

// ---- page helpers ------------------------------------------------------------------------

const { until, recordToasts, toasts, waitForToast, clickButton, load: loadFiles } = pageHelpers(() => app, {
  timeoutMs: 60000,
});

const cardCount = (n, timeoutMs = 60000) =>
  until((c) => document.querySelectorAll('.card').length === c, n, timeoutMs, `${n} cards`);

/** The cards: name and proposed file name. */
const cards = () =>
  app.execute(() =>
    [...document.querySelectorAll('.card')].map((card) => ({
      name: card.querySelector('.orig-name')?.textContent?.trim(),
      suggested: card.querySelector('.fname-input')?.value,
    })),
  );

const readCache = () => app.executeAsync(() => window.__VELCOR_IPC__.invoke('read_field_cache'));

/** Loads the files as the picker's paths would be, without the dialog (for the tests not about picking). */
async function load(files) {
  const before = await app.execute(() => document.querySelectorAll('.card').length);
  await loadFiles(files);
  await cardCount(before + files.length);
}

/**
 * Runs a chooser step again while the chooser stays open: a freshly opened GTK
 * chooser sometimes drops the first keystrokes typed into it.
 */
async function inChooser(step) {
  await app.waitForDialog();
  await sleep(1000); // a chooser still being laid out loses keystrokes
  for (let attempt = 1; ; attempt++) {
    try {
      return await step();
    } catch (e) {
      if (attempt >= 3 || !/did not close/.test(e.message)) throw e;
      console.log(`chooser step tried again: ${e.message}`);
    }
  }
}

/** Picks the files with the header's button, one chooser each (GTK's location bar takes one path). */
async function pick(files) {
  const before = await app.execute(() => document.querySelectorAll('.card').length);
  for (const [i, file] of files.entries()) {
    await clickButton('📂 Browse Files');
    await inChooser(() => app.pickFilesInChooser([file]));
    await cardCount(before + i + 1);
  }
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-flows-'));
  // No key anywhere: the AI command fails as on a machine without one.
  delete process.env.GROQ_API_KEY;
  app = await openApp();
  cacheFile = path.join(app.env.XDG_CONFIG_HOME, 'VelcorPDF', 'field_cache.json');
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →'); // after the splash
  await recordToasts();
});

// Each test waits for toasts of its own: one an earlier test showed (the same
// name renamed, "Extracted 2 file(s)") must not let it run ahead.
beforeEach(async () => {
  if (!app) return;
  await app.execute(() => {
    window.__toasts = [];
  });
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('pick two PDFs, Extract All, Rename All: both renamed on disk and gone from the list', async () => {
  const [a, b] = ordersFolder([
    ['scan-a.pdf', 'PO-4521', 'ACME TRADERS LTD'],
    ['scan-b.pdf', 'PO-7340', 'NORTH AGENCIES LTD'],
  ]);
  await pick([a, b]);

  await clickButton('🔍 Extract All');
  await waitForToast('✅ Extracted 2 file(s)', 60000);
  assert.deepEqual(await cards(), [
    { name: 'scan-a.pdf', suggested: 'PO-4521_ACME-TRADERS-LTD.pdf' },
    { name: 'scan-b.pdf', suggested: 'PO-7340_NORTH-AGENCIES-LTD.pdf' },
  ]);

  await clickButton('✏ Rename All');
  await cardCount(0);
  assert.deepEqual(fs.readdirSync(path.dirname(a)).sort(), ['PO-4521_ACME-TRADERS-LTD.pdf', 'PO-7340_NORTH-AGENCIES-LTD.pdf']);
  await waitForToast('✅ Renamed → PO-7340_NORTH-AGENCIES-LTD.pdf');
  assert.equal(await app.execute(() => document.querySelectorAll('.stat-n')[2].textContent), '2');

  // What the two extractions learned, read back with read_field_cache.
  const cache = await readCache();
  assert.deepEqual(cache.fields.ORDER.canonical, { 'po 4521': 'PO-4521', 'po 7340': 'PO-7340' });
  assert.deepEqual(cache.fields.TO.canonical, { 'acme traders ltd': 'ACME TRADERS LTD', 'north agencies ltd': 'NORTH AGENCIES LTD' });
  assert.deepEqual(cache.field_patterns.ORDER, { patterns: [{ regex: '\\bPO[\\s_-]*\\d+\\b', count: 2 }], nullPatterns: [] });
});

test('a proposed name that is taken: "❌ Rename failed: unknown error", both files intact', async () => {
  const [first, second] = ordersFolder([
    ['first.pdf', 'PO-4521', 'ACME TRADERS LTD'],
    ['second.pdf', 'PO-4521', 'ACME TRADERS LTD'],
  ]);
  const secondBytes = fs.readFileSync(second);
  await load([first, second]);
  await clickButton('🔍 Extract All');
  await waitForToast('✅ Extracted 2 file(s)', 60000);
  await clickButton('✏ Rename', { card: 'first.pdf' });
  await waitForToast('✅ Renamed → PO-4521_ACME-TRADERS-LTD.pdf');
  const taken = path.join(path.dirname(first), 'PO-4521_ACME-TRADERS-LTD.pdf');
  const takenBytes = fs.readFileSync(taken);

  await clickButton('✏ Rename', { card: 'second.pdf' });
  await waitForToast('❌ Rename failed: unknown error');
  assert.deepEqual(fs.readFileSync(taken), takenBytes);
  assert.deepEqual(fs.readFileSync(second), secondBytes);
  assert.deepEqual(await cards(), [{ name: 'second.pdf', suggested: 'PO-4521_ACME-TRADERS-LTD.pdf' }]);
  // The card's rename button is usable again.
  await until(() => [...document.querySelectorAll('.card button')].some((b) => b.textContent.trim() === '✏ Rename' && !b.disabled));
  await clickButton('🗑 Clear');
  await cardCount(0);
});

test('three overlapping extractions all leave their values in the cache file', async () => {
  const files = ordersFolder([
    ['o1.pdf', 'PO-5810', 'DELTA SUPPLIES LTD'],
    ['o2.pdf', 'PO-6927', 'OMEGA LOGISTICS LTD'],
    ['o3.pdf', 'PO-8362', 'SIGMA FOODS LTD'],
  ]);
  await load(files);
  const before = (await readCache()).field_patterns.ORDER.patterns[0].count;
  // The three cards' buttons in one go: the extractions run side by side.
  await app.execute(() => {
    for (const card of document.querySelectorAll('.card')) {
      [...card.querySelectorAll('button')].find((b) => b.textContent.trim() === '🔍 Extract').click();
    }
  });
  await until(() => document.querySelectorAll('.card.processed').length === 3, undefined, 60000, 'three processed cards');
  for (const name of ['o1.pdf', 'o2.pdf', 'o3.pdf']) await waitForToast(`Extracted from ${name}`);
  const cache = await readCache();
  for (const key of ['po 5810', 'po 6927', 'po 8362']) assert.ok(key in cache.fields.ORDER.canonical, key);
  for (const key of ['delta supplies ltd', 'omega logistics ltd', 'sigma foods ltd']) assert.ok(key in cache.fields.TO.canonical, key);
  assert.equal(cache.field_patterns.ORDER.patterns[0].count, before + 3);
  await clickButton('🗑 Clear');
  await cardCount(0);
});

/** Clears the list when it holds cards, so that a failed test leaves the next one a clean window. */
async function leaveEmpty() {
  if ((await app.execute(() => document.querySelectorAll('.card').length)) === 0) return;
  await clickButton('🗑 Clear');
  await cardCount(0);
}

test('Extract All clicked three times in a row: every file is extracted and learned once', async () => {
  const customers = ['ALDER', 'BIRCH', 'CEDAR', 'DOGWOOD', 'ELM', 'FIR', 'GINKGO', 'HAZEL', 'IRONWOOD', 'JUNIPER'];
  const files = ordersFolder(customers.map((c, i) => [`batch-${i}.pdf`, `PO-${7100 + i}`, `${c} TIMBER LTD`]));
  await load(files);
  try {
    const orderCount = (cache) => cache.field_patterns?.ORDER?.patterns?.[0]?.count ?? 0;
    const before = orderCount(await readCache());

    // Three clicks in one page task: the later ones surely come while the
    // first run works, however slow the machine.
    await app.execute(() => {
      const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '🔍 Extract All');
      for (let i = 0; i < 3; i++) button.click();
    });
    await until((n) => document.querySelectorAll('.card.processed').length === n, files.length, 120000, 'every card processed');
    await until(() => !document.querySelector('.card-overlay'), undefined, 60000, 'no extraction running');
    const shown = await toasts();
    assert.ok(!shown.some((t) => t.includes('✅ Nothing to extract')), `every click took a batch: ${JSON.stringify(shown)}`);

    const cache = await readCache();
    assert.equal(orderCount(cache), before + files.length);
    for (const c of customers) {
      const learned = cache.field_patterns.TO.patterns.filter((p) => p.regex.includes(c));
      assert.deepEqual(learned.map((p) => p.count), [1], c);
    }
    assert.deepEqual(
      (await cards()).map((c) => c.suggested),
      customers.map((c, i) => `PO-${7100 + i}_${c}-TIMBER-LTD.pdf`),
    );
  } finally {
    await leaveEmpty();
  }
});

test('a damaged cache file is left byte-identical by an extraction', async () => {
  const saved = fs.readFileSync(cacheFile);
  const damaged = Buffer.from('{"fields": {"ORDER": {"canonical": {"po 1": ');
  fs.writeFileSync(cacheFile, damaged);
  try {
    const [d] = ordersFolder([['damaged.pdf', 'PO-9154', 'KAPPA MOTORS LTD']]);
    await load([d]);
    await clickButton('🔍 Extract', { card: 'damaged.pdf' });
    await waitForToast('✅ Extracted from damaged.pdf');
    assert.deepEqual(await cards(), [{ name: 'damaged.pdf', suggested: 'PO-9154_KAPPA-MOTORS-LTD.pdf' }]);
    assert.deepEqual(fs.readFileSync(cacheFile), damaged);
  } finally {
    fs.writeFileSync(cacheFile, saved);
  }
  await clickButton('🗑 Clear');
  await cardCount(0);
});

test('Enhance without a key: "❌ AI enhance failed: unknown"', async () => {
  const [e] = ordersFolder([['enhance.pdf', 'PO-2468', 'ACME HOLDINGS']]);
  await load([e]);
  await clickButton('🔍 Extract', { card: 'enhance.pdf' });
  await waitForToast('✅ Extracted from enhance.pdf');
  await clickButton('✨ Enhance', { card: 'enhance.pdf' });
  await waitForToast('❌ AI enhance failed: unknown');
  assert.deepEqual(await cards(), [{ name: 'enhance.pdf', suggested: 'PO-2468_ACME-HOLDINGS.pdf' }]);
  await clickButton('🗑 Clear');
  await cardCount(0);
});

test('a watched folder: a PDF copied in is loaded and extracted with its toasts', async () => {
  const watched = path.join(dir, 'watched');
  fs.mkdirSync(watched);
  await clickButton('📁 Watch Folder');
  await inChooser(() => app.pickFolderInChooser(watched));
  await waitForToast('👁 Watching for new PDFs: watched');
  assert.equal(await app.execute(() => document.querySelector('.watch-status').textContent), 'Watching watched');

  const [source] = ordersFolder([['arrival.pdf', 'PO-3579', 'ZETA TRADERS LTD']]);
  fs.copyFileSync(source, path.join(watched, 'arrival.pdf'));
  await waitForToast('📥 New: arrival.pdf — extracting…');
  await waitForToast('✅ Extracted from arrival.pdf', 60000);
  assert.deepEqual(await cards(), [{ name: 'arrival.pdf', suggested: 'PO-3579_ZETA-TRADERS-LTD.pdf' }]);

  // Renamed inside the watched folder: announced under its new name, loaded and extracted again.
  await clickButton('✏ Rename', { card: 'arrival.pdf' });
  await waitForToast('✅ Renamed → PO-3579_ZETA-TRADERS-LTD.pdf');
  await waitForToast('📥 New: PO-3579_ZETA-TRADERS-LTD.pdf — extracting…', 30000);
  await waitForToast('✅ Extracted from PO-3579_ZETA-TRADERS-LTD.pdf', 60000);
  assert.deepEqual(await cards(), [{ name: 'PO-3579_ZETA-TRADERS-LTD.pdf', suggested: 'PO-3579_ZETA-TRADERS-LTD.pdf' }]);

  await clickButton('⏹ Stop');
  await waitForToast('Stopped watching');
});

test('a PDF written slowly into the watched folder ends with its picture and proposed name', async () => {
  await leaveEmpty();
  const watched = path.join(dir, 'watched-slow');
  fs.mkdirSync(watched);
  await clickButton('📁 Watch Folder');
  await inChooser(() => app.pickFolderInChooser(watched));
  await waitForToast('👁 Watching for new PDFs: watched-slow');
  try {
    // As a network scanner writes: 30 % at once, the rest in small pieces over 3 s,
    // each piece appended by path (a file still held open for writing is never taken).
    // The rest only once the page has read the file cut short, however slow the machine.
    const bytes = orderPdf('PO-6284', 'THETA IMPORTS LTD');
    const target = path.join(watched, 'slow-scan.pdf');
    let written = Math.floor(bytes.length * 0.3);
    fs.writeFileSync(target, bytes.subarray(0, written));
    await waitForToast('❌ Extraction failed: Invalid PDF structure.', 60000);
    const pieces = 12;
    const piece = Math.ceil((bytes.length - written) / pieces);
    for (let i = 0; i < pieces; i++) {
      await sleep(250);
      const n = Math.min(piece, bytes.length - written);
      fs.appendFileSync(target, bytes.subarray(written, written + n));
      written += n;
    }

    await waitForToast('✅ Extracted from slow-scan.pdf', 60000);
    // The first reading got the file cut short: the card was broken before it was mended.
    const shown = await toasts();
    const broken = shown.findIndex((t) => t.includes('❌ Extraction failed: Invalid PDF structure.'));
    const mended = shown.findIndex((t) => t.includes('✅ Extracted from slow-scan.pdf'));
    assert.ok(broken >= 0 && broken < mended, JSON.stringify(shown));
    assert.deepEqual(await cards(), [{ name: 'slow-scan.pdf', suggested: 'PO-6284_THETA-IMPORTS-LTD.pdf' }]);
    const picture = await until(
      () => {
        const canvas = document.querySelector('.card .preview-wrap canvas');
        if (!canvas || canvas.width === 0) return null;
        const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
        let inked = 0;
        for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 0 && data[i] < 128) inked += 1;
        return inked > 0 ? { width: canvas.width, inked } : null;
      },
      undefined,
      60000,
      'a drawn card picture',
    );
    assert.ok(picture.width >= 300, JSON.stringify(picture));
  } finally {
    await clickButton('⏹ Stop');
    await waitForToast('Stopped watching');
    await leaveEmpty();
  }
});

test('a watched file written anew: its card proposes the new name, and Rename gives it', async () => {
  await leaveEmpty();
  const watched = path.join(dir, 'watched-rewrite');
  fs.mkdirSync(watched);
  await clickButton('📁 Watch Folder');
  await inChooser(() => app.pickFolderInChooser(watched));
  await waitForToast('👁 Watching for new PDFs: watched-rewrite');
  const proposed = (name) =>
    until(
      (n) => [...document.querySelectorAll('.card')].length === 1 && document.querySelector('.card .fname-input')?.value === n,
      name,
      60000,
      `one card proposing ${name}`,
    );
  try {
    const scan = path.join(watched, 'scan.pdf');
    fs.writeFileSync(scan, orderPdf('PO-44001', 'ALPHA TRADERS LTD'));
    await proposed('PO-44001_ALPHA-TRADERS-LTD.pdf');

    // The scanner writes scan.pdf once more, with another order.
    const second = orderPdf('PO-44002', 'OMEGA FOODS LIMITED');
    fs.writeFileSync(scan, second);
    await proposed('PO-44002_OMEGA-FOODS-LIMITED.pdf');
    assert.deepEqual(await cards(), [{ name: 'scan.pdf', suggested: 'PO-44002_OMEGA-FOODS-LIMITED.pdf' }]);

    await clickButton('✏ Rename', { card: 'scan.pdf' });
    await waitForToast('✅ Renamed → PO-44002_OMEGA-FOODS-LIMITED.pdf');
    assert.deepEqual(fs.readdirSync(watched), ['PO-44002_OMEGA-FOODS-LIMITED.pdf']);
    assert.deepEqual(fs.readFileSync(path.join(watched, 'PO-44002_OMEGA-FOODS-LIMITED.pdf')), second);
    // Announced under its new name, it comes back as a card of its own.
    await until(
      (n) =>
        [...document.querySelectorAll('.card')].some(
          (c) => c.querySelector('.orig-name')?.textContent?.trim() === n && c.querySelector('.fname-input')?.value === n,
        ),
      'PO-44002_OMEGA-FOODS-LIMITED.pdf',
      60000,
      'the renamed file extracted again',
    );
  } finally {
    await clickButton('⏹ Stop');
    await waitForToast('Stopped watching');
    await leaveEmpty();
  }
});

/** The card of `name` proposes `proposal` and no extraction of it is running. */
const cardProposes = (name, proposal) =>
  until(
    ([n, p]) => {
      const card = [...document.querySelectorAll('.card')].find((c) => c.querySelector('.orig-name')?.textContent?.trim() === n);
      return card && !card.querySelector('.card-overlay') && card.querySelector('.fname-input')?.value === p;
    },
    [name, proposal],
    60000,
    `${name} proposing ${proposal}`,
  );

test('a file written anew after its Extract and not announced: Rename renames nothing, takes the new content, then renames after it', async () => {
  await leaveEmpty();
  const [file] = ordersFolder([['order.pdf', 'PO-66601', 'OLD ORDER LTD']]);
  await load([file]);
  await clickButton('🔍 Extract', { card: 'order.pdf' });
  await cardProposes('order.pdf', 'PO-66601_OLD-ORDER-LTD.pdf');

  const second = orderPdf('PO-66602', 'NEW ORDER LTD');
  fs.writeFileSync(file, second);
  await clickButton('✏ Rename', { card: 'order.pdf' });
  await waitForToast('⚠ Not renamed: order.pdf changed on disk — extracting…');
  await cardProposes('order.pdf', 'PO-66602_NEW-ORDER-LTD.pdf');
  assert.deepEqual(fs.readdirSync(path.dirname(file)), ['order.pdf']);

  await clickButton('✏ Rename', { card: 'order.pdf' });
  await waitForToast('✅ Renamed → PO-66602_NEW-ORDER-LTD.pdf');
  assert.deepEqual(fs.readdirSync(path.dirname(file)), ['PO-66602_NEW-ORDER-LTD.pdf']);
  assert.deepEqual(fs.readFileSync(path.join(path.dirname(file), 'PO-66602_NEW-ORDER-LTD.pdf')), second);
});

test('a watched file written anew while Extract reads its slow text: the card ends with the new name, and Rename gives it', async () => {
  await leaveEmpty();
  const watched = path.join(dir, 'watched-race');
  fs.mkdirSync(watched);
  const race = path.join(watched, 'race.pdf');
  fs.writeFileSync(race, slowOrderPdf('PO-55501', 'OLD CONTENT LTD'));
  // Listed before the watch starts, so that only the rewrite is announced.
  await load([race]);
  await clickButton('📁 Watch Folder');
  await inChooser(() => app.pickFolderInChooser(watched));
  await waitForToast('👁 Watching for new PDFs: watched-race');
  try {

    // The page's extraction lines tell when each extraction has ended.
    await app.execute(() => {
      window.__extractionLines = [];
      const log = console.log;
      console.log = (...items) => {
        if (String(items[0]).startsWith('[extractOne]')) window.__extractionLines.push(items.map(String).join(' '));
        log.apply(console, items);
      };
    });
    await clickButton('🔍 Extract', { card: 'race.pdf' });
    await until(() => document.querySelector('.card .card-overlay'), undefined, 60000, 'the extraction under way');
    const second = orderPdf('PO-55502', 'NEW CONTENT LTD');
    fs.writeFileSync(race, second);

    // Both extractions over: the old content's (stored or dropped) and the new content's.
    const lines = await until(
      () => {
        const lines = window.__extractionLines;
        const oldEnded = lines.some((l) => l.includes('PO-55501_OLD-CONTENT-LTD.pdf') || l.includes('read anew'));
        const newEnded = lines.some((l) => l.includes('PO-55502_NEW-CONTENT-LTD.pdf'));
        return oldEnded && newEnded && !document.querySelector('.card .card-overlay') && lines.slice();
      },
      undefined,
      120000,
      'both extractions ended',
    );
    console.log(`extraction lines: ${JSON.stringify(lines)}`);
    assert.deepEqual(await cards(), [{ name: 'race.pdf', suggested: 'PO-55502_NEW-CONTENT-LTD.pdf' }]);

    await clickButton('✏ Rename', { card: 'race.pdf' });
    await waitForToast('✅ Renamed → PO-55502_NEW-CONTENT-LTD.pdf');
    assert.deepEqual(fs.readFileSync(path.join(watched, 'PO-55502_NEW-CONTENT-LTD.pdf')), second);
    assert.ok(!fs.existsSync(path.join(watched, 'PO-55501_OLD-CONTENT-LTD.pdf')));
    // Announced under its new name, it comes back as a card of its own.
    await cardProposes('PO-55502_NEW-CONTENT-LTD.pdf', 'PO-55502_NEW-CONTENT-LTD.pdf');
  } finally {
    await clickButton('⏹ Stop');
    await waitForToast('Stopped watching');
    await leaveEmpty();
  }
});
