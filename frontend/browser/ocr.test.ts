/**
 * The recognition canvas in Chromium: the real PDF library renders a made
 * page into `ocrPageTopHalf`'s canvas and the embedded engine recognises it.
 * Opens browser/ocr.html rather than the view tests' page, which does not
 * carry the text service.
 */
import { type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type * as OcrService from '../src/ocr/ocrService';
import type { openPdfDocument } from '../src/pdf';
import { LETTER, makePdf } from './pdfmaker';
import { connectBrowser, stopBrowser } from './support';

declare global {
  var velcorOcrTest: { openPdfDocument: typeof openPdfDocument; ocrService: typeof OcrService };
}

let baseUrl = '';
// One page for all cases: only the first recognition starts the engine.
let page: Page;
const requests: string[] = [];

beforeAll(async () => {
  const started = await connectBrowser();
  baseUrl = started.baseUrl;
  page = await started.browser.newPage();
  page.on('request', (request) => requests.push(request.url()));
  await page.goto(`${baseUrl}/browser/ocr.html`);
  await page.waitForFunction(() => typeof window.velcorOcrTest === 'object');
});

afterAll(async () => {
  await page?.close();
  await stopBrowser();
});

describe('ocrPageTopHalf in Chromium', () => {
  it.each([
    ['US Letter', LETTER, [1683, 1089]],
    ['A4', { width: 595.276, height: 841.89 }, [1638, 1158]],
  ] as const)('recognises a %s page from a detached canvas of its top half', async (_name, size, expected) => {
    const bytes = Array.from(makePdf([{ ...size, text: 'PURCHASE ORDER 4711' }]));
    const outcome = await page.evaluate(async (data) => {
      const { openPdfDocument, ocrService } = window.velcorOcrTest;
      const pdf = await openPdfDocument(new Uint8Array(data));
      const pdfPage = await pdf.getPage(1);
      const canvases: [number, number, boolean][] = [];
      // The real page, with the canvas of each render recorded.
      const recorded = {
        getViewport: (p: { scale: number }) => pdfPage.getViewport(p),
        getTextContent: () => pdfPage.getTextContent(),
        render: (p: Parameters<typeof pdfPage.render>[0]) => {
          const canvas = p.canvasContext!.canvas as HTMLCanvasElement;
          canvases.push([canvas.width, canvas.height, canvas.isConnected]);
          return pdfPage.render(p);
        },
      };
      const text = await ocrService.ocrPageTopHalf(recorded);
      return { canvases, text };
    }, bytes);
    expect(outcome.canvases).toEqual([[expected[0], expected[1], false]]);
    expect(outcome.text).toContain('PURCHASE ORDER 4711');
  });

  it("loaded the engine's three files from the page's own server only", () => {
    const own = (url: string) => url.startsWith(baseUrl + '/') || /^(blob|data):/.test(url);
    expect(requests.filter((url) => !own(url))).toEqual([]);
    expect(requests.filter((url) => url.includes('/assets/ocr/')).map((url) => new URL(url).pathname).sort()).toEqual([
      '/assets/ocr/eng.traineddata.gz',
      '/assets/ocr/tesseract-core-simd-lstm.wasm.js',
      '/assets/ocr/worker.min.js',
    ]);
  });
});
