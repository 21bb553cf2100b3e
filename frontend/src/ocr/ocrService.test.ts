import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
// Imported while the file is collected, so that no test pays for the first
// transform under load; the pure function is taken from here.
import { normalizePageText } from './ocrService';

// The engine's client, replaced: each test decides what creation and recognition do.
const engine = vi.hoisted(() => ({
  createWorker: vi.fn(),
}));
vi.mock('tesseract.js', () => ({
  createWorker: engine.createWorker,
  OEM: { TESSERACT_ONLY: 0, LSTM_ONLY: 1, TESSERACT_LSTM_COMBINED: 2, DEFAULT: 3 },
}));

type Service = typeof import('./ocrService');

// A fresh module per test: the worker is module state that lives for the page.
async function loadService(): Promise<Service> {
  vi.resetModules();
  return import('./ocrService');
}

interface FakeItem {
  str?: unknown;
  transform?: number[];
  hasEOL?: boolean;
}

interface FakeCanvas {
  width: number;
  height: number;
  getContext: (kind: string) => object;
}

function fakePage(
  options: {
    width?: number;
    height?: number;
    items?: unknown[];
    textError?: Error;
    renderError?: Error;
    viewportExtras?: object;
    /** The items sent in chunks of this size, as the library streams them. */
    chunk?: number;
  } = {},
) {
  const { width = 612, height = 792, items = [], textError, renderError, viewportExtras = {}, chunk } = options;
  const streamed = chunk
    ? {
        streamTextContent: () => {
          let sent = 0;
          return new ReadableStream<{ items: unknown[] }>({
            pull(controller) {
              if (sent < items.length) controller.enqueue({ items: items.slice(sent, (sent += chunk)) });
              else controller.close();
            },
          });
        },
      }
    : {};
  const renders: { canvasWidth: number; canvasHeight: number; viewport: { width: number; height: number } }[] = [];
  return {
    renders,
    getViewport: vi.fn(({ scale }: { scale: number }) => ({
      width: width * scale,
      height: height * scale,
      ...viewportExtras,
    })),
    getTextContent: vi.fn(async () => {
      if (textError) throw textError;
      return { items };
    }),
    render: vi.fn((params: { canvasContext?: unknown; viewport: { width: number; height: number } }) => {
      const canvas = (params.canvasContext as { canvas: FakeCanvas }).canvas;
      renders.push({ canvasWidth: canvas.width, canvasHeight: canvas.height, viewport: params.viewport });
      return { promise: renderError ? Promise.reject(renderError) : Promise.resolve() };
    }),
    ...streamed,
  };
}

function fakeDocument(page: ReturnType<typeof fakePage>, numPages: number | undefined = 1) {
  return { numPages, getPage: vi.fn(async (_n: number) => page) };
}

/** Items of one line each at the top of a 792-point page, `length` characters in all. */
function nativeTextOfLength(length: number): FakeItem[] {
  return [{ str: 'x'.repeat(length), transform: [1, 0, 0, 1, 72, 700], hasEOL: false }];
}

function fakeWorker(text: string | undefined | null = 'RECOGNISED') {
  return {
    recognize: vi.fn(async () => ({ data: { text } })),
    terminate: vi.fn(async () => undefined),
  };
}

let logs: { level: string; args: unknown[] }[];

beforeEach(() => {
  engine.createWorker.mockReset();
  logs = [];
  for (const level of ['debug', 'warn', 'error', 'log', 'info'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logs.push({ level, args });
    });
  }
  vi.stubGlobal('document', {
    createElement: (tag: string) => {
      if (tag !== 'canvas') throw new Error(`unexpected element ${tag}`);
      // A blank (transparent) page unless a test paints it.
      const getImageData = (_x: number, _y: number, w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4) });
      const canvas: FakeCanvas = { width: 300, height: 150, getContext: () => ({ canvas, getImageData }) };
      return canvas;
    },
  });
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const lines = (level: string) => logs.filter((l) => l.level === level).map((l) => l.args);

