/**
 * Text of the top half of page 1 of an opened PDF: from the document's own
 * text layer when it holds enough, otherwise recognised by the OCR engine
 * from the rendered half page. The engine's files come from the embedded
 * assets only (see ocrAssets.ts).
 */
import { createWorker, OEM } from 'tesseract.js';
import { CANVAS_2D_OPTIONS, releaseCanvas } from '../pdf/canvas';
import { drawingPassedLimits, noteDrawingPastLimits } from '../pdf/documentsPastLimits';
import { RenderBudgetError } from '../pdf/drawingLimits';
import type { SharedObjects } from '../pdf/operationWeights';
import { renderWithinBudget } from '../pdf/renderBudget';
import { readTextItems } from '../pdf/textBudget';
import { OCR_ASSET_FILES, OCR_ASSET_FOLDER } from './ocrAssets';

export const MIN_TEXT_LENGTH = 120;
export const MIN_PAGE_TEXT_LENGTH = 40;
/** 2.75 pixels per point: 198 pixels per inch. */
export const OCR_SCALE = 2.75;
/**
 * The recognition canvas of a page larger than any paper is scaled down to
 * these bounds. An A0 page at OCR_SCALE needs 6556 × 4635 pixels for its top
 * half (9269 × 3278 in landscape), so A0 and every smaller page keep
 * OCR_SCALE exactly.
 */
export const OCR_MAX_CANVAS_SIDE = 10_000;
export const OCR_MAX_CANVAS_PIXELS = 32_000_000;
export const FORCE_OCR: boolean = false;
export const OCR_DEBUG: boolean = true;
export const PAGE_LIMIT = 1;
/**
 * The engine reports most start-up faults itself; a core whose code loads
 * but never finishes instantiating reports nothing, so creation gives up
 * after this long (a healthy start takes about a second).
 */
export const OCR_WORKER_START_LIMIT_MS = 60_000;

/** What this module reads of a page (pdf.js's page proxy has all of it). */
export interface OcrViewport {
  width: number;
  height: number;
}
export interface OcrPage {
  getViewport(params: { scale: number }): OcrViewport;
  getTextContent(): Promise<{ items: readonly unknown[] }>;
  streamTextContent?(): ReadableStream<{ items: readonly unknown[] }>;
  /** The document's fonts, which the drawing limits weigh glyphs with. */
  commonObjs?: SharedObjects;
  /** The page's own objects, which the drawing limits weigh shadings with. */
  objs?: SharedObjects;
  render(params: {
    canvas: HTMLCanvasElement | null;
    canvasContext?: CanvasRenderingContext2D;
    viewport: OcrViewport;
    operationsFilter?: (index: number) => boolean;
  }): { promise: Promise<unknown>; cancel?(): void };
  /** Lets go of what the library keeps for drawing the page again. */
  cleanup?(): unknown;
}
export interface OcrDocument {
  numPages?: number;
  getPage(pageNumber: number): Promise<OcrPage>;
}

export interface OcrWorker {
  recognize(image: Uint8Array): Promise<{ data?: { text?: string | null } | null }>;
}

export interface OcrWorkerLocations {
  workerPath: string;
  corePath: string;
  langPath: string;
}

export const OCR_WORKER_LOCATIONS: OcrWorkerLocations = Object.freeze({
  workerPath: OCR_ASSET_FOLDER + OCR_ASSET_FILES.worker.name,
  corePath: OCR_ASSET_FOLDER + OCR_ASSET_FILES.core.name,
  langPath: OCR_ASSET_FOLDER.replace(/\/$/, ''),
});

/** Receives the time of each step of an extraction (the window benchmark); unset otherwise. */
export type OcrStepObserver = (step: string, ms: number) => void;
let stepObserver: OcrStepObserver | null = null;

export function setOcrStepObserver(observer: OcrStepObserver | null): void {
  stepObserver = observer;
}

async function step<T>(name: string, work: () => T | Promise<T>): Promise<T> {
  const observer = stepObserver;
  if (!observer) return work();
  const start = performance.now();
  try {
    return await work();
  } finally {
    observer(name, performance.now() - start);
  }
}

export function normalizePageText(text: string): string {
  return text
    .replace(/[ \t]+\n/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .replace(/[ \t]{2,}/g, ' ')
    .trim();
}

interface TextItemView {
  str?: unknown;
  transform?: ArrayLike<number> | null;
  hasEOL?: unknown;
}

export async function extractNativePageText(page: OcrPage): Promise<string> {
  const height = page.getViewport({ scale: 1 }).height;
  const halfHeight = height / 2;
  const items = await readTextItems(page);
  const parts: string[] = [];
  for (const raw of items) {
    if (raw === null || typeof raw !== 'object') continue;
    const item = raw as TextItemView;
    if (typeof item.str !== 'string') continue;
    // The baseline in the page's user space, measured up from the bottom.
    if (item.transform && height - item.transform[5] > halfHeight) continue;
    const text = item.str.trim();
    if (text === '') continue;
    parts.push(text);
    if (item.hasEOL) parts.push('\n');
  }
  return normalizePageText(parts.join(' '));
}

let ocrWorker: OcrWorker | undefined;
let ocrWorkerCreation: Promise<OcrWorker> | undefined;

// The engine reports failures as texts, often an error's own "Error: ..." form.
function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  const text = typeof reason === 'string' ? reason.replace(/^Error: /, '') : '';
  return new Error(text !== '' ? text : String(reason ?? 'unknown failure'));
}

