// read_file through the real window's transport: the page gets the file's bytes
// as a Uint8Array holding the values the headless driver answers (the JSON text
// of its values is the driver's), while every other answer and every rejection
// stays as the driver gives it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { acrossPages, openApp, buildDir } from './harness.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-read-'));
const config = path.join(dir, 'config');
fs.mkdirSync(config);
const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

const pattern = Buffer.alloc(256 * 40 + 17);
for (let i = 0; i < pattern.length; i++) pattern[i] = i % 256;
const files = {
  pattern,
  empty: Buffer.alloc(0),
  'one-byte': Buffer.from([0]),
  'high-byte': Buffer.from([255]),
  big: crypto.randomBytes(10_000_000),
  larger: crypto.randomBytes(30_000_000),
  middling: crypto.randomBytes(2_000_000), // one slice, held
};
for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), bytes);
const fileOf = (name) => path.join(dir, name);

// The headless driver: the answers as the bridge wrote them before the window carried bytes.
function headless(calls) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(buildDir, 'velcor-bridge'), [], {
      env: { ...process.env, XDG_CONFIG_HOME: config },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('exit', () => {
      const byId = new Map();
      for (const line of out.split('\n').filter(Boolean)) {
        const id = Number(/^\{"id":(\d+)/.exec(line)?.[1]);
        if (!Number.isNaN(id)) byId.set(id, line);
      }
      resolve(calls.map((_, i) => byId.get(i)));
    });
    calls.forEach(([cmd, args], id) => child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n'));
    child.stdin.end();
  });
}

