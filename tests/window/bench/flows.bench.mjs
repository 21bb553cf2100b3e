// Benchmark, one run: Extract All on 100 text PDFs in the real window (total,
// from the click to the summary toast), then the steps of one extraction
// timed one by one on the same files (read, open, text, filter, rules, cache
// read and write). Not a ctest entry.
//
//   node tests/window/bench/flows.bench.mjs      (after `make native`; needs Xvfb and WebKitWebDriver)
//
// Prints the figures and writes them to build/flows-bench.json.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, openApp, sleep } from '../harness.mjs';
import { LETTER, letterOrderLines, textPdf } from '../ocr-fixtures.mjs';

const COUNT = 100;
const CUSTOMERS = ['ACME TRADERS LTD', 'NORTH AGENCIES LTD', 'DELTA SUPPLIES LTD', 'OMEGA LOGISTICS LTD', 'SIGMA FOODS LTD'];

function orderPdf(order, customer) {
  return textPdf(LETTER, letterOrderLines(order, customer));
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velcor-flows-bench-'));
let app;
try {
  const paths = [];
  for (let i = 0; i < COUNT; i++) {
    const file = path.join(dir, `order-${String(i).padStart(3, '0')}.pdf`);
    fs.writeFileSync(file, orderPdf(`PO-${48000 + i * 7}`, CUSTOMERS[i % CUSTOMERS.length]));
    paths.push(file);
  }
  delete process.env.GROQ_API_KEY;
  app = await openApp();
  await app.waitFor(() => typeof window.__velcorFlows === 'object', 20000);
  await app.waitFor(() => [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Continue with Local')), 20000);
  await app.execute(() => [...document.querySelectorAll('button')].find((b) => b.textContent.includes('Continue with Local')).click());
  const loadStart = Date.now();
  for (let i = 0; i < COUNT; i += 10) await app.executeAsync((p) => window.__velcorFlows.load(p), paths.slice(i, i + 10));
  const loadMs = Date.now() - loadStart;
  await app.waitFor(() => document.querySelectorAll('.card').length === 100 && !!document.querySelector('.card canvas'), 60000);

  const started = Date.now();
  await app.execute(() => {
    window.__summary = null;
    new MutationObserver(() => {
      const t = document.querySelector('.toast')?.textContent ?? '';
      if (t.includes('Extracted')) window.__summary = t;
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
    [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '🔍 Extract All').click();
  });
  let summary = null;
  while (!summary) {
    await sleep(50);
    summary = await app.execute(() => window.__summary);
    if (Date.now() - started > 300000) throw new Error('Extract All did not end');
  }
  const totalMs = Date.now() - started;

  console.log(`loaded ${COUNT} in ${loadMs} ms; Extract All ${totalMs} ms (${summary})`);
  const steps = [];
  for (let i = 0; i < COUNT; i += 10) steps.push(...(await app.executeAsync((p) => window.__velcorFlows.split(p), paths.slice(i, i + 10))));
  const sum = {};
  for (const s of steps) for (const [k, v] of Object.entries(s)) sum[k] = (sum[k] ?? 0) + v;
  const perFile = Object.fromEntries(Object.entries(sum).map(([k, v]) => [k, +(v / steps.length).toFixed(2)]));
  const stepTotal = Object.values(sum).reduce((a, b) => a + b, 0);
  const result = {
    files: COUNT,
    loadMs,
    summary,
    extractAllMs: totalMs,
    perFileMs: +(totalMs / COUNT).toFixed(1),
    stepsPerFileMs: perFile,
    stepShares: Object.fromEntries(Object.entries(sum).map(([k, v]) => [k, +((100 * v) / stepTotal).toFixed(1)])),
  };
  console.log(JSON.stringify(result, null, 2));
  fs.mkdirSync(buildDir, { recursive: true });
  fs.writeFileSync(path.join(buildDir, 'flows-bench.json'), JSON.stringify(result, null, 2) + '\n');
} finally {
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