describe('normalizePageText', () => {
  const cases: [string, string, string][] = [
    ['space, tab and space before a line feed vanish', 'a \t \nb', 'a\nb'],
    ['five line feeds become two', 'a\n\n\n\n\nb', 'a\n\nb'],
    ['three line feeds become two', 'a\n\n\nb', 'a\n\nb'],
    ['two line feeds stay', 'a\n\nb', 'a\n\nb'],
    ['two spaces, a tab and a space become one space', 'a  \t b', 'a b'],
    ['one tab between words stays', 'a\tb', 'a\tb'],
    ['one space stays', 'a b', 'a b'],
    ['a space after a line feed stays', 'a\n b', 'a\n b'],
    ['blank lines made of spaces collapse in order', 'a\n  \n  \n  \nb', 'a\n\nb'],
    ['carriage return passes inside', 'a \r\n b', 'a \r\n b'],
    ['no-break space passes inside', 'a\u00a0\u00a0b', 'a\u00a0\u00a0b'],
    ['ends are trimmed of all white space', '\u00a0\r\n\t a b \u2028\ufeff', 'a b'],
    ['empty stays empty', '', ''],
    ['white space only becomes empty', ' \n\t\n ', ''],
  ];
  it.each(cases)('%s', (_what, input, expected) => {
    expect(normalizePageText(input)).toBe(expected);
  });

  it('is idempotent', () => {
    const alphabet = ['a', ' ', '\t', '\n', '\r', '\u00a0'];
    // Every string of up to five characters over an alphabet of the characters that matter.
    const strings = [''];
    for (let length = 1; length <= 5; length++) {
      for (let i = 0; i < alphabet.length ** length; i++) {
        let s = '';
        for (let k = 0, v = i; k < length; k++, v = Math.floor(v / alphabet.length)) s += alphabet[v % alphabet.length];
        strings.push(s);
      }
    }
    const unstable = [...strings, ...cases.map((c) => c[1])].filter((s) => {
      const once = normalizePageText(s);
      return normalizePageText(once) !== once;
    });
    expect(unstable).toEqual([]);
  });
});

describe('extractNativePageText', () => {
  it('reads a baseline exactly at the middle and skips one just below it; an item without transform always passes', async () => {
    const { extractNativePageText } = await loadService();
    const page = fakePage({
      items: [
        { str: 'middle', transform: [1, 0, 0, 1, 0, 396] },
        { str: 'below', transform: [1, 0, 0, 1, 0, 395.9] },
        { str: 'above-top', transform: [1, 0, 0, 1, 0, 900] },
        { str: 'floating' },
        { str: 'bottom', transform: [1, 0, 0, 1, 0, 10] },
      ],
    });
    expect(await extractNativePageText(page)).toBe('middle above-top floating');
    expect(page.getViewport).toHaveBeenCalledWith({ scale: 1 });
  });

  it('compares the raw user-space baseline, not a viewport-converted one', async () => {
    const { extractNativePageText } = await loadService();
    // A page box that starts at y = 100: converting through the viewport
    // would put baseline 450 below the middle (892 - 450 = 442 > 396).
    const page = fakePage({
      items: [{ str: 'kept', transform: [1, 0, 0, 1, 0, 450] }, { str: 'dropped', transform: [1, 0, 0, 1, 0, 300] }],
      viewportExtras: {
        transform: [1, 0, 0, -1, 0, 892],
        convertToViewportPoint: (x: number, y: number) => [x, 892 - y],
      },
    });
    expect(await extractNativePageText(page)).toBe('kept');
  });

  it("uses the viewport's height for a page shown rotated", async () => {
    const { extractNativePageText } = await loadService();
    // A Letter page rotated by 90 degrees: the viewport is 792 wide and 612 high.
    const page = fakePage({
      width: 792,
      height: 612,
      items: [
        { str: 'at306', transform: [1, 0, 0, 1, 0, 306] },
        { str: 'at305', transform: [1, 0, 0, 1, 0, 305] },
        { str: 'at500', transform: [1, 0, 0, 1, 0, 500] },
      ],
    });
    expect(await extractNativePageText(page)).toBe('at306 at500');
  });

  it('joins items with spaces; an end-of-line mark starts the next line after one space', async () => {
    const { extractNativePageText } = await loadService();
    const top = [1, 0, 0, 1, 0, 700];
    const page = fakePage({
      items: [
        { str: 'PURCHASE', transform: top, hasEOL: false },
        { str: 'ORDER', transform: top, hasEOL: true },
        { str: 'No. 123', transform: top, hasEOL: false },
      ],
    });
    expect(await extractNativePageText(page)).toBe('PURCHASE ORDER\n No. 123');
  });

  it('lets a blank item add nothing, not even its end-of-line mark', async () => {
    const { extractNativePageText } = await loadService();
    const top = [1, 0, 0, 1, 0, 700];
    const page = fakePage({
      items: [
        { str: 'A', transform: top },
        { str: '   ', transform: top, hasEOL: true },
        { str: '  B  ', transform: top, hasEOL: true },
        { str: 'C', transform: top },
      ],
    });
    expect(await extractNativePageText(page)).toBe('A B\n C');
  });

  it('skips missing items, items without a text and marked-content items', async () => {
    const { extractNativePageText } = await loadService();
    const top = [1, 0, 0, 1, 0, 700];
    const page = fakePage({
      items: [
        null,
        undefined,
        { transform: top },
        { str: 42, transform: top },
        { type: 'beginMarkedContent', id: 'mc0' },
        { str: 'kept', transform: top },
      ],
    });
    expect(await extractNativePageText(page)).toBe('kept');
  });

  it('lets a failure of the text content reach the caller', async () => {
    const { extractNativePageText } = await loadService();
    const page = fakePage({ textError: new Error('no text content') });
    await expect(extractNativePageText(page)).rejects.toThrow('no text content');
  });
});