/**
 * A ready worker (engine and English model loaded, engine initialised), or a
 * failure. The engine reports a model that cannot be fetched or read only
 * through its error handler, never through the creation itself, so the
 * handler settles the creation too.
 */
export function createOcrWorker(
  locations: OcrWorkerLocations,
  startLimitMs: number = OCR_WORKER_START_LIMIT_MS,
): Promise<OcrWorker> {
  return new Promise<OcrWorker>((resolve, reject) => {
    let settled = false;
    const fail = (reason: unknown) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      reject(asError(reason));
    };
    const timer = setTimeout(
      () => fail(new Error(`the OCR engine did not start within ${startLimitMs / 1000} s`)),
      startLimitMs,
    );
    createWorker('eng', OEM.LSTM_ONLY, {
      workerPath: locations.workerPath,
      corePath: locations.corePath,
      langPath: locations.langPath,
      // No browser storage and no network: the model is fetched from langPath every start.
      cacheMethod: 'none',
      gzip: true,
      // After start-up, a failed job rejects its own promise; this only keeps
      // the engine from throwing its failure into the page as well.
      errorHandler: (reason: unknown) => fail(reason),
    }).then((worker) => {
      if (settled) {
        // Gave up on it already: it is not the module's worker.
        void worker.terminate();
        return;
      }
      settled = true;
      clearTimeout(timer);
      // Its client takes image file bytes as a Uint8Array too; the typings name only Buffer.
      resolve(worker as unknown as OcrWorker);
    }, fail);
  });
}

export async function getOcrWorker(): Promise<OcrWorker> {
  if (ocrWorker) return ocrWorker;
  if (!ocrWorkerCreation) {
    console.debug('ocrService: creating Tesseract worker');
    ocrWorkerCreation = createOcrWorker(OCR_WORKER_LOCATIONS).then(
      (worker) => {
        ocrWorker = worker;
        ocrWorkerCreation = undefined;
        console.debug('ocrService: Tesseract worker created');
        return worker;
      },
      (error: unknown) => {
        ocrWorkerCreation = undefined;
        throw error;
      },
    );
  }
  return ocrWorkerCreation;
}

const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

/**
 * The canvas's pixels as a binary PPM image, which the engine reads as it is;
 * handed a canvas, it would PNG-encode it first and decode it again. Pixels
 * that are not opaque are laid over white, as the engine does with a PNG's
 * alpha channel.
 */
export function canvasToPpm(canvas: HTMLCanvasElement, context: CanvasRenderingContext2D): Uint8Array {
  const { width, height } = canvas;
  const rgba = context.getImageData(0, 0, width, height).data;
  const header = new TextEncoder().encode(`P6\n${width} ${height}\n255\n`);
  const ppm = new Uint8Array(header.length + width * height * 3);
  ppm.set(header);
  let out = header.length;
  if (LITTLE_ENDIAN && rgba.byteOffset % 4 === 0) {
    // One read a pixel: a page's top half is millions of them, nearly all opaque.
    const words = new Uint32Array(rgba.buffer, rgba.byteOffset, rgba.length >> 2);
    for (let p = 0; p < words.length; p++) {
      const word = words[p]!;
      if (word >>> 24 === 255) {
        ppm[out++] = word & 255;
        ppm[out++] = (word >>> 8) & 255;
        ppm[out++] = (word >>> 16) & 255;
      } else {
        const alpha = word >>> 24;
        const white = 255 - alpha;
        ppm[out++] = Math.round(((word & 255) * alpha) / 255 + white);
        ppm[out++] = Math.round((((word >>> 8) & 255) * alpha) / 255 + white);
        ppm[out++] = Math.round((((word >>> 16) & 255) * alpha) / 255 + white);
      }
    }
    return ppm;
  }
  for (let i = 0; i < rgba.length; i += 4) {
    const alpha = rgba[i + 3]!;
    if (alpha === 255) {
      ppm[out++] = rgba[i]!;
      ppm[out++] = rgba[i + 1]!;
      ppm[out++] = rgba[i + 2]!;
    } else {
      const white = 255 - alpha;
      ppm[out++] = Math.round((rgba[i]! * alpha) / 255 + white);
      ppm[out++] = Math.round((rgba[i + 1]! * alpha) / 255 + white);
      ppm[out++] = Math.round((rgba[i + 2]! * alpha) / 255 + white);
    }
  }
  return ppm;
}

