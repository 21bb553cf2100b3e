import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  installStreamAsyncIterator,
  loadPdfLibrary,
  openPdfDocument,
  PDF_DOCUMENT_LIMITS,
  RANGES_FROM_BYTES,
  PDF_WORKER_SRC,
  setPdfLibraryLoader,
  type PdfLibrary,
} from './pdfjs';
import { previewScale, renderPagePreview, setCanvasFactory } from './preview';
import { drawingPassedLimits } from './documentsPastLimits';
import { RENDER_OPERATOR_LIMIT, RenderBudgetError } from './drawingLimits';
import type { PDFDocumentProxy } from './pdfjs';

afterEach(() => {
  setPdfLibraryLoader(null);
  setCanvasFactory(null);
  vi.restoreAllMocks();
});

/** A document whose page 1 has the given size in points and records its render scale. */
function fakeDocument(width: number, height: number, renders: number[] = []) {
  return {
    async getPage(n: number) {
      expect(n).toBe(1);
      return {
        getViewport: ({ scale }: { scale: number }) => ({ width: width * scale, height: height * scale, scale }),
        render: ({ viewport }: { viewport: { scale: number } }) => {
          renders.push(viewport.scale);
          return { promise: Promise.resolve() };
        },
      };
    },
  } as unknown as PDFDocumentProxy;
}

describe('renderPagePreview', () => {
  it.each([
    ['A4 portrait', 595.28, 841.89, undefined, 300, 424],
    ['A4 landscape', 841.89, 595.28, undefined, 300, 212],
    ['US Letter', 612, 792, undefined, 300, 388],
    ['a 2000 × 100 strip (height rule)', 2000, 100, undefined, 3400, 170],
    ['A4 at the full-page scale', 595.28, 841.89, 1.7, 1011, 1431],
    ['A4 at scale 1 (replaced)', 595.28, 841.89, 1, 300, 424],
    ['A4 at scale 0.5 (replaced)', 595.28, 841.89, 0.5, 300, 424],
  ])('%s gives %d × %d', async (_, w, h, scale, width, height) => {
    setCanvasFactory(() => ({ width: 0, height: 0, getContext: () => ({}) }) as unknown as HTMLCanvasElement);
    const canvas = await renderPagePreview(fakeDocument(w, h), scale);
    expect([canvas?.width, canvas?.height]).toEqual([width, height]);
  });

  it('draws into a canvas kept on the CPU: without a GPU an accelerated one is painted in software every frame', async () => {
    const asked: unknown[][] = [];
    setCanvasFactory(
      () => ({ width: 0, height: 0, getContext: (...args: unknown[]) => (asked.push(args), {}) }) as unknown as HTMLCanvasElement,
    );
    await renderPagePreview(fakeDocument(612, 792));
    expect(asked).toEqual([['2d', { willReadFrequently: true }]]);
  });

  it('lets pdf.js release the page once the picture is drawn, not before', async () => {
    const steps: string[] = [];
    let finishRender!: () => void;
    const page = {
      getViewport: ({ scale }: { scale: number }) => ({ width: 612 * scale, height: 792 * scale }),
      render: () => ({ promise: new Promise<void>((resolve) => (finishRender = resolve)).then(() => steps.push('drawn')) }),
      cleanup: () => steps.push('cleanup'),
    };
    setCanvasFactory(() => ({ width: 0, height: 0, getContext: () => ({}) }) as unknown as HTMLCanvasElement);
    const drawing = renderPagePreview({ getPage: async () => page } as unknown as PDFDocumentProxy);
    await vi.waitFor(() => expect(finishRender).toBeDefined());
    expect(steps).toEqual([]);
    finishRender();
    await expect(drawing).resolves.not.toBeNull();
    expect(steps).toEqual(['drawn', 'cleanup']);
  });

  it('keeps a scale above 1 and replaces 1 or less by the preview scale', () => {
    expect(previewScale(595.28, 841.89, 1.7)).toBe(1.7);
    expect(previewScale(595.28, 841.89, 1)).toBeCloseTo(300 / 595.28);
    expect(previewScale(595.28, 841.89, 0.5)).toBeCloseTo(300 / 595.28);
  });

  it('a drawing that fails gives its canvas up at once', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const made: { width: number; height: number }[] = [];
    setCanvasFactory(() => {
      const canvas = { width: 0, height: 0, getContext: () => ({}) };
      made.push(canvas);
      return canvas as unknown as HTMLCanvasElement;
    });
    const page = {
      getViewport: ({ scale }: { scale: number }) => ({ width: 612 * scale, height: 792 * scale }),
      render: () => ({ promise: Promise.reject(new Error('broken content')) }),
    };
    await expect(renderPagePreview({ getPage: async () => page } as unknown as PDFDocumentProxy)).resolves.toBeNull();
    expect(made.map((c) => [c.width, c.height])).toEqual([[0, 0]]);
  });

  it('a failure yields null after the console error', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const broken = { getPage: () => Promise.reject(new Error('Invalid page request.')) } as unknown as PDFDocumentProxy;
    await expect(renderPagePreview(broken)).resolves.toBeNull();
    expect(error).toHaveBeenCalledWith('PDF preview error:', expect.any(Error));
  });
});