// The size rules of the recognition canvas, on numbers: a real canvas of
// an A0 page holds 30 million pixels (one window test draws and reads one).
describe('the recognition canvas', () => {
  it.each([
    ['US Letter', 612, 792, 1683, 1089],
    ['A4', 595.276, 841.89, 1638, 1158],
    ['A0 portrait', 2383.94, 3370.39, 6556, 4635],
    ['A0 landscape', 3370.39, 2383.94, 9269, 3278],
  ])('a %s page is drawn at 2.75 into a canvas of its top half', async (_name, width, height, canvasWidth, canvasHeight) => {
    const { ocrScaleFor, ocrCanvasSize, OCR_SCALE } = await loadService();
    expect(OCR_SCALE).toBe(2.75);
    expect(ocrScaleFor(width, height)).toBe(2.75);
    expect(ocrCanvasSize({ width: width * 2.75, height: height * 2.75 })).toEqual({ width: canvasWidth, height: canvasHeight });
  });

  // Pages beyond any paper size: the canvas is scaled down to the bounds, the
  // page still drawn whole into it (the viewport and canvas keep its shape).
  it.each([
    ['14400 pt square', 14400, 14400],
    ['200000 pt square', 200000, 200000],
    ['a 100 × 200000 pt strip', 100, 200000],
    ['a 200000 × 100 pt strip', 200000, 100],
  ])('a page of %s is scaled down into a bounded canvas', async (_name, width, height) => {
    const { ocrScaleFor, ocrCanvasSize, OCR_MAX_CANVAS_PIXELS, OCR_MAX_CANVAS_SIDE } = await loadService();
    const scale = ocrScaleFor(width, height);
    expect(scale).toBeLessThan(2.75);
    const canvas = ocrCanvasSize({ width: width * scale, height: height * scale });
    expect(canvas.width).toBe(Math.ceil(width * scale));
    expect(canvas.height).toBe(Math.ceil((height * scale) / 2));
    // Within the bounds, give or take the rounding up to whole pixels, and at one of them.
    const side = Math.max(canvas.width, canvas.height);
    const area = canvas.width * canvas.height;
    expect(side).toBeLessThanOrEqual(OCR_MAX_CANVAS_SIDE + 1);
    expect(area).toBeLessThanOrEqual(OCR_MAX_CANVAS_PIXELS * 1.001);
    expect(side >= OCR_MAX_CANVAS_SIDE - 1 || area >= OCR_MAX_CANVAS_PIXELS * 0.999).toBe(true);
  });

  it('the canvas rounds the rendering up to whole pixels and takes the upper half, rounded up', async () => {
    const { ocrCanvasSize } = await loadService();
    expect(ocrCanvasSize({ width: 100, height: 200 })).toEqual({ width: 100, height: 100 });
    expect(ocrCanvasSize({ width: 100.01, height: 200.02 })).toEqual({ width: 101, height: 101 });
    expect(ocrCanvasSize({ width: 10, height: 5 })).toEqual({ width: 10, height: 3 });
  });
});