/**
 * The render scale for recognising the top half of a page of `width` ×
 * `height` points: OCR_SCALE, or less where the canvas would pass the bounds.
 */
export function ocrScaleFor(width: number, height: number): number {
  const canvasWidth = width * OCR_SCALE;
  const canvasHeight = (height * OCR_SCALE) / 2;
  const shrink = Math.min(
    OCR_MAX_CANVAS_SIDE / canvasWidth,
    OCR_MAX_CANVAS_SIDE / canvasHeight,
    Math.sqrt(OCR_MAX_CANVAS_PIXELS / (canvasWidth * canvasHeight)),
  );
  return shrink < 1 ? OCR_SCALE * shrink : OCR_SCALE;
}

/**
 * The recognition canvas for a rendering of `viewport`'s size: whole pixels,
 * half the rendering's height (the lower half of the page falls outside).
 */
export function ocrCanvasSize(viewport: OcrViewport): { width: number; height: number } {
  return { width: Math.ceil(viewport.width), height: Math.ceil(viewport.height / 2) };
}

export async function ocrPageTopHalf(page: OcrPage): Promise<string> {
  const base = page.getViewport({ scale: 1 });
  const viewport = page.getViewport({ scale: ocrScaleFor(base.width, base.height) });
  const canvas = document.createElement('canvas');
  const size = ocrCanvasSize(viewport);
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext('2d', CANVAS_2D_OPTIONS);
  if (!context) throw new Error('no 2D context for the recognition canvas');
  let pixels: Uint8Array;
  try {
    await step('render', () => renderWithinBudget(page, { canvas: null, canvasContext: context, viewport }));
    page.cleanup?.();
    pixels = await step('pixels', () => canvasToPpm(canvas, context));
  } finally {
    // The engine gets its own copy of the pixels; a drawing that failed leaves nothing worth keeping.
    releaseCanvas(canvas);
  }
  const worker = await step('worker', () => getOcrWorker());
  console.debug('ocrService: running Tesseract.recognize on top-half canvas');
  const result = await step('recognize', () => worker.recognize(pixels));
  const text = result?.data?.text ?? '';
  console.debug('ocrService: OCR result length', text.length);
  return normalizePageText(text);
}

function joinPages(texts: readonly string[]): string {
  return normalizePageText(texts.filter((text) => text !== '').join('\n\n'));
}

function pagesConsidered(pdfDocument: OcrDocument): number {
  const reported = pdfDocument.numPages;
  const count = typeof reported === 'number' && reported > 0 ? reported : 1;
  return Math.min(count, PAGE_LIMIT);
}

export async function extractDocumentText(pdfDocument: OcrDocument | null | undefined): Promise<string> {
  if (!pdfDocument || typeof pdfDocument.getPage !== 'function') return '';
  try {
    const pageCount = pagesConsidered(pdfDocument);
    const nativeTexts: string[] = [];
    for (let n = 1; n <= pageCount; n++) {
      try {
        const page = await step('getPage', () => pdfDocument.getPage(n));
        const text = await step('nativeText', () => extractNativePageText(page));
        if (OCR_DEBUG) console.debug(`ocrService: page ${n} native text length=${text.length}`);
        nativeTexts.push(text);
      } catch (error) {
        console.warn(`Native extraction failed on page ${n}:`, error);
        nativeTexts.push('');
      }
    }

    const nativeText = joinPages(nativeTexts);
    if (nativeText.length >= MIN_TEXT_LENGTH) return nativeText;

    const pageTexts: string[] = [];
    for (let n = 1; n <= pageCount; n++) {
      const native = nativeTexts[n - 1] ?? '';
      if (!FORCE_OCR && native.length >= MIN_PAGE_TEXT_LENGTH) {
        pageTexts.push(native);
        continue;
      }
      try {
        const page = await step('getPageAgain', () => pdfDocument.getPage(n));
        // A page past the drawing limits would only pass them again, larger.
        if (drawingPassedLimits(pdfDocument)) throw new RenderBudgetError(`page ${n} passed the drawing limits`);
        if (OCR_DEBUG) console.debug(`ocrService: performing OCR on page ${n}`);
        const recognised = await ocrPageTopHalf(page);
        if (OCR_DEBUG) console.debug(`ocrService: page ${n} ocrText length=${recognised.length}`);
        pageTexts.push(recognised !== '' ? recognised : native);
      } catch (error) {
        if (error instanceof RenderBudgetError && !error.waited) noteDrawingPastLimits(pdfDocument);
        console.warn(`OCR failed on page ${n}:`, error);
        pageTexts.push(native);
      }
    }
    return joinPages(pageTexts);
  } catch (error) {
    console.error('OCR error:', error);
    return '';
  }
}
