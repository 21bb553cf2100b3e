/**
 * The drawing code against the real PDF library in Chromium, as
 * tests/window/library.test.mjs checks it in the window's engine: each
 * private member it reads is there in the shape it reads, the library's OPS
 * holds every operation it weighs, and a heavy page lets go of what it drew.
 * Opens browser/ocr.html, which carries the library.
 */
import { type Page } from 'playwright-core';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { LibraryFacts, libraryFacts } from '../src/pdf/libraryFacts';
import { connectBrowser, stopBrowser } from './support';

declare global {
  var velcorLibraryTest: { libraryFacts: typeof libraryFacts };
}

/** A technical drawing below a line of text, well within the drawing limits. */
const LINES = 300_000;

let page: Page;
let facts: LibraryFacts;

beforeAll(async () => {
  const { browser, baseUrl } = await connectBrowser();
  page = await browser.newPage();
  await page.goto(`${baseUrl}/browser/ocr.html`);
  await page.waitForFunction(() => typeof window.velcorLibraryTest === 'object');
  facts = await page.evaluate(async (lines) => {
    // Written in the page: `lines` short stroked lines, each its own path.
    const parts = ['BT /F1 16 Tf 72 720 Td (PURCHASE ORDER PO-58120) Tj ET', '0.2 w'];
    for (let i = 0; i < lines; i++) {
      const x = 36 + (i % 540);
      const y = 36 + ((i * 7) % 300);
      parts.push(`${x} ${y} m ${x + 3} ${y + 2} l S`);
    }
    const content = parts.join('\n');
    const objects = [
      '<< /Type /Catalog /Pages 2 0 R >>',
      '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
      '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>',
      `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
      '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    ];
    let out = '%PDF-1.4\n';
    const offsets = objects.map((object, i) => {
      const at = out.length;
      out += `${i + 1} 0 obj\n${object}\nendobj\n`;
      return at;
    });
    const xref = out.length;
    out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
    for (const at of offsets) out += `${String(at).padStart(10, '0')} 00000 n \n`;
    out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
    return window.velcorLibraryTest.libraryFacts(new TextEncoder().encode(out));
  }, LINES);
}, 180_000);

afterAll(async () => {
  await page?.close();
  await stopBrowser();
});

it('finds each private member of the library the drawing code reads, in the shape it reads', () => {
  expect(facts.problems).toEqual({});
  expect(facts.broken).toEqual([]);
});

it("finds every operation the weigher reads in the library's OPS", () => {
  expect(facts.operationsMissing).toEqual([]);
});

it('lets go of the operations a heavy page has drawn, and of their list', () => {
  expect(facts.pictureDrawn).toBe(true);
  expect(facts.release!.received).toBeGreaterThan(LINES);
  expect(facts.release).toEqual({ received: facts.release!.received, released: facts.release!.received - 1, listDropped: true });
});