describe('ocrPageTopHalf', () => {
  it.each([
    ['US Letter', 612, 792, 1683, 1089],
    ['A4', 595.276, 841.89, 1638, 1158],
  ])('recognises a %s page from a canvas of the top half', async (_name, width, height, canvasWidth, canvasHeight) => {
    const { ocrPageTopHalf } = await loadService();
    const worker = fakeWorker('  Top  half \n\n\n\n text ');
    engine.createWorker.mockResolvedValue(worker);
    const page = fakePage({ width, height });
    expect(await ocrPageTopHalf(page)).toBe('Top half\n\n text');
    expect(page.getViewport).toHaveBeenCalledWith({ scale: 2.75 });
    expect(page.renders).toEqual([
      { canvasWidth, canvasHeight, viewport: expect.objectContaining({ width: width * 2.75, height: height * 2.75 }) },
    ]);
    // The engine gets the canvas's pixels as a PPM image of the same size.
    const [image] = worker.recognize.mock.calls[0] as unknown as [Uint8Array];
    const header = `P6\n${canvasWidth} ${canvasHeight}\n255\n`;
    expect(new TextDecoder().decode(image.subarray(0, header.length))).toBe(header);
    expect(image.length).toBe(header.length + canvasWidth * canvasHeight * 3);
    // The raw length, before normalisation.
    expect(lines('debug')).toContainEqual(['ocrService: OCR result length', 22]);
  });

  it('lets pdf.js release the page after drawing it, before the recognition', async () => {
    const { ocrPageTopHalf } = await loadService();
    const steps: string[] = [];
    const worker = fakeWorker();
    worker.recognize.mockImplementation(async () => {
      steps.push('recognise');
      return { data: { text: 'x' } };
    });
    engine.createWorker.mockResolvedValue(worker);
    const page = { ...fakePage(), cleanup: vi.fn(() => steps.push('cleanup')) };
    page.render.mockImplementation(() => {
      steps.push('render');
      return { promise: Promise.resolve() };
    });
    await ocrPageTopHalf(page);
    expect(steps).toEqual(['render', 'cleanup', 'recognise']);
  });

  // The scaled-down road, on pages whose bounded canvas is small (a strip is
  // bound by its long side); the square pages' sizes are checked above.
  it.each([
    ['a 100 × 200000 pt strip', 100, 200000],
    ['a 200000 × 100 pt strip', 200000, 100],
  ])('draws a page of %s whole into its bounded canvas and hands over its pixels', async (_name, width, height) => {
    const { ocrPageTopHalf, ocrScaleFor, ocrCanvasSize } = await loadService();
    const worker = fakeWorker('x');
    engine.createWorker.mockResolvedValue(worker);
    const page = fakePage({ width, height });
    await ocrPageTopHalf(page);
    const scale = ocrScaleFor(width, height);
    expect(scale).toBeLessThan(2.75);
    const [render] = page.renders;
    expect(render!.viewport).toEqual({ width: width * scale, height: height * scale });
    const canvas = ocrCanvasSize(render!.viewport);
    expect([render!.canvasWidth, render!.canvasHeight]).toEqual([canvas.width, canvas.height]);
    const [image] = worker.recognize.mock.calls[0] as unknown as [Uint8Array];
    const header = `P6\n${canvas.width} ${canvas.height}\n255\n`;
    expect(new TextDecoder().decode(image.subarray(0, header.length))).toBe(header);
    expect(image.length).toBe(header.length + canvas.width * canvas.height * 3);
  });

  it('counts an absent recognised text as empty', async () => {
    const { ocrPageTopHalf } = await loadService();
    engine.createWorker.mockResolvedValue(fakeWorker(null));
    expect(await ocrPageTopHalf(fakePage())).toBe('');
    expect(lines('debug')).toContainEqual(['ocrService: OCR result length', 0]);
  });

  it("gives up the canvas's pixels also when the drawing fails", async () => {
    const { ocrPageTopHalf } = await loadService();
    const made: FakeCanvas[] = [];
    const create = document.createElement.bind(document);
    vi.stubGlobal('document', { createElement: (tag: string) => made[made.push(create(tag) as unknown as FakeCanvas) - 1] });
    await expect(ocrPageTopHalf(fakePage({ renderError: new Error('render broke') }))).rejects.toThrow('render broke');
    expect(made.map(({ width, height }) => [width, height])).toEqual([[0, 0]]);
  });

  it('lets rendering and recognition failures reach the caller', async () => {
    const { ocrPageTopHalf } = await loadService();
    await expect(ocrPageTopHalf(fakePage({ renderError: new Error('render broke') }))).rejects.toThrow('render broke');
    expect(engine.createWorker).not.toHaveBeenCalled();
    const worker = fakeWorker();
    worker.recognize.mockRejectedValue(new Error('recognition broke'));
    engine.createWorker.mockResolvedValue(worker);
    await expect(ocrPageTopHalf(fakePage())).rejects.toThrow('recognition broke');
  });
});

