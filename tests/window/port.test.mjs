// The loopback port the page takes large answers' slices from, as another
// local program sees it. With `http_proxy` set (to a proxy that keeps a list
// of what it is sent, answers every request with an error and passes tunnels
// on, as the driver's own connection to the app goes through it), the page
// reaches the port directly and the proxy never hears of the port or its
// secret. With the port's connections taken by
// another process, a 20 MB order dropped into the watched folder is named on
// the app scheme; once that process is gone, the port serves again and the
// next 20 MB order is named too.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { appBinary, openApp, sleep, windowMemoryMb } from './harness.mjs';
import { pageHelpers } from './page.mjs';
import { bigOrderPdf, cardProposes, nameOf, startWatch, stopWatch } from './true-names.mjs';

let app;
let dir;
let proxy;
const proxied = []; // every request the proxy was sent
/** What the proxy heard of the port at `url` (its port or its secret). */
const proxiedOf = (url) => {
  const { port, pathname } = new URL(url);
  const secret = pathname.split('/')[1];
  return proxied.filter((p) => p.includes(`:${port}`) || p.includes(secret));
};
const { until, recordToasts, toasts, clickButton } = pageHelpers(() => app, { timeoutMs: 120000 });

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-port-'));
  fs.writeFileSync(path.join(dir, 'probe.bin'), Buffer.alloc(3_000_000, 7));
  proxy = http.createServer((req, res) => {
    proxied.push(`${req.method} ${req.url}`);
    res.writeHead(502).end('Bad Gateway');
  });
  proxy.on('connect', (req, socket, head) => {
    proxied.push(`CONNECT ${req.url}`);
    const [host, port] = req.url.split(':');
    const upstream = net.connect(Number(port), host, () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
  // Only the app sees the proxy: the driver's own connection to it would go there too.
  const wrapped = path.join(dir, 'bin', path.basename(appBinary));
  fs.mkdirSync(path.dirname(wrapped));
  fs.writeFileSync(
    wrapped,
    `#!/bin/sh\nexport http_proxy=http://127.0.0.1:${proxy.address().port} no_proxy=example.invalid\nexec '${appBinary}' "$@"\n`,
    { mode: 0o755 },
  );
  app = await openApp({ binary: wrapped });
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
});

after(async () => {
  await app?.close();
  proxy?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

/** A held answer made for this test (a 3 MB read), its address on the port, and its first slice as the page takes it. */
const heldProbe = () =>
  app.executeAsync(async (p) => {
    const r = await fetch('app://localhost/__ipc/read_file', { method: 'POST', body: JSON.stringify({ path: p }), cache: 'no-store' });
    const held = await r.json();
    return { id: held.id, url: held.url };
  }, path.join(dir, 'probe.bin'));

const letGo = (id) => app.executeAsync((i) => fetch(`app://localhost/__bytes/${i}/drop`, { cache: 'no-store' }).then((r) => r.status), id);

/** Asks the port for `url` from this process: the status and length of the answer, or how the connection ended. */
const askPort = (url) =>
  new Promise((resolve) => {
    const req = http.get(url, { agent: false }, (res) => {
      let length = 0;
      res.on('data', (d) => (length += d.length));
      res.on('end', () => resolve({ status: res.statusCode, length }));
      res.on('error', (e) => resolve({ error: e.code ?? e.message }));
    });
    req.on('error', (e) => resolve({ error: e.code ?? e.message }));
    req.setTimeout(60000, () => req.destroy(new Error('no answer in 60 s')));
  });

/** Connections to `port` on this machine that are established now (from /proc/net/tcp). */
const establishedTo = (port) =>
  fs
    .readFileSync('/proc/net/tcp', 'utf8')
    .split('\n')
    .slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f.length > 3 && f[3] === '01' && Number.parseInt(f[2].split(':')[1], 16) === port).length;

/** Writes `bytes` beside the watched folder and moves them in, whole. */
function drop(watched, name, bytes) {
  const staged = path.join(dir, `.${name}`);
  fs.writeFileSync(staged, bytes);
  fs.renameSync(staged, path.join(watched, name));
}

/** The slices of held answers the page asked for so far, by road. */
const slicesAsked = async () => {
  const loads = await app.executeAsync(() => fetch('app://localhost/__automation/loads').then((r) => r.json()));
  return {
    port: loads.filter((u) => /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f-]{36}\/__bytes\/\d+\/\d+$/.test(u)).length,
    scheme: loads.filter((u) => /^app:\/\/localhost\/__bytes\/\d+\/\d+$/.test(u)).length,
  };
};

test('with http_proxy set, the page reaches the loopback port directly and the proxy sees nothing', async () => {
  const { id, url } = await heldProbe();
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f-]{36}\/__bytes\/\d+\/$/);
  const got = await app.executeAsync(async (u) => {
    const r = await fetch(u + '0', { cache: 'no-store' });
    return { status: r.status, length: (await r.arrayBuffer()).byteLength };
  }, url);
  assert.deepEqual(got, { status: 200, length: 2 * 1024 * 1024 });
  assert.equal(await letGo(id), 200);
  assert.deepEqual(proxiedOf(url), [], JSON.stringify(proxied));
});