describe('renderPagePreview within the drawing limits', () => {
  type Render = (params: { operationsFilter: (index: number) => boolean }) => { promise: Promise<unknown> };
  function documentDrawing(render: Render) {
    const destroy = vi.fn(async () => {});
    const worker = { destroy: vi.fn() };
    const doc = {
      loadingTask: { destroy, _worker: worker },
      getPage: async () => ({ getViewport: ({ scale }: { scale: number }) => ({ width: 600 * scale, height: 800 * scale }), render }),
    } as unknown as PDFDocumentProxy;
    return { doc, destroy, worker };
  }
  // The library asks the filter before each operation: here at the first one past the limit.
  const flooding: Render = ({ operationsFilter }) => ({
    promise: new Promise((resolve) => resolve(operationsFilter(RENDER_OPERATOR_LIMIT))),
  });

  it('a page past the operation limit costs its picture only: the document stays open and is noted', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    setCanvasFactory(() => ({ width: 0, height: 0, getContext: () => ({}) }) as unknown as HTMLCanvasElement);
    const flood = documentDrawing(flooding);
    await expect(renderPagePreview(flood.doc)).resolves.toBeNull();
    expect(error).toHaveBeenCalledWith('PDF preview error:', expect.any(RenderBudgetError));
    expect(drawingPassedLimits(flood.doc)).toBe(true);
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(flood.destroy).not.toHaveBeenCalled();
    expect(flood.worker.destroy).not.toHaveBeenCalled();
    // Its text can still be read.
    await expect(flood.doc.getPage(1)).resolves.toBeTruthy();
  });

  it('a later drawing within the limits clears the note', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    setCanvasFactory(() => ({ width: 0, height: 0, getContext: () => ({}) }) as unknown as HTMLCanvasElement);
    let flood = true;
    const page = documentDrawing((params) => (flood ? flooding(params) : { promise: Promise.resolve() }));
    await renderPagePreview(page.doc);
    flood = false;
    await expect(renderPagePreview(page.doc, 1.7)).resolves.not.toBeNull();
    expect(drawingPassedLimits(page.doc)).toBe(false);
  });

  it.each([
    ['a broken font', new Error('bad font')],
    ['a wait for the worker past its bound', new RenderBudgetError('the page waited longer than 1800 s for its turn to be drawn', true)],
  ])('another failure of the drawing (%s) leaves the document open and not noted', async (_, failure) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    setCanvasFactory(() => ({ width: 0, height: 0, getContext: () => ({}) }) as unknown as HTMLCanvasElement);
    const broken = documentDrawing(() => ({ promise: Promise.reject(failure) }));
    await expect(renderPagePreview(broken.doc)).resolves.toBeNull();
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(drawingPassedLimits(broken.doc)).toBe(false);
    expect(broken.destroy).not.toHaveBeenCalled();
    expect(broken.worker.destroy).not.toHaveBeenCalled();
  });
});

