// Writers that pause in a watched folder: a new order appended by path (open,
// append, close per piece) that stops just before its startxref, and an
// incremental update (after a first revision that ends with %%EOF) appended
// through one open file (never taken while it is open) or by path, stopping
// halfway. Rename is clicked
// whenever the card offers it during the pause. Nothing is renamed while the
// writer works; at the end there is one file, whole, named after what it holds
// (read back with pdftotext), no fragment beside it, and no card stuck on
// bytes that do not open. The same new order listed (not watched) and named
// while its writer pauses: its Rename waits for the writer instead of
// renaming bytes that are only a part of the file.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { openApp, sleep } from './harness.mjs';
import { pageHelpers } from './page.mjs';
import {
  cardProposes,
  commandHolds,
  freshToasts,
  nameOf,
  orderPdf,
  orderUpdate,
  renameOutcome,
  renameWhileOffered,
  startWatch,
  stopWatch,
  timeProposal,
  toastCount,
  unmendedCards,
  wronglyNamed,
} from './true-names.mjs';

/** A writer's pause: long enough for the watch to take and name a file, shorter than a settled quiet span. */
const PAUSE_MS = 6000;

let app;
let dir;
const helpers = pageHelpers(() => app, { timeoutMs: 120000 });
const { until, recordToasts, toasts, clickButton, load } = helpers;
const holds = commandHolds(() => app);

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-writers-'));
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

/** Writes as a program that opens the file for each piece, appends and closes it. */
function byPath(file) {
  return { write: (bytes) => fs.appendFileSync(file, bytes), close: () => {} };
}

/** Writes as a program that keeps the file open from its first byte to its last. */
function throughOneFile(file) {
  let fd = fs.openSync(file, 'w');
  return {
    write: (bytes) => fs.writeSync(fd, bytes),
    close: () => {
      if (fd !== undefined) fs.closeSync(fd);
      fd = undefined;
    },
  };
}

/** The folder's files with their sizes, for a failure's message. */
const listing = (folder) => fs.readdirSync(folder).sort().map((f) => `${f} (${fs.statSync(path.join(folder, f)).size} bytes)`);

function pieces(bytes, count) {
  const size = Math.ceil(bytes.length / count);
  return Array.from({ length: count }, (_, i) => bytes.subarray(i * size, (i + 1) * size));
}

// Each case: the first revision (written whole and named before the pause, or
// none), what is written before the pause, and the rest.
function newOrderByPath(order = ['PO-31001', 'PAUSED WRITER LTD']) {
  const bytes = orderPdf(...order);
  const cut = bytes.indexOf('startxref');
  return { final: order, whole: bytes, first: null, beforePause: pieces(bytes.subarray(0, cut), 4), rest: bytes.subarray(cut) };
}

function update(first, second) {
  const base = orderPdf(...first);
  const change = orderUpdate(base, ...second);
  const half = Math.floor(change.length / 2);
  return {
    final: second,
    whole: Buffer.concat([base, change]),
    first: { order: first, bytes: base },
    beforePause: [change.subarray(0, half)],
    rest: change.subarray(half),
  };
}

const writers = [
  // A new file in the watched folder: no card may be named from its part.
  { what: 'a new order appended by path, pausing just before its startxref', via: byPath, make: newOrderByPath, unnamedInPause: true },
  // A file its writer still holds open is never taken, however whole it looks:
  // not even its first revision is named before the writer closes it.
  {
    what: 'an update appended through one open file, pausing halfway',
    via: throughOneFile,
    make: () => update(['PO-31007', 'FIRST REVISION LTD'], ['PO-31907', 'UPDATED CUSTOMER LIMITED']),
    heldOpen: true,
    unnamedInPause: true,
  },
  {
    what: 'an update appended by path, pausing halfway',
    via: byPath,
    make: () => update(['PO-32007', 'FIRST REVISION LTD'], ['PO-32907', 'UPDATED BY PATH LIMITED']),
  },
  // Not watched: picked and extracted while the writer pauses, so that the
  // card holds the very bytes on disk when Rename checks them.
  {
    what: 'a new order appended by path, listed and named while it pauses before its startxref',
    via: byPath,
    make: () => newOrderByPath(['PO-33001', 'PAUSED AND PICKED LTD']),
    listed: true,
  },
];

