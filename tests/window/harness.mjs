// Drives the real window over W3C WebDriver: a private virtual screen, Debian's
// WebKitWebDriver on a free loopback port, and build/velcorpdf launched by that
// driver (only then does the program accept automation). Native GTK dialogs are
// driven with xdotool. Everything started here is stopped by its pid in close().
//
//   const app = await openApp({ env: { HOME: dir } });
//   await app.click('button.browse');
//   await app.pickFilesInChooser(['/tmp/x/a.pdf']);
//   await app.close();

import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);

export const repoRoot = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const buildDir = path.resolve(process.env.VELCOR_BUILD_DIR ?? path.join(repoRoot, 'build'));
export const appBinary = process.env.VELCOR_APP ?? path.join(buildDir, 'velcorpdf');
export const MAIN_WINDOW_TITLE = 'VelcorPDF \u2014 OCR Extract & Rename';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const SCREEN = '1600x1200x24';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- processes ------------------------------------------------------------------

const livePids = new Set();
const liveDirs = new Set();
// A test that throws before close() still leaves nothing behind.
process.on('exit', () => {
  for (const pid of livePids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  for (const dir of liveDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function start(cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], ...options });
  if (child.pid) livePids.add(child.pid);
  child.stderrText = '';
  child.stderr?.on('data', (d) => {
    if (child.stderrText.length < 64 * 1024) child.stderrText += d;
  });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.exited.then(() => livePids.delete(child.pid));
  child.on('error', () => {});
  return child;
}

// Running: a process that has ended but is not reaped yet (a zombie) is not.
function isAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const state = stat[stat.lastIndexOf(')') + 2];
    return state !== 'Z' && state !== 'X';
  } catch {
    return false;
  }
}

// Every process below `pid`, read from /proc: the app and its WebKit helpers are the driver's.
function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      out.push(c);
      walk(c);
    }
  };
  walk(pid);
  return out;
}

/** Resident memory of the app's processes (the program and the web view's helpers), in MB. */
export function windowMemoryMb(app) {
  let kb = 0;
  for (const pid of [app.pid, ...descendants(app.pid)]) {
    try {
      kb += Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
    } catch {}
  }
  return kb / 1024;
}

async function stopPids(pids, graceMs = 3000) {
  const alive = pids.filter(isAlive);
  for (const pid of alive) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {}
  }
  const until = Date.now() + graceMs;
  while (Date.now() < until && alive.some(isAlive)) await sleep(50);
  const killed = alive.filter(isAlive);
  for (const pid of killed) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  // A killed process still takes a moment to end on a loaded machine.
  const ended = Date.now() + 10000;
  while (Date.now() < ended && killed.some(isAlive)) await sleep(50);
  for (const pid of pids) livePids.delete(pid);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Xvfb picks a free display itself and tells us its number on fd 3: no races between parallel runs.
async function startXvfb() {
  const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', SCREEN, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start: ' + xvfb.stderrText)), 60000);
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(':' + text.trim());
      }
    });
    xvfb.exited.then(() => reject(new Error('Xvfb ended: ' + xvfb.stderrText)));
  });
  return { xvfb, display };
}

// A session bus of our own when the runner gave none (dbus-run-session normally does).
async function startDbus() {
  const bus = start('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('dbus-daemon did not start')), 60000);
    bus.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.split('\n')[0].trim());
      }
    });
  });
  return { bus, address };
}

export async function xdotool(env, ...args) {
  const { stdout } = await execFileP('xdotool', args.map(String), { env, timeout: 20000 });
  return stdout.trim();
}

/**
 * Takes the keyboard focus from the app's main window (`away`) or gives it back.
 * The screen's own window takes it; the pointer leaves the window first, or X
 * would hand the focus on to the window under it.
 */