test('the port\'s connections taken by another process, then given back: a 20 MB order dropped in during and after is named', async () => {
  const watched = path.join(dir, 'watched');
  fs.mkdirSync(watched);
  await startWatch(app, watched);
  const { id, url } = await heldProbe();
  const port = Number(new URL(url).port);
  // The page's own connection from the test before is let go first (the port
  // closes an idle one): the page then has to come in anew while it is taken.
  const idle = Date.now() + 60000;
  while (establishedTo(port) > 0) {
    assert.ok(Date.now() < idle, 'a connection to the port stays open');
    await sleep(200);
  }
  // Another process holds as many connections as it can, each with half a
  // request, and opens a new one whenever the port closes one.
  const taker = spawn(
    process.execPath,
    [
      '-e',
      `const net = require('node:net');
       const open = () => {
         const s = net.connect(${port}, '127.0.0.1', () => s.write('GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n'));
         s.on('error', () => {});
         s.on('data', () => {});
         s.on('close', () => setImmediate(open));
       };
       for (let i = 0; i < 200; i++) open();`,
    ],
    { stdio: 'ignore' },
  );
  const orders = [
    ['PO-8801', 'PORT TAKEN LTD'],
    ['PO-8802', 'PORT FREE LTD'],
  ];
  try {
    // Taken: the port closes a new connection without an answer.
    const taken = Date.now() + 60000;
    let refused;
    while (!(refused = await askPort(url + '0')).error) {
      assert.ok(Date.now() < taken, `the port still answers: ${JSON.stringify(refused)}`);
      await sleep(200);
    }
    const before = await slicesAsked();
    let dropped = Date.now();
    drop(watched, 'order-8801.pdf', bigOrderPdf(...orders[0], 20_000_000));
    await cardProposes(until, 'order-8801.pdf', nameOf(...orders[0]));
    const during = await slicesAsked();
    console.log(
      `while the port was taken (${JSON.stringify(refused)}, then ${JSON.stringify(await askPort(url + '0'))}): ` +
        `order-8801.pdf named ${Date.now() - dropped} ms after it was dropped in, ` +
        `its slices ${during.port - before.port} asked on the port, ${during.scheme - before.scheme} on the app scheme; ` +
        `window processes at ${windowMemoryMb(app)} MB`,
    );
    assert.ok(during.scheme > before.scheme, 'the port turned the page away and the app scheme took the order');

    process.kill(taker.pid, 'SIGKILL');
    // Given back: the port answers again.
    const free = Date.now() + 60000;
    let served;
    while ((served = await askPort(url + '0')).status !== 200) {
      assert.ok(Date.now() < free, `the port does not answer again: ${JSON.stringify(served)}`);
      await sleep(200);
    }
    assert.equal(served.length, 2 * 1024 * 1024);
    dropped = Date.now();
    drop(watched, 'order-8802.pdf', bigOrderPdf(...orders[1], 20_000_000));
    await cardProposes(until, 'order-8802.pdf', nameOf(...orders[1]));
    const afterwards = await slicesAsked();
    console.log(
      `once given back: order-8802.pdf named ${Date.now() - dropped} ms after it was dropped in, its slices ${afterwards.port - during.port} asked on the port, ${afterwards.scheme - during.scheme} on the app scheme`,
    );
    assert.deepEqual((await toasts()).filter((t) => t.includes('❌') || t.includes('⚠')), []);
    assert.deepEqual(proxiedOf(url), [], JSON.stringify(proxied));
  } finally {
    try {
      process.kill(taker.pid, 'SIGKILL');
    } catch {}
    await letGo(id);
    await stopWatch(app);
  }
});
