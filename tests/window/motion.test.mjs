// The page's endless animations in the real window. With the desktop's
// animations off (GTK's setting, the window tests' default) the page sees
// reduced motion and none of them runs but the spinner of a running
// extraction; with them on the background breathes. Every one, the spinner
// too, pauses while the window has lost the focus or is hidden.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { focusMainWindow, openApp, xdotool } from './harness.mjs';

const LIMIT = 60000;

// In the page: every endless animation as "name on target: state". The watch dot
// and the card spinner show only while a watch or an extraction runs, and the
// splash only at start: small stand-ins carry their classes.
function endlessAnimations() {
  if (!document.getElementById('motion-stand-ins')) {
    const box = document.createElement('div');
    box.id = 'motion-stand-ins';
    box.innerHTML =
      '<span class="watch-dot active"></span><div class="ov-spinner"></div>' +
      '<div class="splash" style="position: absolute; inset: auto; width: 4px; height: 4px"></div>';
    document.body.append(box);
  }
  const where = (el) => (el === document.documentElement ? 'html' : el.className);
  return document
    .getAnimations()
    .filter((a) => a.effect.getTiming().iterations === Infinity)
    .map((a) => `${a.animationName} on ${where(a.effect.target)}: ${a.playState}`)
    .sort();
}

async function openOnOverlay(options) {
  const app = await openApp(options);
  await app.waitFor(
    () => [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Continue with Local')),
    LIMIT,
  );
  return app;
}

// Polls until the page's endless animations are `expected`; fails with the last list seen.
async function untilAnimations(app, expected) {
  const limit = Date.now() + LIMIT;
  let seen;
  for (;;) {
    seen = await app.execute(endlessAnimations);
    if (JSON.stringify(seen) === JSON.stringify(expected)) return;
    if (Date.now() > limit) assert.deepEqual(seen, expected);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('GTK animations off', () => {
  let app;
  // A config folder of the test's own (as read_file's) keeps them off as well.
  const config = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-motion-'));
  before(async () => {
    app = await openOnOverlay({ env: { XDG_CONFIG_HOME: config } });
  });
  after(async () => {
    await app?.close();
    fs.rmSync(config, { recursive: true, force: true });
  });

  test('the page sees reduced motion and only the spinner of a running extraction turns, while the window is looked at', async () => {
    assert.equal(await app.execute(() => matchMedia('(prefers-reduced-motion: reduce)').matches), true);
    await focusMainWindow(app);
    await untilAnimations(app, ['spin on ov-spinner: running']);
    await focusMainWindow(app, true);
    await untilAnimations(app, ['spin on ov-spinner: paused']);
    await focusMainWindow(app);
    await untilAnimations(app, ['spin on ov-spinner: running']);
  });
});

describe('GTK animations on', () => {
  let app;
  const running = [
    'breathe on html: running',
    'neon-shift on splash: running',
    'pulse-dot on watch-dot active: running',
    'spin on ov-spinner: running',
  ];
  const paused = [
    'breathe on html: paused',
    'neon-shift on splash: paused',
    'pulse-dot on watch-dot active: paused',
    'spin on ov-spinner: paused',
  ];
  before(async () => {
    app = await openOnOverlay({ animations: true });
    await focusMainWindow(app);
  });
  after(() => app?.close());

  test('the background breathes and the other endless animations run', async () => {
    assert.equal(await app.execute(() => matchMedia('(prefers-reduced-motion: reduce)').matches), false);
    await untilAnimations(app, running);
  });

  test('they pause while the window has lost the focus and run again when it comes back', async () => {
    await focusMainWindow(app, true);
    await untilAnimations(app, paused);
    await focusMainWindow(app);
    await untilAnimations(app, running);
  });

  test('they pause while the window is hidden and run again when it shows', async () => {
    await xdotool(app.env, 'windowunmap', '--sync', app.mainWindow);
    await untilAnimations(app, paused);
    await xdotool(app.env, 'windowmap', '--sync', app.mainWindow);
    await focusMainWindow(app);
    await untilAnimations(app, running);
  });
});