describe('PDF library', () => {
  it('opens every document with the image limit, from a copy of the bytes', async () => {
    const getDocument = vi.fn((params: object) => ({ promise: Promise.resolve(params) }));
    const library = {
      GlobalWorkerOptions: { workerSrc: '' },
      PDFWorker: class {
        promise = Promise.resolve();
      },
      getDocument,
    };
    setPdfLibraryLoader(async () => library as unknown as PdfLibrary);
    const bytes = new Uint8Array([1, 2, 3]);
    await openPdfDocument(bytes);
    const params = getDocument.mock.calls[0]![0] as { data: Uint8Array; maxImageSize: number };
    expect(params.data).toEqual(bytes);
    expect(params.data).not.toBe(bytes);
    expect(params).toMatchObject(PDF_DOCUMENT_LIMITS);
    // A0 scanned at 300 dpi still draws.
    expect(params.maxImageSize).toBeGreaterThanOrEqual(9933 * 14043);
  });

  it('opens a large file from ranges of its bytes, each a copy, and fetches nothing more than asked', async () => {
    const getDocument = vi.fn((params: object) => ({ promise: Promise.resolve(params) }));
    const given: [number, Uint8Array][] = [];
    const library = {
      GlobalWorkerOptions: { workerSrc: '' },
      PDFWorker: class {
        promise = Promise.resolve();
      },
      PDFDataRangeTransport: class {
        constructor(
          readonly length: number,
          readonly initialData: Uint8Array,
        ) {}
        requestDataRange(_begin: number, _end: number) {}
        onDataRange(begin: number, chunk: Uint8Array) {
          given.push([begin, chunk]);
        }
      },
      getDocument,
    };
    setPdfLibraryLoader(async () => library as unknown as PdfLibrary);
    const bytes = new Uint8Array(RANGES_FROM_BYTES);
    bytes[RANGES_FROM_BYTES - 1] = 7;
    await openPdfDocument(bytes);
    const params = getDocument.mock.calls[0]![0] as Record<string, unknown> & { range: InstanceType<typeof library.PDFDataRangeTransport> };
    expect(params).not.toHaveProperty('data');
    expect(params).toMatchObject({ length: bytes.length, disableAutoFetch: true, ...PDF_DOCUMENT_LIMITS });
    expect(params.range.length).toBe(bytes.length);
    expect(params.range.initialData.buffer).not.toBe(bytes.buffer);
    params.range.requestDataRange(bytes.length - 2, bytes.length);
    expect(given).toEqual([[bytes.length - 2, new Uint8Array([0, 7])]]);
    expect(given[0]![1].buffer).not.toBe(bytes.buffer);
    // One byte less goes whole, as a copy.
    await openPdfDocument(bytes.subarray(1));
    expect(getDocument.mock.calls[1]![0]).toHaveProperty('data');
  });

  it('is loaded with its worker location set to the embedded worker', async () => {
    const library = { GlobalWorkerOptions: { workerSrc: '' }, PDFWorker: class {
        promise = Promise.resolve();
      },
    };
    setPdfLibraryLoader(async () => library as unknown as PdfLibrary);
    await loadPdfLibrary();
    expect(library.GlobalWorkerOptions.workerSrc).toBe(PDF_WORKER_SRC);
    expect(PDF_WORKER_SRC).toMatch(/pdf\.worker\.min.*\.mjs$/);
  });

  it('opens every document on one worker; a worker that cannot be made fails the opens, and the next open makes another', async () => {
    vi.resetModules();
    const pdf = await import('./pdfjs');
    const workers: { destroyed: boolean; promise: Promise<void> }[] = [];
    const tasks: { worker: unknown; destroyed: number }[] = [];
    let workerFails = false;
    const library = {
      GlobalWorkerOptions: { workerSrc: '' },
      PDFWorker: class {
        destroyed = false;
        promise = workerFails ? Promise.reject(new Error('Setting up fake worker failed: "no script".')) : Promise.resolve();
        constructor() {
          workers.push(this);
        }
      },
      getDocument({ data, worker }: { data: Uint8Array; worker: { promise: Promise<void> } }) {
        const task = {
          worker,
          destroyed: 0,
          promise: worker.promise.then(() => {
            if (data.length === 0) throw new Error('The PDF file is empty, i.e. its size is zero bytes.');
            return { numPages: 1 };
          }),
          destroy: async () => {
            task.destroyed += 1;
          },
        };
        tasks.push(task);
        return task;
      },
    };
    pdf.setPdfLibraryLoader(async () => library as unknown as PdfLibrary);

    await pdf.loadPdfLibrary();
    for (let i = 0; i < 3; i++) await pdf.openPdfDocument(new Uint8Array([1]));
    await expect(pdf.openPdfDocument(new Uint8Array())).rejects.toThrow('zero bytes');
    expect(workers).toHaveLength(1);
    expect(tasks.map((t) => [t.worker === workers[0], t.destroyed])).toEqual([
      [true, 0],
      [true, 0],
      [true, 0],
      [true, 1], // the damaged file leaves nothing in the worker
    ]);

    workerFails = true;
    workers[0]!.destroyed = true;
    await expect(pdf.openPdfDocument(new Uint8Array([1]))).rejects.toThrow('Setting up fake worker failed');
    workerFails = false;
    await expect(pdf.openPdfDocument(new Uint8Array([1]))).resolves.toEqual({ numPages: 1 });
    expect(workers).toHaveLength(3);
  });

  it('the stream polyfill iterates a stream that lacks async iteration, and cancels on an early exit', async () => {
    const events: string[] = [];
    class Stream {
      getReader() {
        let n = 0;
        return {
          read: async () => (n < 3 ? { done: false, value: ++n } : { done: true, value: undefined }),
          cancel: async () => {
            events.push('cancel');
          },
          releaseLock: () => events.push('release'),
        };
      }
    }
    const scope = { ReadableStream: Stream };
    installStreamAsyncIterator(scope);
    const seen: number[] = [];
    for await (const v of new Stream() as unknown as AsyncIterable<number>) seen.push(v);
    expect(seen).toEqual([1, 2, 3]);
    expect(events).toEqual(['release']);

    events.length = 0;
    for await (const v of new Stream() as unknown as AsyncIterable<number>) if (v === 1) break;
    expect(events).toEqual(['cancel', 'release']);
  });

  it('the polyfill leaves a built-in iterator alone', () => {
    const builtIn = ReadableStream.prototype[Symbol.asyncIterator as keyof ReadableStream];
    installStreamAsyncIterator();
    expect(ReadableStream.prototype[Symbol.asyncIterator as keyof ReadableStream]).toBe(builtIn);
  });
});