describe('canvasToPpm', () => {
  it('keeps opaque pixels and lays the others over white', async () => {
    const { canvasToPpm } = await loadService();
    const rgba = [10, 20, 30, 255, 0, 0, 0, 0, 200, 100, 0, 128];
    const canvas = { width: 3, height: 1 } as HTMLCanvasElement;
    const context = { getImageData: () => ({ data: Uint8ClampedArray.from(rgba) }) } as unknown as CanvasRenderingContext2D;
    const ppm = canvasToPpm(canvas, context);
    const header = 'P6\n3 1\n255\n';
    expect(new TextDecoder().decode(ppm.subarray(0, header.length))).toBe(header);
    expect(Array.from(ppm.subarray(header.length))).toEqual([10, 20, 30, 255, 255, 255, 227, 177, 127]);
  });

  it('a canvas of 23 × 17 pixels: every pixel in row order, the whole canvas asked for', async () => {
    const { canvasToPpm } = await loadService();
    const [width, height] = [23, 17];
    // Opaque pixels that name their place; one transparent and one half-covered pixel.
    const rgba = new Uint8ClampedArray(width * height * 4);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) rgba.set([x, y, (x * 11 + y) % 256, 255], (y * width + x) * 4);
    }
    rgba.set([0, 0, 0, 0], (5 * width + 7) * 4);
    rgba.set([0, 0, 255, 128], (16 * width + 22) * 4);
    const asked: number[][] = [];
    const context = {
      getImageData: (...area: number[]) => {
        asked.push(area);
        return { data: rgba };
      },
    } as unknown as CanvasRenderingContext2D;
    const ppm = canvasToPpm({ width, height } as HTMLCanvasElement, context);
    expect(asked).toEqual([[0, 0, width, height]]);
    const header = 'P6\n23 17\n255\n';
    expect(new TextDecoder().decode(ppm.subarray(0, header.length))).toBe(header);
    expect(ppm.length).toBe(header.length + width * height * 3);
    const at = (x: number, y: number) => Array.from(ppm.subarray(header.length + (y * width + x) * 3, header.length + (y * width + x + 1) * 3));
    expect(at(0, 0)).toEqual([0, 0, 0]);
    expect(at(22, 0)).toEqual([22, 0, (22 * 11) % 256]);
    expect(at(3, 9)).toEqual([3, 9, 42]);
    expect(at(22, 15)).toEqual([22, 15, (22 * 11 + 15) % 256]);
    expect(at(7, 5)).toEqual([255, 255, 255]);
    expect(at(22, 16)).toEqual([127, 127, 255]);
  });
});

