// Another program that swaps an order in over a card's file at the first
// open, or close, of a file in its folder (build/velcor-test-swapper, on
// inotify): the moments of Rename's own check of the file.

import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { buildDir } from './harness.mjs';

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
