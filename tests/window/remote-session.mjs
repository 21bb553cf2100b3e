// The test sshd (build/velcor-test-sshd) and the remote browser's steps in the
// window: connect through the start-up overlay, list a folder, load a file.
//
//   const sshd = await startSshd();            // { port, user, password, home } or { unavailable }
//   await sshd.pause(); await sshd.resume();   // SIGSTOP / SIGCONT on the connections open now
//   const remote = remoteSteps(() => app, pageHelpers(() => app));
//   await remote.connect(sshd.server); await remote.browse(folder); await remote.load('a.pdf');
//   await sshd.stop();

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { buildDir } from './harness.mjs';

/** Rejects after `ms`; its timer never keeps the runner alive. */
const timeout = (ms, why = 'timed out') => new Promise((_, reject) => setTimeout(() => reject(new Error(why)), ms).unref());

/** Starts the test sshd; `server` is its JSON line. */
export async function startSshd() {
  const child = spawn(path.join(buildDir, 'velcor-test-sshd'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  process.on('exit', () => child.kill('SIGKILL'));
  const lines = readline.createInterface({ input: child.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    new Promise((_, reject) => child.once('exit', (code) => reject(new Error(`test sshd ended (${code})`)))),
    timeout(60000, 'test sshd did not start'),
  ]);
  /** Sends one line and waits for the answer line; the number it holds. */
  const ask = async (word) => {
    const answer = new Promise((resolve) => lines.once('line', resolve));
    child.stdin.write(`${word}\n`);
    const line = await Promise.race([answer, timeout(15000, `test sshd did not ${word}`)]);
    return JSON.parse(line)[word];
  };
  return {
    server: JSON.parse(first),
    /** Stops the processes of the connections open now; a later connection gets new ones, not stopped. */
    pause: () => ask('pause'),
    resume: () => ask('resume'),
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await Promise.race([ended, timeout(15000).catch(() => {})]);
      if (child.exitCode === null) child.kill('SIGKILL');
    },
  };
}

/** A file of the test user's in `folder`, whole at once: a listing never shows half of it. */
export function writeAsUser(folder, name, bytes) {
  const file = path.join(folder, name);
  const { uid, gid } = fs.statSync(folder);
  fs.writeFileSync(file + '.part', bytes);
  fs.chownSync(file + '.part', uid, gid);
  fs.renameSync(file + '.part', file);
  return file;
}

/** A folder of the test user's in its home. */
export function userFolder(server, prefix) {
  const folder = fs.mkdtempSync(path.join(server.home, prefix));
  const { uid, gid } = fs.statSync(server.home);
  fs.chownSync(folder, uid, gid);
  return { folder, owner: { uid, gid } };
}

export function remoteSteps(getApp, { until, clickButton }) {
  /** Types into the input with this placeholder: cleared first, then real keystrokes. */
  async function fill(placeholder, text) {
    const app = getApp();
    const css = `input[placeholder="${placeholder}"]`;
    await app.waitFor(css, 60000);
    await app.execute((c) => {
      const input = document.querySelector(c);
      input.value = '';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, css);
    await app.type(css, text);
    assert.equal(await app.execute((c) => document.querySelector(c).value, css), text);
  }

  let shownFolder = null;
  return {
    fill,
    /** Connects through the start-up overlay's SSH form; the remote browser shows. */
    async connect(server) {
      await clickButton('🌐 Remote MachineVia SSH'); // the label and its <small> line
      await fill('Host / IP address', '127.0.0.1');
      await fill('Port', String(server.port));
      await fill('Username', server.user);
      await fill('Password', server.password);
      await clickButton('🔌 Connect via SSH');
      // After Switch Source the earlier connection's browser stands behind the overlay until this one is made.
      await getApp().waitFor(() => document.querySelector('.remote-browser') !== null && document.querySelector('.startup-overlay') === null, 60000);
    },
    /** Lists `folder` in the remote browser until it shows `names` (file names). */
    async browse(folder, names) {
      // Rows of another folder's listing may show the same names: the new listing's rows are new elements.
      const another = folder !== shownFolder;
      if (another) await getApp().execute(() => document.querySelectorAll('.remote-file-item').forEach((el) => el.setAttribute('data-listed-before', '')));
      await fill('/home/user/pdfs', folder);
      await clickButton('Browse', { scopeCss: '.remote-browser' });
      await until(
        ([want, fresh]) => {
          const rows = [...document.querySelectorAll('.remote-file-item')];
          if (fresh && rows.some((el) => el.hasAttribute('data-listed-before'))) return false;
          const shown = rows.map((el) => el.querySelector('span')?.textContent).sort();
          return JSON.stringify(shown) === JSON.stringify(want);
        },
        [names.map((n) => `📄 ${n}`).sort(), another],
        60000,
        `the listing ${names.join(', ')}`,
      );
      shownFolder = folder;
    },
    /** The Load button of the listed file `name`; until its card shows. */
    async load(name) {
      const app = getApp();
      const mark = await app.execute((n) => {
        const item = [...document.querySelectorAll('.remote-file-item')].find((el) => el.querySelector('span')?.textContent === `📄 ${n}`);
        // The list scrolls within its own box: a row below it is in the window, yet covered.
        item.scrollIntoView({ block: 'nearest' });
        item.querySelector('button').setAttribute('data-load', n);
        return `button[data-load="${n}"]`;
      }, name);
      await app.click(mark);
      await until(
        (n) => [...document.querySelectorAll('.card .orig-name')].some((e) => e.textContent.trim() === n),
        name,
        60000,
        `the card of ${name}`,
      );
    },
  };
}
