/**
 * Entry points for the window tests, put on `window.__velcorOcr`. Only a
 * page controlled by WebDriver loads this module (see main.tsx): a normal
 * session never fetches it, and the page offers nothing extra.
 */
import { closePdfDocument, openPdfDocument, renderPagePreview, type PDFDocumentProxy } from '../pdf';
import { releaseCanvas } from '../pdf/canvas';
import {
  canvasToPpm,
  createOcrWorker,
  extractDocumentText,
  getOcrWorker,
  OCR_SCALE,
  OCR_WORKER_LOCATIONS,
  setOcrStepObserver,
  type OcrWorkerLocations,
} from './ocrService';

interface LogLine {
  level: string;
  text: string;
}

function bytesOf(base64: string): Uint8Array {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Runs `work` and gathers what it writes to the console meanwhile (it still reaches the console). */
async function withConsoleLines<T>(work: () => Promise<T>): Promise<{ value: T; logs: LogLine[] }> {
  const logs: LogLine[] = [];
  const levels = ['debug', 'log', 'info', 'warn', 'error'] as const;
  const originals = levels.map((level) => console[level]);
  levels.forEach((level, i) => {
    console[level] = (...args: unknown[]) => {
      logs.push({ level, text: args.map((a) => (a instanceof Error ? String(a) : typeof a === 'string' ? a : JSON.stringify(a))).join(' ') });
      originals[i]!.apply(console, args);
    };
  });
  try {
    return { value: await work(), logs };
  } finally {
    levels.forEach((level, i) => {
      console[level] = originals[i]!;
    });
  }
}

const opened = new Map<number, PDFDocumentProxy>();
let lastId = 0;

type Extraction = { text: string; ms: number; logs: LogLine[]; steps: Record<string, number> };

/** The extraction's time in all and of each of its steps (summed where a step comes again). */
async function timedExtraction(pdf: PDFDocumentProxy): Promise<Extraction> {
  const steps: Record<string, number> = {};
  setOcrStepObserver((name, ms) => {
    steps[name] = (steps[name] ?? 0) + ms;
  });
  const start = performance.now();
  try {
    const { value, logs } = await withConsoleLines(() => extractDocumentText(pdf));
    return { text: value, ms: performance.now() - start, logs, steps };
  } finally {
    setOcrStepObserver(null);
  }
}

export const ocrHooks = {
  /** `extractDocumentText` of the PDF in `base64`, with the time it took (opening not counted). */
  async extract(base64: string): Promise<Extraction> {
    const pdf = await openPdfDocument(bytesOf(base64));
    try {
      return await timedExtraction(pdf);
    } finally {
      await pdf.loadingTask.destroy();
    }
  },

  /** Opens a document that stays open for `extractOpened` and draws its card picture, as a listed file's document does. */
  async open(base64: string): Promise<number> {
    const pdf = await openPdfDocument(bytesOf(base64));
    releaseCanvas(await renderPagePreview(pdf));
    opened.set(++lastId, pdf);
    return lastId;
  },

  async extractOpened(id: number): Promise<Extraction> {
    const pdf = opened.get(id);
    if (!pdf) throw new Error(`no open document ${id}`);
    return timedExtraction(pdf);
  },

  /**
   * The top half of page 1 drawn as the service draws it, recognised by the
   * service's worker twice: handed the canvas (the engine PNG-encodes it)
   * and handed its pixels as PPM, as the service does. Texts and times.
   */
  async recognizeBothWays(base64: string): Promise<{ canvas: { text: string; ms: number }; ppm: { text: string; ms: number } }> {
    const pdf = await openPdfDocument(bytesOf(base64));
    try {
      const page = await pdf.getPage(1);
      const viewport = page.getViewport({ scale: OCR_SCALE });
      const canvas = document.createElement('canvas');
      canvas.width = Math.ceil(viewport.width);
      canvas.height = Math.ceil(viewport.height / 2);
      const context = canvas.getContext('2d')!;
      await page.render({ canvas: null, canvasContext: context, viewport }).promise;
      const worker = (await getOcrWorker()) as unknown as { recognize(image: unknown): Promise<{ data: { text: string } }> };
      const run = async (image: () => unknown) => {
        const start = performance.now();
        const result = await worker.recognize(image());
        return { text: result.data.text, ms: performance.now() - start };
      };
      await run(() => canvasToPpm(canvas, context)); // warm-up
      const viaCanvas = await run(() => canvas);
      const viaPpm = await run(() => canvasToPpm(canvas, context));
      return { canvas: viaCanvas, ppm: viaPpm };
    } finally {
      await closePdfDocument(pdf);
    }
  },

  /** A throwaway worker made from the embedded files with some locations replaced; never the service's own. */
  async createWorker(
    overrides: Partial<OcrWorkerLocations>,
    startLimitMs?: number,
  ): Promise<{ ok: boolean; error: string; ms: number }> {
    const start = performance.now();
    try {
      const worker = await createOcrWorker({ ...OCR_WORKER_LOCATIONS, ...overrides }, startLimitMs);
      await (worker as unknown as { terminate(): Promise<unknown> }).terminate();
      return { ok: true, error: '', ms: performance.now() - start };
    } catch (error) {
      return { ok: false, error: String(error), ms: performance.now() - start };
    }
  },
};

export function installOcrHooks(target: object): void {
  Object.defineProperty(target, '__velcorOcr', { value: Object.freeze(ocrHooks), configurable: true });
}
