// The real window under a driver: title, a command round trip through the page's
// transport, a screenshot, nothing fetched outside the app; and no automation for
// a program started any other way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import { openApp, launchPlain, freePort, w3c, stopPids, sleep, MAIN_WINDOW_TITLE } from './harness.mjs';
import { spawn } from 'node:child_process';

test('a driven window answers commands and loads nothing from outside', async () => {
  const app = await openApp();
  try {
    assert.equal(await app.title(), 'VelcorPDF');
    assert.equal(await app.windowTitle(), MAIN_WINDOW_TITLE);

    const info = await app.executeAsync(() => window.__VELCOR_IPC__.invoke('get_machine_info'));
    assert.equal(info.hostname, os.hostname());
    assert.ok(Array.isArray(info.ips));
    // A rejection comes back as the native text.
    await assert.rejects(app.executeAsync(() => window.__VELCOR_IPC__.invoke('no_such_command')), /no_such_command/);

    const shot = await app.screenshot('window-shots/smoke.png');
    const png = fs.readFileSync(shot);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.ok(png.readUInt32BE(16) > 100 && png.readUInt32BE(20) > 100, 'a real picture');

    const loads = await app.requests();
    assert.ok(loads.some((u) => u.startsWith('app://localhost/')), 'the page itself is recorded');
    assert.deepEqual(await app.foreignRequests(), []);
  } finally {
    await app.close();
  }
  assert.equal(app.pid && fs.existsSync(`/proc/${app.pid}`) ? 'running' : 'gone', 'gone');
});

// The driver's own launch is the only way in: the same argument and inspector
// address given by hand, with a driver attaching afterwards, get no session.
test('a program not launched by the driver accepts no automation', async () => {
  for (const args of [[], ['--automation']]) {
    const inspector = await freePort();
    const app = await launchPlain({ env: { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` }, args });
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1', `--target=127.0.0.1:${inspector}`], {
      env: app.env,
      stdio: 'ignore',
    });
    try {
      await sleep(300);
      let session = null;
      try {
        session = await w3c(`http://127.0.0.1:${port}`, 'POST', '/session', { capabilities: { alwaysMatch: {} } }, 8000);
      } catch {}
      assert.equal(session, null, `args ${JSON.stringify(args)}: a session was granted`);
      assert.equal(app.child.exitCode, null, 'the window is still open');
    } finally {
      await stopPids([driver.pid]);
      await app.close();
    }
  }
});
