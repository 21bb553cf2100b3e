// Another program that swaps an order in over a card's file at the first
// open, or close, of a file in its folder (build/velcor-test-swapper, on
// inotify): the moments of Rename's own check of the file.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { buildDir } from './harness.mjs';
import { nameOf, renameOutcome, toastCount, wronglyNamed } from './true-names.mjs';

/** Starts the swapper; resolves once it watches. `done` resolves to whether it swapped. */
export async function armSwapper(folder, at, from, to) {
  const child = spawn(path.join(buildDir, 'velcor-test-swapper'), [folder, at, from, to], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const said = [];
  const ready = new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      said.push(line);
      if (line === 'ready') resolve();
    });
    child.once('exit', (code) => reject(new Error(`the swapper ended before it watched (${code})`)));
  });
  const done = new Promise((resolve) => child.once('exit', () => resolve(said.includes('swapped'))));
  await ready;
  return { done, stop: () => child.kill('SIGTERM') };
}

/**
 * One round: the swapper armed to put `next` (holding `secondBytes`) over
 * `file` at the folder's first `at`, then the card's Rename. The name on disk
 * matches the bytes it names, nothing is left under a private name, the order
 * swapped in is kept, and a first order renamed (`renamedToast`) holds its
 * own name. The card is cleared after.
 */
export async function renameWhileSwapped({ app, until, clickButton }, { at, file, next, card, first, firstBytes, secondBytes, renamedToast }) {
  const folder = path.dirname(file);
  const swapper = await armSwapper(folder, at, next, file);
  try {
    const since = await toastCount(app);
    await clickButton('✏ Rename', { card });
    const outcome = await renameOutcome(until, since);
    const swapped = await swapper.done;
    console.log(`swapped ${swapped}; ${outcome}`);
    assert.ok(swapped, "the swapper saw Rename's check");
    assert.deepEqual(await wronglyNamed(folder), []);
    const names = fs.readdirSync(folder).sort();
    assert.deepEqual(names.filter((n) => n.includes('.renaming-')), [], 'a private name left behind');
    const held = names.map((n) => fs.readFileSync(path.join(folder, n)));
    assert.ok(held.some((b) => b.equals(secondBytes)), `the order swapped in is lost: ${names}`);
    if (outcome.includes(renamedToast)) {
      assert.ok(fs.readFileSync(path.join(folder, nameOf(...first))).equals(firstBytes));
      assert.ok(fs.readFileSync(file).equals(secondBytes));
    }
  } finally {
    swapper.stop();
    if ((await app.execute(() => document.querySelectorAll('.card').length)) > 0) {
      await clickButton('🗑 Clear');
      await until(() => document.querySelectorAll('.card').length === 0);
    }
  }
}