describe('getOcrWorker', () => {
  it('creates the worker for English, LSTM only, from the embedded files, with no cache, and keeps it', async () => {
    const { getOcrWorker } = await loadService();
    const worker = fakeWorker();
    engine.createWorker.mockResolvedValue(worker);
    expect(await getOcrWorker()).toBe(worker);
    expect(await getOcrWorker()).toBe(worker);
    expect(engine.createWorker).toHaveBeenCalledTimes(1);
    const [langs, oem, options, config] = engine.createWorker.mock.calls[0]!;
    expect([langs, oem, config]).toEqual(['eng', 1, undefined]);
    expect(options).toEqual({
      workerPath: '/assets/ocr/worker.min.js',
      corePath: '/assets/ocr/tesseract-core-simd-lstm.wasm.js',
      langPath: '/assets/ocr',
      cacheMethod: 'none',
      gzip: true,
      errorHandler: expect.any(Function),
    });
    expect(worker.terminate).not.toHaveBeenCalled();
    expect(lines('debug')).toEqual([['ocrService: creating Tesseract worker'], ['ocrService: Tesseract worker created']]);
  });

  it('shares one creation between callers that arrive during it', async () => {
    const { getOcrWorker } = await loadService();
    const worker = fakeWorker();
    let finish!: (w: unknown) => void;
    engine.createWorker.mockReturnValue(new Promise((resolve) => (finish = resolve)));
    const first = getOcrWorker();
    const second = getOcrWorker();
    finish(worker);
    expect(await first).toBe(worker);
    expect(await second).toBe(worker);
    expect(engine.createWorker).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the creation rejects', 'NetworkError: Load failed', (fail: (why: unknown) => void) => fail('NetworkError: Load failed')],
    [
      'the engine reports the failure through its error handler only',
      'Network error while fetching /assets/ocr/eng.traineddata.gz. Response code: 404',
      (_fail: (why: unknown) => void, options: { errorHandler: (why: unknown) => void }) => {
        options.errorHandler('Error: Network error while fetching /assets/ocr/eng.traineddata.gz. Response code: 404');
      },
    ],
  ])('stores nothing when %s, and the next call tries again', async (_what, message, failure) => {
    const { getOcrWorker } = await loadService();
    engine.createWorker.mockImplementationOnce(
      (_l: string, _o: number, options: { errorHandler: (why: unknown) => void }) =>
        new Promise((_resolve, reject) => failure(reject, options)),
    );
    const waiting = [getOcrWorker(), getOcrWorker()];
    for (const call of waiting) await expect(call).rejects.toMatchObject({ message });
    expect(engine.createWorker).toHaveBeenCalledTimes(1);

    const worker = fakeWorker();
    engine.createWorker.mockResolvedValueOnce(worker);
    expect(await getOcrWorker()).toBe(worker);
    expect(engine.createWorker).toHaveBeenCalledTimes(2);
  });

  it('gives up on a creation that never settles, and discards a worker that comes too late', async () => {
    vi.useFakeTimers();
    const { createOcrWorker, OCR_WORKER_LOCATIONS } = await loadService();
    const late = fakeWorker();
    let finish!: (w: unknown) => void;
    engine.createWorker.mockReturnValue(new Promise((resolve) => (finish = resolve)));
    const creation = createOcrWorker(OCR_WORKER_LOCATIONS, 5000);
    const outcome = expect(creation).rejects.toThrow('the OCR engine did not start within 5 s');
    await vi.advanceTimersByTimeAsync(5000);
    await outcome;
    finish(late);
    await vi.advanceTimersByTimeAsync(0);
    expect(late.terminate).toHaveBeenCalledTimes(1);
  });

  it('ignores the error handler once the worker is ready (a failed job rejects its own call)', async () => {
    const { getOcrWorker } = await loadService();
    const worker = fakeWorker();
    engine.createWorker.mockResolvedValue(worker);
    expect(await getOcrWorker()).toBe(worker);
    const options = engine.createWorker.mock.calls[0]![2] as { errorHandler: (why: unknown) => void };
    expect(() => options.errorHandler('recognize failed')).not.toThrow();
    expect(await getOcrWorker()).toBe(worker);
  });
});

