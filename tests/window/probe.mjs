// What the window tests measure of a running app: whether its page answers,
// and how much memory its web process takes.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { descendants, sleep } from './harness.mjs';

/**
 * Runs `work` while asking the window for a native command every 200 ms;
 * gives the work's result and the slowest answer in milliseconds.
 */
export async function whileProbing(app, work) {
  let slowest = 0;
  let running = true;
  const probe = (async () => {
    while (running) {
      const began = Date.now();
      await app.executeAsync(() => window.__VELCOR_IPC__.invoke('ssh_is_connected'));
      slowest = Math.max(slowest, Date.now() - began);
      await sleep(200);
    }
  })();
  let result;
  try {
    result = await work();
  } finally {
    running = false;
    await probe;
  }
  return { result, slowest };
}

/** The peak resident memory of the app's web process from `start` to `stop`, in MB: its high-water mark, or the largest sample if higher. */
export function webProcessMemory(app) {
  const web = descendants(app.pid).find((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'WebKitWebProces';
    } catch {
      return false;
    }
  });
  assert.ok(web, 'a web process below the app');
  const read = (key) => {
    try {
      return Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${web}/status`, 'utf8'))?.[1] ?? 0) / 1024;
    } catch {
      return 0;
    }
  };
  let sampled = 0;
  let timer = null;
  const sample = () => {
    sampled = Math.max(sampled, read('VmRSS'));
  };
  return {
    alive: () => fs.existsSync(`/proc/${web}`),
    start() {
      fs.writeFileSync(`/proc/${web}/clear_refs`, '5'); // resets the high-water mark
      sample();
      timer = setInterval(sample, 200);
    },
    stop() {
      clearInterval(timer);
      sample();
      return Math.max(sampled, read('VmHWM'));
    },
  };
}

/** The cards: name, whether a picture is shown, proposed file name. */
export const cardsOf = (app) =>
  app.execute(() =>
    [...document.querySelectorAll('.card')].map((card) => ({
      name: card.querySelector('.orig-name')?.textContent?.trim(),
      picture: !!card.querySelector('.preview-wrap canvas'),
      suggested: card.querySelector('.fname-input')?.value,
    })),
  );