for (const [i, writer] of writers.entries()) {
  test(`${writer.what}: no rename while it writes, then one whole file named after what it holds`, async () => {
    const folder = path.join(dir, `writer-${i}`);
    fs.mkdirSync(folder);
    const file = path.join(folder, 'scan.pdf');
    const { final, whole, first, beforePause, rest } = writer.make();
    const finalName = nameOf(...final);
    if (!writer.listed) await startWatch(app, folder);
    const out = writer.via(file);
    let resumed;
    try {
      if (first) {
        out.write(first.bytes);
        if (!writer.heldOpen) await cardProposes(until, 'scan.pdf', nameOf(...first.order));
      }
      for (const piece of beforePause) {
        out.write(piece);
        await sleep(100);
      }
      if (writer.listed) {
        await load([file]);
        await clickButton('🔍 Extract', { card: 'scan.pdf' });
        await cardProposes(until, 'scan.pdf', finalName); // from the part written so far
      }
      const sinceClicks = await toastCount(app);
      // The writer keeps its own time, however long the clicks take.
      resumed = sleep(PAUSE_MS).then(() => {
        const paused = listing(folder);
        out.write(rest);
        out.close();
        return { paused, endedAt: Date.now(), after: listing(folder) };
      });
      // The clicks end before the writer goes on, so that none is taken for a click on the whole file.
      const clicks = await renameWhileOffered(app, 'scan.pdf', PAUSE_MS - 500);
      console.log(`Rename clicked ${clicks} time(s) during the pause`);
      if (writer.unnamedInPause) assert.equal(clicks, 0, 'the watch named the part written so far');
      const { paused, endedAt, after: written } = await resumed;
      const renamedMeanwhile = `renamed while the writer paused: ${JSON.stringify(paused)}, then ${JSON.stringify(written)}`;
      assert.equal(paused.length, 1, renamedMeanwhile);
      assert.match(paused[0], /^scan\.pdf /, renamedMeanwhile);
      if (writer.listed) {
        // The Rename of the pause waited for the writer; then the card takes the whole file and is extracted.
        const outcome = await renameOutcome(until, sinceClicks);
        assert.match(outcome, /⚠ Not renamed: scan\.pdf changed on disk — extracting…/);
        await until(
          (from) => {
            const shown = (window.__toasts ?? []).slice(from);
            const notRenamed = shown.findIndex((t) => t.includes('Not renamed'));
            return notRenamed >= 0 && shown.slice(notRenamed).some((t) => t.includes('Extracted from scan.pdf'));
          },
          sinceClicks,
          120000,
          'the whole file extracted',
        );
        await cardProposes(until, 'scan.pdf', finalName);
      } else {
        const proposal = await timeProposal(app, 'scan.pdf', finalName);
        await cardProposes(until, 'scan.pdf', finalName);
        console.log(`end of the write to the card's name: ${(await proposal.shownAt()) - endedAt} ms`);
      }

      // A Rename clicked during the pause may still wait for the file to settle.
      const since = await toastCount(app);
      await clickButton('✏ Rename', { card: 'scan.pdf' });
      const renamed = await renameOutcome(until, since);
      assert.ok(renamed.includes(`✅ Renamed → ${finalName}`), renamed);
      assert.deepEqual(fs.readdirSync(folder), [finalName], `a fragment or a second file: ${JSON.stringify(listing(folder))}`);
      assert.ok(fs.readFileSync(path.join(folder, finalName)).equals(whole), 'the file holds the whole of what was written');
      assert.deepEqual(await wronglyNamed(folder), []);

      // The renamed file comes back as a card of its own; no card is left on bytes that do not open.
      if (!writer.listed) await cardProposes(until, finalName, finalName);
      assert.deepEqual(await unmendedCards(app, helpers), []);
      const failures = (await toasts()).filter((t) => t.includes('❌'));
      assert.deepEqual(failures, [], 'no extraction of a file still being written');
    } finally {
      await resumed?.catch(() => {});
      out.close();
      await holds.releaseAll();
      if (!writer.listed) await stopWatch(app);
      if ((await app.execute(() => document.querySelectorAll('.card').length)) > 0) {
        await clickButton('🗑 Clear');
        await until(() => document.querySelectorAll('.card').length === 0);
      }
    }
  });
}