describe('extractDocumentText', () => {
  it.each([
    ['at least 120 characters: first stage, no recognition', 120, false],
    ['119 characters: second stage keeps the page text', 119, false],
    ['40 characters: not recognised', 40, false],
    ['39 characters: recognised', 39, true],
  ])('%s', async (_what, length, recognised) => {
    const { extractDocumentText } = await loadService();
    const worker = fakeWorker('RECOGNISED TEXT');
    engine.createWorker.mockResolvedValue(worker);
    const page = fakePage({ items: nativeTextOfLength(length) });
    const result = await extractDocumentText(fakeDocument(page));
    expect(result).toBe(recognised ? 'RECOGNISED TEXT' : 'x'.repeat(length));
    expect(page.render).toHaveBeenCalledTimes(recognised ? 1 : 0);
    expect(engine.createWorker).toHaveBeenCalledTimes(recognised ? 1 : 0);
  });

  it('keeps the short native text when recognition yields only white space', async () => {
    const { extractDocumentText } = await loadService();
    engine.createWorker.mockResolvedValue(fakeWorker(' \n\t \n '));
    const page = fakePage({ items: nativeTextOfLength(39) });
    expect(await extractDocumentText(fakeDocument(page))).toBe('x'.repeat(39));
    expect(lines('warn')).toEqual([]);
  });

  it('recognises a scanned page and writes every trace line in order', async () => {
    const { extractDocumentText } = await loadService();
    engine.createWorker.mockResolvedValue(fakeWorker('PURCHASE  ORDER \n\n\n\nNo. 4711\n'));
    const page = fakePage({ items: [] });
    const pdf = fakeDocument(page);
    expect(await extractDocumentText(pdf)).toBe('PURCHASE ORDER\n\nNo. 4711');
    expect(pdf.getPage.mock.calls).toEqual([[1], [1]]);
    expect(lines('debug')).toEqual([
      ['ocrService: page 1 native text length=0'],
      ['ocrService: performing OCR on page 1'],
      ['ocrService: creating Tesseract worker'],
      ['ocrService: Tesseract worker created'],
      ['ocrService: running Tesseract.recognize on top-half canvas'],
      ['ocrService: OCR result length', 29],
      ['ocrService: page 1 ocrText length=24'],
    ]);
    expect([...lines('warn'), ...lines('error'), ...lines('log'), ...lines('info')]).toEqual([]);
  });

  it('still asks for page 1 of a document that reports no pages; both stages failing give ""', async () => {
    const { extractDocumentText } = await loadService();
    const failure = new Error('Invalid page request.');
    for (const numPages of [0, undefined]) {
      logs.length = 0;
      const pdf = { numPages, getPage: vi.fn(async () => Promise.reject(failure)) };
      expect(await extractDocumentText(pdf)).toBe('');
      expect(pdf.getPage.mock.calls).toEqual([[1], [1]]);
      expect(lines('warn')).toEqual([
        ['Native extraction failed on page 1:', failure],
        ['OCR failed on page 1:', failure],
      ]);
    }
  });

  it('considers only page 1 of a longer document', async () => {
    const { extractDocumentText } = await loadService();
    const page = fakePage({ items: nativeTextOfLength(50) });
    const pdf = fakeDocument(page, 7);
    await extractDocumentText(pdf);
    expect(pdf.getPage.mock.calls).toEqual([[1]]);
  });

  it.each([
    ['recognition fails', { recognizeError: new Error('engine crashed') }],
    ['worker creation fails', { createError: 'NetworkError: Load failed' }],
    ['rendering fails', { renderError: new Error('canvas lost') }],
  ])('falls back to the short native text when %s', async (_what, fault) => {
    const { extractDocumentText } = await loadService();
    const worker = fakeWorker();
    if ('recognizeError' in fault) worker.recognize.mockRejectedValue(fault.recognizeError);
    if ('createError' in fault) engine.createWorker.mockRejectedValue(fault.createError);
    else engine.createWorker.mockResolvedValue(worker);
    const page = fakePage({
      items: [{ str: 'short', transform: [1, 0, 0, 1, 0, 700] }],
      ...('renderError' in fault ? { renderError: fault.renderError } : {}),
    });
    expect(await extractDocumentText(fakeDocument(page))).toBe('short');
    const warnings = lines('warn');
    expect(warnings).toHaveLength(1);
    expect(warnings[0]![0]).toBe('OCR failed on page 1:');
    expect(String(warnings[0]![1])).toMatch(/engine crashed|NetworkError: Load failed|canvas lost/);
  });

  it.each([
    ['passed the drawing limits: later extractions draw it no more', false, 1],
    ['only waited too long for its turn: the next extraction tries again', true, 2],
  ])('a page whose recognition drawing %s', async (_what, waited, renders) => {
    const { extractDocumentText } = await loadService();
    // The service's own copy of the module, loaded anew with it.
    const limits = await import('../pdf/drawingLimits');
    const pastLimits = await import('../pdf/documentsPastLimits');
    engine.createWorker.mockResolvedValue(fakeWorker());
    const overrun = new limits.RenderBudgetError('the page holds more than 1000000 drawing operations', waited);
    const page = fakePage({ items: [{ str: 'short', transform: [1, 0, 0, 1, 0, 700] }], renderError: overrun });
    const pdf = fakeDocument(page);
    expect(await extractDocumentText(pdf)).toBe('short');
    expect(await extractDocumentText(pdf)).toBe('short');
    expect(page.render).toHaveBeenCalledTimes(renders);
    expect(lines('warn').map(([text, error]) => [text, (error as Error).name])).toEqual([
      ['OCR failed on page 1:', 'RenderBudgetError'],
      ['OCR failed on page 1:', 'RenderBudgetError'],
    ]);
    expect(pastLimits.drawingPassedLimits(pdf)).toBe(!waited);
  });

  describe('a page whose text passes the read limit', () => {
    const top = [
      { str: 'PURCHASE ORDER PO-4521', transform: [1, 0, 0, 1, 72, 700], hasEOL: true },
      { str: 'BILL TO: HARBOUR SUPPLIES LTD, 14 QUAY ROAD, PORTSMOUTH, SHIPPING DEPARTMENT', transform: [1, 0, 0, 1, 72, 680], hasEOL: true },
      { str: 'DELIVERY BY 12 MARCH, TERMS NET 30, REFERENCE ON EVERY INVOICE', transform: [1, 0, 0, 1, 72, 660], hasEOL: true },
    ];
    // 250,000 four-letter items on the lower half.
    const flood = Array.from({ length: 250_000 }, () => ({ str: 'WXYZ', transform: [1, 0, 0, 1, 72, 100] }));

    it('gives the top half read up to the limit, without recognition', async () => {
      const { extractDocumentText } = await loadService();
      const page = fakePage({ items: [...top, ...flood], chunk: 5000 });
      const text = await extractDocumentText(fakeDocument(page));
      expect(text).toMatch(/^PURCHASE ORDER PO-4521\n BILL TO: HARBOUR SUPPLIES LTD/);
      expect(text.length).toBeGreaterThanOrEqual(120);
      expect(page.render).not.toHaveBeenCalled();
      expect(lines('warn')).toEqual([['Text read up to its limit: the page holds more than 100000 text items']]);
    });

    it('is recognised when the kept text is short and only the text limit was met', async () => {
      const { extractDocumentText } = await loadService();
      engine.createWorker.mockResolvedValue(fakeWorker('PURCHASE ORDER PO-7340 FROM THE SCAN'));
      const page = fakePage({ items: [top[0], ...flood], chunk: 5000 });
      expect(await extractDocumentText(fakeDocument(page))).toBe('PURCHASE ORDER PO-7340 FROM THE SCAN');
      expect(page.render).toHaveBeenCalledTimes(1);
    });
  });

  it('goes on to recognition when the text content fails', async () => {
    const { extractDocumentText } = await loadService();
    engine.createWorker.mockResolvedValue(fakeWorker('FROM OCR'));
    const failure = new Error('TypeError: undefined is not a function');
    const page = fakePage({ textError: failure });
    expect(await extractDocumentText(fakeDocument(page))).toBe('FROM OCR');
    expect(lines('warn')).toEqual([['Native extraction failed on page 1:', failure]]);
  });

  it('answers "" at once, with no log line, for a missing document or one without page fetch', async () => {
    const { extractDocumentText } = await loadService();
    for (const pdf of [null, undefined, {}, { getPage: 'not a function' }]) {
      expect(await extractDocumentText(pdf as never)).toBe('');
    }
    expect(logs).toEqual([]);
  });

  it('logs any other failure as "OCR error:" and answers ""', async () => {
    const { extractDocumentText } = await loadService();
    const failure = new Error('page count unreadable');
    const pdf = {
      get numPages(): number {
        throw failure;
      },
      getPage: vi.fn(),
    };
    expect(await extractDocumentText(pdf)).toBe('');
    expect(lines('error')).toEqual([['OCR error:', failure]]);
  });

  it('creates one worker for two extractions that start recognising at the same moment', async () => {
    const { extractDocumentText } = await loadService();
    const worker = fakeWorker('SHARED');
    let finish!: (w: unknown) => void;
    engine.createWorker.mockReturnValue(new Promise((resolve) => (finish = resolve)));
    const pages = [fakePage(), fakePage()];
    const [first, second] = pages.map((page) => extractDocumentText(fakeDocument(page)));
    // Both have rendered and asked for the worker before its creation completes.
    await vi.waitFor(() => pages.forEach((page) => expect(page.render).toHaveBeenCalled()));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(engine.createWorker).toHaveBeenCalledTimes(1);
    finish(worker);
    expect(await Promise.all([first, second])).toEqual(['SHARED', 'SHARED']);
    expect(engine.createWorker).toHaveBeenCalledTimes(1);
    expect(worker.recognize).toHaveBeenCalledTimes(2);
    expect(lines('debug').filter((l) => l[0] === 'ocrService: creating Tesseract worker')).toHaveLength(1);
  });
});