export async function focusMainWindow(app, away = false) {
  const frame = await xdotool(app.env, 'getwindowgeometry', '--shell', app.mainWindow);
  const [x, y, w, h] = ['X', 'Y', 'WIDTH', 'HEIGHT'].map((k) => Number(new RegExp(`^${k}=(\\d+)`, 'm').exec(frame)[1]));
  const pointer = await xdotool(app.env, 'getmouselocation', '--shell');
  // A synced move to where the pointer already is waits for a motion that never
  // comes (about 15 s), so the pointer moves only when it is elsewhere.
  const [px, py] = ['X', 'Y'].map((k) => Number(new RegExp(`^${k}=(\\d+)`, 'm').exec(pointer)[1]));
  if (px !== x + w + 10 || py !== y + h + 10) await xdotool(app.env, 'mousemove', '--sync', x + w + 10, y + h + 10);
  let target = app.mainWindow;
  if (away) {
    const { stdout } = await execFileP('xwininfo', ['-root'], { env: app.env, timeout: 20000 });
    target = /Window id: (0x[0-9a-f]+)/.exec(stdout)[1];
  }
  await xdotool(app.env, 'windowfocus', '--sync', target);
}

// ---- the W3C client ----------------------------------------------------------------

async function w3c(base, method, route, body, timeoutMs = 60000) {
  const response = await fetch(base + route, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await response.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    throw new Error(`${method} ${route}: HTTP ${response.status}: ${text.slice(0, 500)}`);
  }
  const value = json.value;
  if (!response.ok || (value && typeof value === 'object' && typeof value.error === 'string')) {
    const err = new Error(`${method} ${route}: ${value?.error ?? response.status}: ${value?.message ?? text.slice(0, 500)}`);
    err.webdriverError = value?.error;
    throw err;
  }
  return value;
}

function sourceOf(fn) {
  return typeof fn === 'function' ? fn.toString() : String(fn);
}

async function waitForDriver(base, driver) {
  const until = Date.now() + 60000;
  while (Date.now() < until) {
    if (driver.exitCode !== null) throw new Error('WebKitWebDriver ended: ' + driver.stderrText);
    try {
      await w3c(base, 'GET', '/status', undefined, 2000);
      return;
    } catch {
      await sleep(100);
    }
  }
  throw new Error('WebKitWebDriver did not answer');
}

// The environment every process of one run sees: the private screen and bus, no
// accessibility bus, and a home and XDG folders of its own unless the test gives them.
async function baseEnvironment(extra, animations = false) {
  const started = [];
  const { xvfb, display } = await startXvfb();
  started.push(xvfb);
  let busAddress = process.env.DBUS_SESSION_BUS_ADDRESS;
  if (!busAddress) {
    const { bus, address } = await startDbus();
    started.push(bus);
    busAddress = address;
  }
  const tempDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-window-'));
  liveDirs.add(tempDir);
  for (const d of ['home', 'config', 'cache', 'data']) fs.mkdirSync(path.join(tempDir, d));
  const inherited = { ...process.env };
  delete inherited.WAYLAND_DISPLAY;
  delete inherited.WEBKIT_INSPECTOR_SERVER;
  // GTK's animations off: the page sees reduced motion and its endless
  // animations stop, so a window under test costs the rest of the suite nothing.
  // A system-wide folder of GTK's settings, so that a test's own XDG_CONFIG_HOME
  // keeps them off too.
  if (!animations) {
    fs.mkdirSync(path.join(tempDir, 'settings', 'gtk-3.0'), { recursive: true });
    fs.writeFileSync(path.join(tempDir, 'settings', 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-enable-animations=0\n');
    inherited.XDG_CONFIG_DIRS = [path.join(tempDir, 'settings'), inherited.XDG_CONFIG_DIRS || '/etc/xdg'].join(':');
  }
  const env = {
    ...inherited,
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    NO_AT_BRIDGE: '1',
    GDK_BACKEND: 'x11',
    HOME: path.join(tempDir, 'home'),
    XDG_CONFIG_HOME: path.join(tempDir, 'config'),
    XDG_CACHE_HOME: path.join(tempDir, 'cache'),
    XDG_DATA_HOME: path.join(tempDir, 'data'),
    ...extra,
  };
  return { env, started, tempDir, display };
}

async function waitForWindow(env, title, timeoutMs = 120000) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    try {
      const ids = await xdotool(env, 'search', '--onlyvisible', '--name', `^${title}$`);
      if (ids) return ids.split('\n')[0];
    } catch {}
    await sleep(100);
  }
  throw new Error(`no window "${title}" appeared`);
}

