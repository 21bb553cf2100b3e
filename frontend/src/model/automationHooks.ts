/**
 * Entry points for the window tests and the benchmark, put on
 * `window.__velcorFlows`: loading files without the file dialog, the steps
 * of `extractOne` timed one by one, and commands held on their way so that a
 * test can change a file at a chosen point of a flow. Only a page controlled
 * by WebDriver loads this module (see main.tsx).
 */
import { defaultFrameworkLoaders, invokeCommand, setFrameworkLoaders, type CoreModule, type InvokeOptions } from '../bridge/bridge';
import { isFileBytes, toByteArray } from '../bridge/fileBytes';
import { extractDocumentText } from '../ocr/ocrService';
import { closePdfDocument, openDocumentCount, openPdfDocument, renderPagePreview, type PDFDocumentProxy } from '../pdf';
import { setRenderLimits, type RenderLimits } from '../pdf/drawingLimits';
import { libraryFacts, type LibraryFacts } from '../pdf/libraryFacts';
import { readFieldCache, saveFieldCache } from '../text/fieldCache';
import { extractWithRules } from '../text/fieldRules';
import { AdvancedNoiseFilter } from '../text/noiseFilter';
import { baseName, loadFile } from './actions';
import { newReadToken } from './bytesOnDisk';
import { fileRecords } from './state';

export type StepTimes = Record<'read' | 'open' | 'text' | 'filter' | 'rules' | 'cacheRead' | 'cacheWrite', number>;

async function timed<T>(work: () => T | Promise<T>): Promise<[T, number]> {
  const start = performance.now();
  const value = await work();
  return [value, performance.now() - start];
}

/** Web Workers the page has made, by script URL; counted from the moment this module loads. */
const workersMade = new Map<string, number>();
if (typeof globalThis.Worker === 'function') {
  globalThis.Worker = new Proxy(globalThis.Worker, {
    construct(target, args, newTarget) {
      const url = String(args[0]);
      workersMade.set(url, (workersMade.get(url) ?? 0) + 1);
      return Reflect.construct(target, args, newTarget) as object;
    },
  });
}

// ---- commands held on their way ------------------------------------------------------

/** Where a call is held: before it is sent, or after its answer came and before the page sees it. */
export type HoldStage = 'send' | 'answer';

/** Holds asked for and not yet taken by a call, in order, by command. */
const armedHolds = new Map<string, HoldStage[]>();
/** Calls being held, oldest first, by command: each one's release. */
const heldCalls = new Map<string, Array<() => void>>();
const heldWaiters = new Map<string, Array<() => void>>();
/** Calls sent, and the time of each from send to answer (holds not counted), by command. */
const commandCalls = new Map<string, { count: number; ms: number[] }>();

function hold(command: string): Promise<void> {
  return new Promise<void>((resolve) => {
    heldCalls.set(command, [...(heldCalls.get(command) ?? []), resolve]);
    for (const wake of heldWaiters.get(command)?.splice(0) ?? []) wake();
  });
}

function holdingCore(core: CoreModule): CoreModule {
  return {
    async invoke(cmd: string, args?: object, options?: InvokeOptions): Promise<unknown> {
      // A call takes the first hold asked for its command, whatever its stage.
      const stage = armedHolds.get(cmd)?.shift();
      if (stage === 'send') await hold(cmd);
      const entry = commandCalls.get(cmd) ?? { count: 0, ms: [] };
      commandCalls.set(cmd, entry);
      entry.count += 1;
      const start = performance.now();
      try {
        return await (options ? core.invoke(cmd, args, options) : core.invoke(cmd, args));
      } finally {
        entry.ms.push(performance.now() - start);
        if (stage === 'answer') await hold(cmd);
      }
    },
  };
}

let heldCore: Promise<CoreModule> | null = null;
setFrameworkLoaders({
  core: () =>
    (heldCore ??= defaultFrameworkLoaders.core().then(holdingCore, (failure: unknown) => {
      heldCore = null; // the bridge falls back on the bundle; a later call tries again
      throw failure;
    })),
});

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
const settle = async () => {
  await nextFrame();
  await nextFrame();
  await new Promise<void>((resolve) => setTimeout(resolve, 50));
};

