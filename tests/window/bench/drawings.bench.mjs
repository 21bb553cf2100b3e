// Twenty technical drawings (orders with 1.2 M lines below them) listed
// together and extracted in the real window: each is named, none keeps a
// document open once it is done, and the page goes on answering. The web
// process's peak and the page's longest answer are logged.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { orderWithDrawing, pathLines } from '../flood-fixtures.mjs';
import { descendants, openApp, sleep } from '../harness.mjs';
import { writeFolder } from '../ocr-fixtures.mjs';
import { pageHelpers } from '../page.mjs';

let app;
let dir;

const { until, recordToasts, toasts, waitForToast, clickButton } = pageHelpers(() => app, { timeoutMs: 60000 });

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-drawings-'));
  delete process.env.GROQ_API_KEY; // the AI request fails at once, as without a key
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 120000);
  await clickButton('Continue with Local →');
  await recordToasts();
});

after(async () => {
  await app?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const cards = () =>
  app.execute(() =>
    [...document.querySelectorAll('.card')].map((card) => ({
      name: card.querySelector('.orig-name')?.textContent?.trim(),
      suggested: card.querySelector('.fname-input')?.value,
    })),
  );

/** Resident memory of the app's web process (WebKit's helper that runs the page), in MB. */
function webProcessMb() {
  for (const pid of descendants(app.pid)) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) / 1024;
    } catch {}
  }
  return 0;
}

/**
 * Samples, until `stop()`, the web process's memory and how long the page
 * takes to answer a script; yields the peak and the longest answer.
 */
function watchPage() {
  let running = true;
  const figures = { peakMb: 0, longestAnswerMs: 0 };
  const memory = (async () => {
    while (running) {
      figures.peakMb = Math.max(figures.peakMb, webProcessMb());
      await sleep(200);
    }
  })();
  const answers = (async () => {
    while (running) {
      const began = Date.now();
      // A script the page did not answer in the driver's time counts as that long.
      await app.execute(() => 1).catch((error) => {
        figures.unanswered = (figures.unanswered ?? 0) + 1;
        figures.lastError = String(error?.message ?? JSON.stringify(error));
      });
      figures.longestAnswerMs = Math.max(figures.longestAnswerMs, Date.now() - began);
      await sleep(250);
    }
  })();
  return {
    async stop() {
      running = false;
      await Promise.all([memory, answers]);
      return figures;
    },
  };
}

// Some 14 minutes on two busy cores: a benchmark, not a window test.
test('twenty drawings of 1.2 M lines listed together and extracted: all named, none left open, the page answering', async () => {
  const drawing = pathLines(1_200_000);
  const count = 20;
  const files = writeFolder(
    path.join(dir, 'twenty'),
    Object.fromEntries(
      Array.from({ length: count }, (_, i) => [`drawing-${i + 1}.pdf`, orderWithDrawing(`PO-${70001 + i}`, 'ACME TRADING LTD', drawing)]),
    ),
  );
  const watch = watchPage();
  const began = Date.now();
  let loaded = 0;
  let figures;
  try {
    await app.execute((p) => {
      window.__loadDone = false;
      window.__velcorFlows.load(p).finally(() => (window.__loadDone = true));
    }, files);
    // Some tens of seconds a file on two loaded cores: each drawing runs to its limit.
    await until(() => window.__loadDone, undefined, 1_500_000, 'the end of the load');
    loaded = Date.now();
    await clickButton('🔍 Extract All');
    await waitForToast(`✅ Extracted ${count} file(s)`, 600_000);
  } finally {
    figures = await watch.stop();
    const seconds = (at) => (at ? ((at - began) / 1000).toFixed(0) : '-');
    console.log(
      `${count} heavy drawings: loaded at ${seconds(loaded)} s, extracted at ${seconds(Date.now())} s; ` +
        `web process peak ${figures.peakMb.toFixed(0)} MB, longest answer ${figures.longestAnswerMs} ms, ` +
        `unanswered ${figures.unanswered ?? 0} (${figures.lastError ?? 'none'})`,
    );
  }
  const shown = await cards();
  console.log(`names: ${shown.map((c) => c.suggested).join(', ')}`);
  assert.deepEqual(
    shown.map((c) => c.suggested),
    Array.from({ length: count }, (_, i) => `PO-${70001 + i}_ACME-TRADING-LTD.pdf`),
  );
  assert.deepEqual((await toasts()).filter((t) => t.includes('❌')), []);
  // Nothing of them stays open once they are done: each is opened afresh at its next use.
  await until(() => window.__velcorFlows.documents().open === 0, undefined, 60_000, 'no document left open');
  // Its longest answer and the peak are in the log line above.
  assert.equal(figures.unanswered ?? 0, 0, 'the page answered every script');
});