/**
 * Starts a virtual screen, WebKitWebDriver and a session on the app.
 * options.env: extra environment for the app (HOME, XDG_CONFIG_HOME, ...).
 * options.args: extra arguments after `--automation`.
 * options.animations: keep GTK's animations on (off by default, see baseEnvironment).
 */
export async function openApp({ env: extra = {}, args = [], binary = appBinary, animations = false } = {}) {
  if (!fs.existsSync(binary)) throw new Error(`${binary} is not built`);
  const base = await baseEnvironment(extra, animations);
  const { env, started, tempDir } = base;
  let driver;
  let url;
  for (let attempt = 0; ; ++attempt) {
    const port = await freePort();
    driver = start('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env });
    started.push(driver);
    url = `http://127.0.0.1:${port}`;
    try {
      await waitForDriver(url, driver);
      break;
    } catch (e) {
      await stopPids([driver.pid]);
      if (attempt >= 2) {
        await stopPids(started.map((p) => p.pid));
        throw e;
      }
    }
  }

  let sessionId;
  try {
    const session = await w3c(url, 'POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
        },
      },
    }, 180000);
    sessionId = session.sessionId;
  } catch (e) {
    await stopPids([...descendants(driver.pid), ...started.map((p) => p.pid)]);
    fs.rmSync(tempDir, { recursive: true, force: true });
    throw e;
  }
  let s = `/session/${sessionId}`;
  const call = (method, route, body, timeoutMs) => w3c(url, method, s + route, body, timeoutMs);
  await call('POST', '/timeouts', { script: 60000, implicit: 0 });

  const mainWindow = await waitForWindow(env, MAIN_WINDOW_TITLE);
  const appPid = descendants(driver.pid).find((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === path.basename(binary).slice(0, 15);
    } catch {
      return false;
    }
  });

  const findId = async (css) => {
    const el = await call('POST', '/element', { using: 'css selector', value: css });
    return el[ELEMENT];
  };
  const execute = async (fn, ...fnArgs) =>
    call('POST', '/execute/sync', { script: `return (${sourceOf(fn)}).apply(null, arguments);`, args: fnArgs });
  // `fn` may be async or return a promise; a rejection becomes a thrown Error here.
  // The work runs on in the page as a job; each script waits for it at most
  // JOB_SLICE_MS, so a long operation never meets the driver's script limit.
  const JOB_SLICE_MS = 5000;
  const waitJob = `const done = arguments[arguments.length - 1];
    const id = arguments[0];
    const job = window.__harnessJobs.get(id);
    const finish = () => {
      clearTimeout(timer);
      window.__harnessJobs.delete(id);
      done({ settled: true, outcome: job.outcome });
    };
    const timer = setTimeout(() => {
      job.waiters = job.waiters.filter((w) => w !== finish);
      done({ settled: false });
    }, ${JOB_SLICE_MS});
    if (job.settled) finish();
    else job.waiters.push(finish);`;
  const executeAsyncWithin = async (timeoutMs, fn, ...fnArgs) => {
    const start = `const args = Array.prototype.slice.call(arguments);
      const jobs = (window.__harnessJobs ??= new Map());
      const id = (window.__harnessJobCount = (window.__harnessJobCount ?? 0) + 1);
      const job = { settled: false, outcome: null, waiters: [] };
      jobs.set(id, job);
      Promise.resolve().then(() => (${sourceOf(fn)}).apply(null, args)).then(
        (value) => ({ ok: true, value: value === undefined ? null : value }),
        (e) => ({ ok: false, error: e && e.message !== undefined ? String(e.message) : String(e) }),
      ).then((outcome) => {
        job.settled = true;
        job.outcome = outcome;
        for (const waiter of job.waiters.splice(0)) waiter();
      });
      return id;`;
    const id = await call('POST', '/execute/sync', { script: start, args: fnArgs });
    const until = Date.now() + timeoutMs;
    for (;;) {
      const r = await call('POST', '/execute/async', { script: waitJob, args: [id] });
      if (r.settled) {
        if (!r.outcome.ok) throw new Error(r.outcome.error);
        return r.outcome.value;
      }
      if (Date.now() > until) throw new Error(`a script in the page did not end within ${timeoutMs} ms`);
    }
  };
  const executeAsync = (fn, ...fnArgs) => executeAsyncWithin(120000, fn, ...fnArgs);

  // Windows of the app other than the main one (dialogs), newest last. GTK also maps
  // 1x1 helper windows, and the search names the root window: sizes tell them apart.
  const [screenW, screenH] = SCREEN.split('x').map(Number);
  const dialogWindows = async () => {
    let ids = '';
    try {
      ids = appPid
        ? await xdotool(env, 'search', '--onlyvisible', '--pid', appPid, '')
        : await xdotool(env, 'search', '--onlyvisible', '--name', '');
    } catch {}
    const out = [];
    for (const id of ids.split('\n')) {
      if (!id || id === mainWindow) continue;
      let geometry = '';
      try {
        geometry = await xdotool(env, 'getwindowgeometry', '--shell', id);
      } catch {
        continue;
      }
      const w = Number(/WIDTH=(\d+)/.exec(geometry)?.[1] ?? 0);
      const h = Number(/HEIGHT=(\d+)/.exec(geometry)?.[1] ?? 0);
      if (w < 50 || h < 50 || (w === screenW && h === screenH)) continue;
      out.push(id);
    }
    return out;
  };
  const waitForDialog = async (timeoutMs = 60000) => {
    const until = Date.now() + timeoutMs;
    while (Date.now() < until) {
      const ids = await dialogWindows();
      if (ids.length) return ids[ids.length - 1];
      await sleep(100);
    }
    throw new Error('no dialog window appeared');
  };
  const isGone = async (id, timeoutMs) => {
    const until = Date.now() + timeoutMs;
    for (;;) {
      if (!(await dialogWindows()).includes(id)) return true;
      if (Date.now() > until) return false;
      await sleep(100);
    }
  };
  const waitGone = async (id, timeoutMs = 60000) => {
    if (await isGone(id, timeoutMs)) return;
    // The screen shows why: kept in the build folder.
    const shot = path.join(buildDir, 'window-shots', `dialog-${id}-not-closed.png`);
    fs.mkdirSync(path.dirname(shot), { recursive: true });
    await execFileP('import', ['-window', 'root', shot], { env, timeout: 20000 }).catch(() => {});
    throw new Error(`dialog ${id} did not close (screen: ${shot})`);
  };
  // Keys typed while the dialog is still settling can get lost on a loaded machine:
  // the steps are tried again (Ctrl+L selects what the location bar holds).
  const answerDialog = async (id, steps) => {
    for (let attempt = 1; ; ++attempt) {
      try {
        await steps(id);
      } catch (e) {
        if (attempt > 1 && (await isGone(id, 0))) return;  // it closed after all
        throw e;
      }
      if (attempt === 3) return waitGone(id);
      if (await isGone(id, 4000 * attempt)) return;
    }
  };
  const typeInLocation = async (id, text, { leaveRecent = false } = {}) => {
    await xdotool(env, 'windowfocus', '--sync', id);
    await sleep(200);
    // A folder chooser that opens on "Recent" ignores a typed location: go home first.
    if (leaveRecent) {
      await xdotool(env, 'key', '--clearmodifiers', 'alt+Home');
      await sleep(300);
    }
    await xdotool(env, 'key', '--clearmodifiers', 'ctrl+l');
    await sleep(200);
    await xdotool(env, 'type', '--delay', '5', text);
    await sleep(200);
  };
  // Escape first leaves the location bar, then closes the dialog.
  const escapeUntilGone = async (id) => {
    await xdotool(env, 'windowfocus', '--sync', id);
    for (let i = 0; i < 4 && (await dialogWindows()).includes(id); ++i) {
      await xdotool(env, 'key', 'Escape');
      await sleep(200);
    }
    await waitGone(id);
  };

  let closed = false;
  const app = {
    env,
    tempDir,
    display: base.display,
    pid: appPid,
    sessionId,
    driverUrl: url,
    mainWindow,
    execute,
    executeAsync,
    executeAsyncWithin,
    async find(css) {
      return findId(css);
    },
    // Waits until the element can take a click or keys (present, enabled, laid
    // out and painted, in view, not covered at its centre).
    async waitUntilClickable(css, timeoutMs = 60000) {
      await app.waitFor(
        (c) => {
          const el = document.querySelector(c);
          if (!el || el.disabled || el.closest('[inert]')) return false;
          // A card out of view is not laid out (content-visibility): bring it in, look again.
          const rect = el.getBoundingClientRect();
          const inView = rect.top >= 0 && rect.left >= 0 && rect.bottom <= innerHeight && rect.right <= innerWidth;
          const shown = el.checkVisibility?.({ contentVisibilityAuto: true, visibilityProperty: true }) ?? true;
          if (!inView || !shown) {
            el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
            return false;
          }
          if (rect.width === 0 || rect.height === 0) return false;
          const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
          return hit !== null && (hit === el || el.contains(hit));
        },
        timeoutMs,
        css,
      );
    },
    async click(css, timeoutMs = 60000) {
      await app.waitUntilClickable(css, timeoutMs);
      await call('POST', `/element/${await findId(css)}/click`, {});
    },
    async text(css) {
      return call('GET', `/element/${await findId(css)}/text`);
    },
    async type(css, text, timeoutMs = 60000) {
      await app.waitUntilClickable(css, timeoutMs);
      await call('POST', `/element/${await findId(css)}/value`, { text: String(text) });
    },
    async title() {
      return call('GET', '/title');
    },
    async windowTitle() {
      return xdotool(env, 'getwindowname', mainWindow);
    },
    // Waits for a CSS selector to match, or for a page function (given `arg`) to
    // return a truthy value (returned). Each look is a short script.
    async waitFor(what, timeoutMs = 60000, arg) {
      const until = Date.now() + timeoutMs;
      let last;
      for (;;) {
        try {
          if (typeof what === 'string') {
            const found = await execute((css) => document.querySelector(css) !== null, what);
            if (found) return true;
          } else {
            const value = await executeAsync(what, arg);
            if (value) return value;
          }
        } catch (e) {
          last = e;
        }
        if (Date.now() > until) {
          throw new Error(`waitFor(${typeof what === 'string' ? what : 'function'}) timed out${last ? ': ' + last.message : ''}`);
        }
        await sleep(100);
      }
    },
    // The web view's picture; a relative path lands in the build folder.
    async screenshot(file) {
      const target = path.isAbsolute(file) ? file : path.join(buildDir, file);
      fs.mkdirSync(path.dirname(target), { recursive: true });
      fs.writeFileSync(target, Buffer.from(await call('GET', '/screenshot'), 'base64'));
      return target;
    },
    // The whole screen with native dialogs, through ImageMagick.
    async screenshotScreen(file) {
      const target = path.isAbsolute(file) ? file : path.join(buildDir, file);
      fs.mkdirSync(path.dirname(target), { recursive: true });
      await execFileP('import', ['-window', 'root', target], { env, timeout: 20000 });
      return target;
    },
    dialogWindows,
    waitForDialog,
    // The GTK file chooser that the page opened: one file by its path, or several
    // files that are all the visible files of one folder (GTK's location bar names
    // one item, so several are picked by opening the folder and selecting all).
    async pickFilesInChooser(paths) {
      const list = Array.isArray(paths) ? paths : [paths];
      const folder = path.dirname(list[0]);
      if (!list.every((p) => path.dirname(p) === folder)) throw new Error('the files must share one folder');
      await answerDialog(await waitForDialog(), async (id) => {
        if (list.length === 1) {
          await typeInLocation(id, list[0]);
          await xdotool(env, 'key', 'Return');
          return;
        }
        await typeInLocation(id, folder + '/');
        await xdotool(env, 'key', 'Return');
        // The folder opens with the focus in its file list: select all and accept.
        await sleep(500);
        await xdotool(env, 'key', 'ctrl+a');
        await sleep(200);
        await xdotool(env, 'key', 'Return');
      });
    },
    async pickFolderInChooser(folder) {
      await answerDialog(await waitForDialog(), async (id) => {
        await typeInLocation(id, folder.replace(/\/+$/, '') || '/', { leaveRecent: true });
        await xdotool(env, 'key', 'Return');
        await sleep(500);
        if ((await dialogWindows()).includes(id)) await xdotool(env, 'key', 'Return');
      });
    },
    async cancelChooser() {
      await escapeUntilGone(await waitForDialog());
    },
    // Closes the native message box the dialog plugin shows; gives its window title.
    async closeNativeMessageBox(timeoutMs = 60000) {
      const id = await waitForDialog(timeoutMs);
      const name = await xdotool(env, 'getwindowname', id).catch(() => '');
      await escapeUntilGone(id);
      return name;
    },
    // Every URL the web view asked for since it opened (pages, scripts, workers, wasm, fetches).
    async requests() {
      return executeAsync(() => fetch('app://localhost/__automation/loads', { cache: 'no-store' }).then((r) => r.json()));
    },
    // Those of `requests()` that left the app's scheme (blob: and data: made by the page stay inside).
    async foreignRequests() {
      return (await app.requests()).filter((u) => !/^(app|blob|data):/.test(u));
    },
    // WebKit ends the session when the page's process dies ("invalid session id");
    // a new session attaches to the same running app at the inspector address the
    // driver gave it.
    async reattach() {
      const address = fs
        .readFileSync(`/proc/${appPid}/environ`, 'utf8')
        .split('\0')
        .find((e) => e.startsWith('WEBKIT_INSPECTOR_SERVER='))
        ?.slice('WEBKIT_INSPECTOR_SERVER='.length);
      if (!address) throw new Error('the app has no inspector address to attach to');
      const session = await w3c(url, 'POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { targetAddress: address } } },
      }, 180000);
      app.sessionId = session.sessionId;
      s = `/session/${session.sessionId}`;
      await call('POST', '/timeouts', { script: 60000, implicit: 0 });
    },
    async close() {
      if (closed) return;
      closed = true;
      const appTree = [...descendants(driver.pid)];
      try {
        await call('DELETE', '', undefined, 10000);
      } catch {}
      await stopPids([...appTree, ...descendants(driver.pid)]);
      await stopPids(started.map((p) => p.pid));
      fs.rmSync(tempDir, { recursive: true, force: true });
    },
  };
  return app;
}

