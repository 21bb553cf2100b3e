// The real window under a driver: title, a command round trip through the page's
// transport, GTK's dialogs, a screenshot, nothing fetched outside the app; and no
// automation for a program started any other way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp, launchPlain, freePort, w3c, stopPids, sleep, isAlive, MAIN_WINDOW_TITLE } from './harness.mjs';
import { spawn } from 'node:child_process';

test('a driven window answers commands, its dialogs are driven, nothing loads from outside', async () => {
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

    // Elements: the page is the test's own here, so the element calls are checked on it.
    await app.execute(() => {
      const root = document.body.appendChild(document.createElement('div'));
      root.id = 'smoke-elements';
      // Above the app's own layers (splash, start-up overlay).
      root.style.cssText = 'position:fixed;top:0;left:0;z-index:2147483647;background:#fff;padding:8px';
      root.innerHTML = '<button id="smoke-button">Press</button><input id="smoke-input"><p id="smoke-out"></p>';
      root.querySelector('#smoke-button').onclick = () => {
        root.querySelector('#smoke-out').textContent = 'pressed ' + root.querySelector('#smoke-input').value;
      };
    });
    assert.equal(typeof (await app.find('#smoke-button')), 'string');
    await app.type('#smoke-input', 'käse 1');
    await app.click('#smoke-button');
    await app.waitFor(() => document.querySelector('#smoke-out').textContent !== '');
    assert.equal(await app.text('#smoke-out'), 'pressed käse 1');
    await assert.rejects(app.find('#no-such-element'), /no such element/);
    await app.execute(() => document.querySelector('#smoke-elements').remove());

    // GTK's own dialogs, as the commands open them, answered through the harness.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-smoke-'));
    try {
      fs.mkdirSync(path.join(dir, 'two'));
      fs.mkdirSync(path.join(dir, 'folder'));
      for (const name of ['one.pdf', 'two/a.pdf', 'two/b.pdf']) fs.writeFileSync(path.join(dir, name), '%PDF-1.4\n');
      const start = (command, args) =>
        app.execute(
          (c, a) => {
            window.__smoke = undefined;
            window.__VELCOR_IPC__.invoke(c, a).then(
              (value) => (window.__smoke = { value }),
              (e) => (window.__smoke = { error: String(e) }),
            );
          },
          command,
          args,
        );
      const answer = () => app.waitFor(() => window.__smoke, 60000);
      const cases = [
        ['pick_files', (a) => a.pickFilesInChooser([path.join(dir, 'one.pdf')]), [path.join(dir, 'one.pdf')]],
        ['pick_files', (a) => a.pickFilesInChooser([path.join(dir, 'two/a.pdf'), path.join(dir, 'two/b.pdf')]),
          [path.join(dir, 'two/a.pdf'), path.join(dir, 'two/b.pdf')]],
        ['pick_files', (a) => a.cancelChooser(), []],
        ['pick_folder', (a) => a.pickFolderInChooser(path.join(dir, 'folder')), path.join(dir, 'folder')],
      ];
      for (const [command, act, expected] of cases) {
        await start(command);
        await act(app);
        assert.deepEqual(await answer(), { value: expected }, command);
      }
      await start('plugin:dialog|message', { message: 'Smoke message' });
      assert.equal(await app.closeNativeMessageBox(), 'VelcorPDF');
      assert.deepEqual(await answer(), { value: true });
      assert.deepEqual(await app.dialogWindows(), []);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }

    const loads = await app.requests();
    assert.ok(loads.some((u) => u.startsWith('app://localhost/')), 'the page itself is recorded');
    assert.deepEqual(await app.foreignRequests(), []);
  } finally {
    await app.close();
  }
  assert.equal(app.pid && isAlive(app.pid) ? 'running' : 'gone', 'gone');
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
      // The driver answers before it is asked for a session.
      const until = Date.now() + 30000;
      for (;;) {
        try {
          await w3c(`http://127.0.0.1:${port}`, 'GET', '/status', undefined, 2000);
          break;
        } catch (e) {
          if (Date.now() > until) throw e;
          await sleep(100);
        }
      }
      let session = null;
      try {
        session = await w3c(`http://127.0.0.1:${port}`, 'POST', '/session', { capabilities: { alwaysMatch: {} } }, 6000);
      } catch {}
      assert.equal(session, null, `args ${JSON.stringify(args)}: a session was granted`);
      assert.equal(app.child.exitCode, null, 'the window is still open');
    } finally {
      await stopPids([driver.pid]);
      await app.close();
    }
  }
});