let app;
before(async () => {
  app = await openApp({ env: { XDG_CONFIG_HOME: config } });
});
after(async () => {
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('small files arrive as byte arrays with the values of the headless driver', async () => {
  const names = ['pattern', 'empty', 'one-byte', 'high-byte'];
  const driver = await headless(names.map((n) => ['read_file', { path: fileOf(n) }]));
  for (const [i, name] of names.entries()) {
    const got = await app.executeAsync(
      (p) =>
        window.__VELCOR_IPC__.invoke('read_file', { path: p }).then((v) => ({
          bytes: v instanceof Uint8Array && Object.getPrototypeOf(v) === Uint8Array.prototype,
          // The whole buffer is the file: nothing else rides along in it.
          whole: v.byteOffset === 0 && v.buffer.byteLength === v.length,
          length: v.length,
          text: JSON.stringify(Array.from(v)),
        })),
      fileOf(name),
    );
    assert.deepEqual(
      { ...got, text: undefined },
      { bytes: true, whole: true, length: files[name].length, text: undefined },
      name,
    );
    assert.equal(got.text, JSON.stringify([...files[name]]), name);
    assert.equal(driver[i], `{"id":${i},"resolved":${got.text}}`, name);
  }
});

test('a 10 MB file arrives whole, element by element', async () => {
  const bytes = files.big;
  const got = await app.executeAsync(async (p) => {
    const v = await window.__VELCOR_IPC__.invoke('read_file', { path: p });
    const hex = async (data) =>
      Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', data)), (b) => b.toString(16).padStart(2, '0')).join('');
    const text = JSON.stringify(Array.from(v));
    return {
      bytes8: v instanceof Uint8Array,
      length: v.length,
      bytes: await hex(v),
      textLength: text.length,
      text: await hex(new TextEncoder().encode(text)),
    };
  }, fileOf('big'));
  const text = JSON.stringify([...bytes]);
  assert.deepEqual(got, {
    bytes8: true,
    length: bytes.length,
    bytes: sha256(bytes),
    textLength: text.length,
    text: sha256(text),
  });
});

test('a large answer waits on the native side until its slices are fetched, then is released', async () => {
  const got = await app.executeAsync(async (p) => {
    const slice = async (id, index) => {
      const r = await fetch(`app://localhost/__bytes/${id}/${index}`, { cache: 'no-store' });
      return r.ok ? (await r.arrayBuffer()).byteLength : r.status;
    };
    const r = await fetch('app://localhost/__ipc/read_file', { method: 'POST', body: JSON.stringify({ path: p }), cache: 'no-store' });
    const type = r.headers.get('Content-Type');
    const held = await r.json();
    const keep = async (id) => (await fetch(`app://localhost/__bytes/${id}/keep`, { cache: 'no-store' })).status;
    const beyond = await slice(held.id, 5);
    const kept = await keep(held.id);
    const sizes = [];
    for (let i = 0; i < 5; i++) sizes.push(await slice(held.id, i));
    return {
      type, size: held.size, beyond, kept, sizes, again: await slice(held.id, 0), keptAfter: await keep(held.id),
      unknown: await slice(held.id + 1000, 0), bad: await slice('x', 0), badKeep: await keep('x'),
    };
  }, fileOf('big'));
  const slice = 2 * 1024 * 1024;
  assert.deepEqual(got, {
    type: 'application/vnd.velcor.held-bytes+json',
    size: files.big.length,
    beyond: 404,
    kept: 200,
    sizes: [slice, slice, slice, slice, files.big.length - 4 * slice],
    again: 404,
    keptAfter: 404,
    unknown: 404,
    bad: 404,
    badKeep: 404,
  });
});

test('a held answer\'s slices also come from a loopback address under a path of its own', async () => {
  const got = await app.executeAsync(async (p) => {
    const status = async (url) => (await fetch(url, { cache: 'no-store' })).status;
    const r = await fetch('app://localhost/__ipc/read_file', { method: 'POST', body: JSON.stringify({ path: p }), cache: 'no-store' });
    const held = await r.json();
    const url = new URL(held.url);
    const guessed = [`${url.origin}/__bytes/${held.id}/0`, `${url.origin}/${'0'.repeat(36)}/__bytes/${held.id}/0`];
    const refused = await Promise.all(guessed.map(status));
    const sizes = [];
    for (let i = 0; i < 5; i++) sizes.push((await (await fetch(held.url + i, { cache: 'no-store' })).arrayBuffer()).byteLength);
    return { url: held.url.replace(/:\d+\/[0-9a-f-]{36}\//, ':PORT/SECRET/'), id: held.id, refused, sizes, again: await status(held.url + '0'), kept: await status(held.url + 'keep') };
  }, fileOf('big'));
  const slice = 2 * 1024 * 1024;
  assert.deepEqual(got, {
    url: `http://127.0.0.1:PORT/SECRET/__bytes/${got.id}/`,
    id: got.id,
    refused: [404, 404],
    sizes: [slice, slice, slice, slice, files.big.length - 4 * slice],
    again: 404,
    kept: 404,
  });
});

test('a held answer takes no slice until the page admits it; a refusal rejects the call', async () => {
  const got = await app.executeAsync(async (p) => {
    const fetchOf = window.fetch;
    const asked = [];
    window.fetch = (url, init) => {
      // Slices, not what the transport tells of an answer (ID/done, ID/drop).
      if (/\/__bytes\/\d+\/\d+$/.test(String(url))) asked.push(String(url).split('/__bytes/')[1]);
      return fetchOf(url, init);
    };
    try {
      let admitted;
      let sizeAsked;
      const answer = window.__VELCOR_IPC__.invoke('read_file', { path: p }, {
        admit: (size) => {
          sizeAsked = size;
          return new Promise((resolve) => (admitted = resolve));
        },
      });
      while (!admitted) await new Promise((resolve) => setTimeout(resolve, 10));
      await new Promise((resolve) => setTimeout(resolve, 300));
      const beforeAdmission = asked.length;
      admitted();
      const v = await answer;
      const refused = await window.__VELCOR_IPC__
        .invoke('read_file', { path: p }, { admit: () => Promise.reject('no room') })
        .then(() => 'resolved', (e) => e);
      return { sizeAsked, beforeAdmission, asked: asked.length, length: v.length, last: v[v.length - 1], refused };
    } finally {
      window.fetch = fetchOf;
    }
  }, fileOf('big'));
  assert.deepEqual(got, {
    sizeAsked: files.big.length,
    beforeAdmission: 0,
    asked: 5,
    length: files.big.length,
    last: files.big[files.big.length - 1],
    refused: 'no room',
  });
});

test('calls sent together each get their own file', async () => {
  const names = ['pattern', 'one-byte', 'big', 'empty', 'high-byte', 'pattern'];
  const lengths = await app.executeAsync(
    (paths) => Promise.all(paths.map((p) => window.__VELCOR_IPC__.invoke('read_file', { path: p }).then((v) => [v.length, v[v.length - 1] ?? null]))),
    names.map(fileOf),
  );
  assert.deepEqual(
    lengths,
    names.map((n) => [files[n].length, files[n].length ? files[n][files[n].length - 1] : null]),
  );
});

test('slices of answers read side by side come one at a time, in turn: a 2 MB answer waits behind one slice of a 30 MB one, not behind all', async () => {
  const got = await app.executeAsync(async (paths) => {
    const fetchOf = window.fetch;
    const log = [];
    let inFlight = 0;
    let overlap = 0;
    // The larger file's first slice is asked for, and waits, until the smaller
    // answer is with the transport too: it then queues behind that one slice.
    let asked;
    const firstAsked = new Promise((resolve) => (asked = resolve));
    let open;
    const gate = new Promise((resolve) => (open = resolve));
    let answersIn = 0;
    window.fetch = (url, init) => {
      const text = String(url);
      if (text.includes('/__ipc/read_file')) {
        return fetchOf(url, init).then((response) => {
          const json = response.json.bind(response);
          response.json = () =>
            json().then((value) => {
              // The transport queues the answer in the reaction to this one.
              if (++answersIn === 2) setTimeout(open, 0);
              return value;
            });
          return response;
        });
      }
      if (!/\/__bytes\/\d+\/\d+$/.test(text)) return fetchOf(url, init);
      const [id, index] = text.split('/__bytes/')[1].split('/').map(Number);
      asked();
      return gate.then(() => {
        inFlight += 1;
        overlap = Math.max(overlap, inFlight);
        log.push([id, index]);
        return fetchOf(url, init).then((response) => {
          const read = response.arrayBuffer.bind(response);
          response.arrayBuffer = () => read().finally(() => (inFlight -= 1));
          return response;
        });
      });
    };
    try {
      const hex = async (data) =>
        Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', data)), (b) => b.toString(16).padStart(2, '0')).join('');
      const larger = window.__VELCOR_IPC__.invoke('read_file', { path: paths[0] });
      await firstAsked;
      const answers = await Promise.all([larger, window.__VELCOR_IPC__.invoke('read_file', { path: paths[1] })]);
      return { log, overlap, digests: await Promise.all(answers.map(hex)) };
    } finally {
      window.fetch = fetchOf;
    }
  }, [fileOf('larger'), fileOf('middling')]);
  assert.deepEqual(got.digests, [sha256(files.larger), sha256(files.middling)]);
  assert.equal(got.overlap, 1, 'one slice on its way at a time');
  const larger = got.log[0][0];
  const middling = got.log.find(([id]) => id !== larger)?.[0];
  // 30 MB in slices of 2 MiB: 15 of them.
  assert.deepEqual(got.log, [[larger, 0], [middling, 0], ...Array.from({ length: 14 }, (_, i) => [larger, i + 1])]);
});

test('rejections and the other answers are those of the headless driver', async () => {
  const missing = fileOf('missing');
  const calls = [
    ['read_file', { path: missing }],
    ['read_file', { path: dir }],
    ['read_file', {}],
    ['read_file', { path: 7 }],
    ['get_machine_info', {}],
    ['levenshtein_similarity', { a: 'kitten', b: 'sitting' }],
    ['levenshtein_similarity', { a: 'same', b: 'same' }],
    ['ssh_is_connected', {}],
    ['watch_start', { folder: missing }],
    ['watch_stop', {}],
    ['read_field_cache', {}],
    ['rename_file', { sourcePath: missing, newFilename: 'x.pdf' }],
    ['Read_file', { path: missing }],
  ];
  const driver = (await headless(calls)).map((line) => JSON.parse(line));
  const inWindow = await app.executeAsync(
    (list) =>
      Promise.all(
        list.map(([cmd, args]) =>
          window.__VELCOR_IPC__.invoke(cmd, args).then(
            (value) => ({ resolved: value }),
            (e) => ({ rejected: e }),
          ),
        ),
      ),
    calls,
  );
  calls.forEach(([cmd, args], i) => {
    const { id, ...expected } = driver[i];
    assert.deepEqual(inWindow[i], expected, `${cmd} ${JSON.stringify(args)}`);
  });
  assert.equal(inWindow[0].rejected, 'No such file or directory (os error 2)');
});

test('a file of rangedOpen bytes or more is answered by its size and read in ranges under its token, which goes with the page', async () => {
  // 80 MiB: random bytes where the ranges are read, a hole elsewhere.
  const large = fileOf('ranged');
  const MiB = 1024 * 1024;
  const pieces = { 0: crypto.randomBytes(MiB), [40 * MiB]: crypto.randomBytes(3 * MiB) };
  fs.writeFileSync(large, Buffer.alloc(0));
  fs.truncateSync(large, 80 * MiB);
  const fd = fs.openSync(large, 'r+');
  for (const [at, bytes] of Object.entries(pieces)) fs.writeSync(fd, bytes, 0, bytes.length, Number(at));
  fs.closeSync(fd);
  const hex = (bytes) => sha256(Buffer.from(bytes));

  const got = await app.executeAsync(async (p) => {
    const ipc = window.__VELCOR_IPC__;
    const digest = async (v) =>
      v instanceof Uint8Array
        ? Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', v)), (b) => b.toString(16).padStart(2, '0')).join('')
        : JSON.stringify(v);
    const refusal = (promise) => promise.then((v) => `resolved ${typeof v}`, (e) => e);
    const bounds = window.__VELCOR_MEMORY__;
    const answer = await ipc.invoke('read_file', { path: p, readToken: 'window-ranged', ranges: true });
    const range = (offset, length) => ipc.invoke('read_range', { path: p, readToken: 'window-ranged', offset, length });
    const head = await range(0, 1024 * 1024); // at once
    const held = await range(40 * 1024 * 1024, 3 * 1024 * 1024); // held and fetched in slices
    const past = await range(80 * 1024 * 1024 - 2, 10);
    const forgotten = await ipc.invoke('read_file', { path: p, readToken: 'window-forgotten', ranges: true });
    const forgot = await ipc.invoke('forget_read_tokens', { tokens: ['window-forgotten'] });
    return {
      rangedOpen: bounds.rangedOpen,
      answer,
      head: [head.length, await digest(head)],
      held: [held.length, await digest(held)],
      past: Array.from(past),
      forgotten,
      forgot,
      refused: await refusal(ipc.invoke('read_range', { path: p, readToken: 'window-forgotten', offset: 0, length: 8 })),
    };
  }, large);
  assert.deepEqual(got, {
    rangedOpen: 64 * MiB,
    answer: { ranged: true, size: 80 * MiB },
    head: [MiB, hex(pieces[0])],
    held: [3 * MiB, hex(pieces[40 * MiB])],
    past: [0, 0],
    forgotten: { ranged: true, size: 80 * MiB },
    forgot: { ok: true },
    refused: 'The file changed on disk since it was read',
  });

  // A reload leaves the page before it: its tokens go with it.
  await app.execute(() => {
    window.__beforeReload = true;
    setTimeout(() => location.reload(), 0);
  });
  await acrossPages(app, () => !window.__beforeReload && typeof window.__VELCOR_IPC__ === 'object', undefined, 120000, 'the reloaded page');
  const after = await app.executeAsync(
    (p) =>
      window.__VELCOR_IPC__
        .invoke('read_range', { path: p, readToken: 'window-ranged', offset: 0, length: 8 })
        .then((v) => `resolved ${v.length}`, (e) => e),
    large,
  );
  assert.equal(after, 'The file changed on disk since it was read');
});

test('a held answer the page gives up on is let go natively at once: its slices are no longer served', async () => {
  const got = await app.executeAsync(async (p) => {
    const fetchOf = window.fetch;
    const told = [];
    window.fetch = (url, init) => {
      const m = /\/__bytes\/(\d+)\/(done|drop)$/.exec(String(url));
      if (m) told.push(`${m[2]} ${m[1]}`);
      return fetchOf(url, init);
    };
    try {
      const refused = await window.__VELCOR_IPC__
        .invoke('read_file', { path: p }, { admit: () => Promise.reject('no room') })
        .then(() => 'resolved', (e) => e);
      // Told before the call is rejected.
      if (told.length === 0) return { refused, told };
      const id = told[0].split(' ')[1];
      const status = async (what) => (await fetchOf(`app://localhost/__bytes/${id}/${what}`, { cache: 'no-store' })).status;
      return { refused, told, slice: await status('0'), keep: await status('keep') };
    } finally {
      window.fetch = fetchOf;
    }
  }, fileOf('big'));
  assert.equal(got.refused, 'no room');
  assert.equal(got.told.length, 1);
  assert.match(got.told[0], /^drop \d+$/);
  assert.deepEqual({ slice: got.slice, keep: got.keep }, { slice: 404, keep: 404 });
});

// Last: it reloads the page.
test('held answers go with their page: after a reload none of them is served on either road', async () => {
  const held = await app.executeAsync(async (p) => {
    const r = await fetch('app://localhost/__ipc/read_file', { method: 'POST', body: JSON.stringify({ path: p }), cache: 'no-store' });
    return r.json();
  }, fileOf('big'));
  const status = (url) => app.executeAsync((u) => fetch(u, { cache: 'no-store' }).then((r) => r.status, () => 'failed'), url);
  assert.equal(await status(`app://localhost/__bytes/${held.id}/keep`), 200);
  await app.execute(() => {
    window.__readFileOldPage = true;
    setTimeout(() => location.reload(), 0);
  });
  await app.waitFor(() => window.__readFileOldPage === undefined && typeof window.__VELCOR_IPC__ === 'object', 60000);
  assert.deepEqual(
    [await status(`app://localhost/__bytes/${held.id}/0`), await status(`app://localhost/__bytes/${held.id}/keep`), await status(`${held.url}0`)],
    [404, 404, 404],
  );
});