/**
 * Launches the app as a user would (no driver, no `--automation`) on a screen of
 * its own; `inspector` sets the inspector address a driver would connect to.
 */
export async function launchPlain({ env: extra = {}, args = [], binary = appBinary, animations = false } = {}) {
  const base = await baseEnvironment(extra, animations);
  const { env, started, tempDir } = base;
  const child = start(binary, args, { env });
  started.push(child);
  let mainWindow;
  try {
    mainWindow = await waitForWindow(env, MAIN_WINDOW_TITLE);
  } catch (e) {
    await stopPids([...descendants(child.pid), ...started.map((p) => p.pid)]);
    throw new Error(e.message + ': ' + child.stderrText);
  }
  return {
    env,
    tempDir,
    child,
    mainWindow,
    async close() {
      await stopPids([...descendants(child.pid), child.pid]);
      await stopPids(started.map((p) => p.pid));
      fs.rmSync(tempDir, { recursive: true, force: true });
    },
  };
}

export { freePort, w3c, stopPids, descendants, sleep, isAlive };

/** The app's live web processes (WebKit names them "WebKitWebProces", cut at 15 characters). */
export function webProcessesOf(app) {
  return descendants(app.pid).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'WebKitWebProces' && isAlive(pid);
    } catch {
      return false;
    }
  });
}

/**
 * Polls `fn(arg)` in the page while the page may be going or gone: a script
 * that finds no page is tried again, and a session that WebKit ended with the
 * page's process is followed by a new one on the same app.
 */
export async function acrossPages(app, fn, arg, ms, what) {
  const limit = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await app.execute(fn, arg);
      if (value) return value;
    } catch (e) {
      last = e;
      if (e.webdriverError === 'invalid session id') await app.reattach();
    }
    if (Date.now() > limit) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await sleep(100);
  }
}