/**
 * Until `count` cards show a picture: a card's canvas takes its size when the
 * card is built and its picture after the next frame, so the frame after the
 * last one sized is waited for too.
 */
async function untilCardsDrawn(count: number): Promise<void> {
  const sized = () =>
    [...document.querySelectorAll<HTMLCanvasElement>('.card .preview-wrap canvas')].filter((c) => c.width > 0).length;
  while (sized() < count) await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
  await nextFrame();
}

/** Documents of records the tests asked to keep an eye on, by record name. */
const watchedDocuments = new Map<string, PDFDocumentProxy>();

export const flowsHooks = {
  /** Holds the next call of `command` not yet held: before it is sent, or after its answer came. */
  holdNext(command: string, stage: HoldStage = 'send'): void {
    armedHolds.set(command, [...(armedHolds.get(command) ?? []), stage]);
  },

  /** Until a call of `command` is held. */
  async untilHeld(command: string): Promise<true> {
    while (!heldCalls.get(command)?.length) {
      await new Promise<void>((wake) => heldWaiters.set(command, [...(heldWaiters.get(command) ?? []), wake]));
    }
    return true;
  },

  /** Lets the oldest held call of `command` go on; false when none is held. */
  release(command: string): boolean {
    const next = heldCalls.get(command)?.shift();
    next?.();
    return next !== undefined;
  },

  /** Forgets every hold asked for and lets every held call go on (a test's cleanup). */
  releaseAll(): void {
    armedHolds.clear();
    for (const calls of heldCalls.values()) for (const next of calls.splice(0)) next();
  },

  /** Per command: the calls sent since this module loaded, and each one's time to its answer in ms. */
  commandCalls(): Record<string, { count: number; ms: number[] }> {
    return Object.fromEntries([...commandCalls].map(([cmd, { count, ms }]) => [cmd, { count, ms: ms.slice() }]));
  },

  /** Loads the files as the file picker's paths would be (no dialog for a hundred files). */
  async load(paths: string[]): Promise<number> {
    for (const path of paths) {
      const readToken = newReadToken();
      const bytes = await invokeCommand('read_file', { path, readToken });
      if (isFileBytes(bytes)) await loadFile(baseName(path), path, toByteArray(bytes), false, readToken);
    }
    return paths.length;
  },

  /**
   * Replaces the drawing limits of later drawings (null: the defaults), so
   * that a test can make a heavy page pass the time limit whatever the
   * machine's speed.
   */
  setDrawingLimits(limits: Partial<RenderLimits> | null): void {
    setRenderLimits(limits);
  },

  /** pdf.js's members and operation table as the drawing code reads them, on page 1 of the file at `path` (see `libraryFacts`). */
  async libraryFacts(path: string): Promise<LibraryFacts> {
    const bytes = await invokeCommand('read_file', { path });
    return libraryFacts(toByteArray(isFileBytes(bytes) ? bytes : []));
  },

  /** Workers made so far, the listed records, and how many opened documents are not destroyed. */
  documents(): { workers: Record<string, number>; listed: number; open: number; listedWithDocument: number } {
    return {
      workers: Object.fromEntries(workersMade),
      listed: fileRecords.value.length,
      open: openDocumentCount(),
      listedWithDocument: fileRecords.value.filter((r) => r.pdfDoc !== null).length,
    };
  },

  /** Remembers the document of the listed record `name`, so that its end can be seen after the record has gone. */
  watchDocument(name: string): boolean {
    const doc = fileRecords.value.find((r) => r.name === name)?.pdfDoc;
    if (doc) watchedDocuments.set(name, doc);
    return !!doc;
  },

  watchedDestroyed(name: string): boolean | null {
    return watchedDocuments.get(name)?.loadingTask.destroyed ?? null;
  },

  /**
   * Per file, in ms: `loadFile` from the bytes to the stored picture, and
   * pdf.js alone opening the same bytes on the page's worker and drawing the
   * same picture (then closing it). The page is left to settle (two frames)
   * before each, so that neither pays for the other's drawing of the page.
   * The reads are not counted.
   */
  async timeLoads(paths: string[]): Promise<{ load: number[]; pdfjs: number[] }> {
    const load: number[] = [];
    const pdfjs: number[] = [];
    for (const path of paths) {
      const bytes = await invokeCommand('read_file', { path });
      if (!isFileBytes(bytes)) continue;
      const data = Uint8Array.from(bytes);
      await settle();
      const [doc, own] = await timed(async () => {
        const opened = await openPdfDocument(data);
        await renderPagePreview(opened);
        return opened;
      });
      pdfjs.push(own);
      await closePdfDocument(doc);
      await settle();
      const [, ours] = await timed(async () => {
        await loadFile(baseName(path), path, data, false);
      });
      load.push(ours);
    }
    return { load, pdfjs };
  },

  /**
   * The road of picked files as `browseFiles` goes it, in ms: from the first
   * read until every listed card shows its picture (the cards' copies are
   * drawn a frame after their record changes). Beside it, in the same page,
   * pdf.js alone opening the same bytes on the page's worker and drawing the
   * same pictures, one file after another (the reads not counted): its
   * documents kept open until all are drawn, as the cards' are, and (run
   * first) each closed after its picture.
   */
  async timeRoad(
    paths: string[],
    pdfjsFirst = true,
  ): Promise<{ roadMs: number; pdfjsMs: number; pdfjsClosingEachMs: number; files: number }> {
    const own = async (closeEach: boolean) => {
      const data: Uint8Array[] = [];
      for (const path of paths) {
        const bytes = await invokeCommand('read_file', { path });
        if (isFileBytes(bytes)) data.push(Uint8Array.from(bytes));
      }
      await settle();
      const docs: PDFDocumentProxy[] = [];
      const [, ms] = await timed(async () => {
        for (const bytes of data) {
          const doc = await openPdfDocument(bytes);
          await renderPagePreview(doc);
          if (closeEach) await closePdfDocument(doc);
          else docs.push(doc);
        }
      });
      for (const doc of docs) await closePdfDocument(doc);
      await settle();
      return ms;
    };
    const road = async () => {
      const listed = fileRecords.value.length;
      const [, ms] = await timed(async () => {
        await flowsHooks.load(paths);
        await untilCardsDrawn(listed + paths.length);
      });
      await settle();
      return ms;
    };
    let pdfjsMs: number;
    let roadMs: number;
    const pdfjsClosingEachMs = await own(true);
    if (pdfjsFirst) {
      pdfjsMs = await own(false);
      roadMs = await road();
    } else {
      roadMs = await road();
      pdfjsMs = await own(false);
    }
    return { roadMs, pdfjsMs, pdfjsClosingEachMs, files: paths.length };
  },

  async split(paths: string[]): Promise<StepTimes[]> {
    const log = console.log;
    console.log = () => {}; // the noise filter's statistics line would dominate the text step
    try {
      const result: StepTimes[] = [];
      for (const path of paths) {
        const [bytes, read] = await timed(() => invokeCommand('read_file', { path }));
        const [pdf, open] = await timed(() => openPdfDocument(toByteArray(isFileBytes(bytes) ? bytes : [])));
        const [raw, text] = await timed(() => extractDocumentText(pdf));
        const [clean, filter] = await timed(() => AdvancedNoiseFilter.cleanText(raw));
        const [, rules] = await timed(() => extractWithRules(clean, ['ORDER', 'TO']));
        const [cache, cacheRead] = await timed(() => readFieldCache());
        const [, cacheWrite] = await timed(() => saveFieldCache(cache ?? { fields: {} }));
        await pdf.loadingTask.destroy();
        result.push({ read, open, text, filter, rules, cacheRead, cacheWrite });
      }
      return result;
    } finally {
      console.log = log;
    }
  },
};

export function installFlowsHooks(target: object): void {
  Object.defineProperty(target, '__velcorFlows', { value: Object.freeze(flowsHooks), configurable: true });
}
