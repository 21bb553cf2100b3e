// The drawing code against the real pdf.js in the window's engine: each
// member of the library it reads is there in the shape it reads, the
// library's OPS holds every operation it weighs, and a heavy page drawn by
// the library lets go of the operations it has drawn. An upgrade of the
// library that renames or reshapes one fails here, by the member's name.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { orderWithDrawing, pathLines } from './flood-fixtures.mjs';
import { openApp } from './harness.mjs';
import { writeFolder } from './ocr-fixtures.mjs';

/** A technical drawing below the order, well within the drawing limits. */
const LINES = 300_000;

let app;
let dir;
let facts;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-library-'));
  const [file] = writeFolder(path.join(dir, 'drawing'), {
    'drawing.pdf': orderWithDrawing('PO-58120', 'ACME TRADING LTD', pathLines(LINES)),
  });
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  // Page 1 drawn as a card's picture is: the page's first drawing, where the members are checked.
  facts = await app.executeAsyncWithin(300000, (file) => window.__velcorFlows.libraryFacts(file), file);
  console.log(`pdf.js ${facts.version}: ${JSON.stringify(facts)}`);
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const named = (problems) =>
  Object.entries(problems)
    .map(([member, problem]) => `${member} ${problem}`)
    .join('; ');

test('each private member of pdf.js the drawing code reads is there, in the shape it reads', () => {
  assert.deepEqual(facts.problems, {}, `pdf.js ${facts.version}: ${named(facts.problems)}`);
  assert.deepEqual(facts.broken, [], `found missing or changed at the first drawing: ${facts.broken.join(', ')}`);
});

test("the library's OPS holds every operation the weigher reads", () => {
  assert.deepEqual(facts.operationsMissing, [], `pdf.js ${facts.version} OPS lacks ${facts.operationsMissing.join(', ')}`);
});

test('a heavy page drawn by the library lets go of the operations it has drawn, and of their list', () => {
  assert.ok(facts.pictureDrawn, 'the page was drawn within the limits');
  const { received, released, listDropped } = facts.release ?? { received: 0, released: 0, listDropped: false };
  const missing = facts.broken.length > 0 ? ` (missing or changed: ${facts.broken.join(', ')})` : '';
  assert.ok(received > LINES, `the drawing read ${received} operations from the library${missing}`);
  assert.equal(released, received - 1, `the drawing let go of ${released} of its ${received} operations${missing}`);
  assert.ok(listDropped, `the page kept the drawn list of operations${missing}`);
});
