/**
 * The PDF library, loaded on demand: its module is a chunk of its own and its
 * worker script is one of the embedded assets.
 */
import type { PDFDocumentProxy, PDFWorker } from 'pdfjs-dist';
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';
import { checkLoadingTask, stopOwnWorker, useLibrary } from './libraryInternals';
import { PAGE_MEMORY_BOUNDS } from './memoryBounds';
import { useOperationTable } from './operationWeights';

export type { PDFDocumentProxy, PDFPageProxy } from 'pdfjs-dist';

export type PdfLibrary = typeof import('pdfjs-dist');

/** Where the library's worker script is served from. */
export const PDF_WORKER_SRC: string = workerUrl;

/**
 * Gives `ReadableStream` async iteration where the web view lacks it
 * (WebKitGTK): pdf.js reads text content with `for await` over a stream.
 * Does nothing where the feature exists.
 */
export function installStreamAsyncIterator(scope: { ReadableStream?: unknown } = globalThis): void {
  if (typeof scope.ReadableStream !== 'function') return;
  const proto = (scope.ReadableStream as { prototype: object }).prototype;
  if (Symbol.asyncIterator in proto) return;

  async function* iterate(this: ReadableStream<unknown>, options?: { preventCancel?: boolean }) {
    const reader = this.getReader();
    let finished = false;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) {
          finished = true;
          return;
        }
        yield value;
      }
    } finally {
      // Leaving the loop early cancels the stream, as the built-in iterator does.
      if (!finished && !options?.preventCancel) await reader.cancel().catch(() => {});
      reader.releaseLock();
    }
  }
  Object.defineProperty(proto, Symbol.asyncIterator, {
    value: iterate,
    writable: true,
    configurable: true,
  });
  if (!('values' in proto)) {
    Object.defineProperty(proto, 'values', { value: iterate, writable: true, configurable: true });
  }
}

/** Loads the library; tests may replace it. */
type LibraryLoader = () => Promise<PdfLibrary>;
const importLibrary: LibraryLoader = () => import('pdfjs-dist');
let loader: LibraryLoader = importLibrary;

/** Replaces the library loader (tests); null restores the real one. */
export function setPdfLibraryLoader(replacement: LibraryLoader | null): void {
  loader = replacement ?? importLibrary;
}

/**
 * The one PDF worker of the page. pdf.js starts a new Web Worker (and parses
 * its worker script again) for every document it is not given a worker for.
 */
let pageWorker: PDFWorker | null = null;

function sharedWorker(pdfjs: PdfLibrary): PDFWorker {
  if (pageWorker && !pageWorker.destroyed) return pageWorker;
  const worker = new pdfjs.PDFWorker();
  pageWorker = worker;
  // A worker that could not be made fails the documents waiting on it with
  // the library's own error; the next open tries a new one.
  worker.promise.catch(() => {
    if (pageWorker === worker) pageWorker = null;
  });
  return worker;
}

/**
 * The library with its worker location set, the page's PDF worker made and
 * the stream polyfill in place. The module system keeps the module once
 * loaded, so only the first call loads anything.
 */
export async function loadPdfLibrary(): Promise<PdfLibrary> {
  return (await libraryAndWorker()).pdfjs;
}

/** The library last loaded, whose members and operation table are in use. */
let known: PdfLibrary | null = null;

async function libraryAndWorker(): Promise<{ pdfjs: PdfLibrary; worker: PDFWorker }> {
  installStreamAsyncIterator();
  const pdfjs = await loader();
  if (pdfjs !== known) {
    known = pdfjs;
    useLibrary(pdfjs);
    useOperationTable(pdfjs.OPS);
  }
  if (pdfjs.GlobalWorkerOptions.workerSrc !== PDF_WORKER_SRC) {
    pdfjs.GlobalWorkerOptions.workerSrc = PDF_WORKER_SRC;
  }
  return { pdfjs, worker: sharedWorker(pdfjs) };
}

/**
 * Limits given to the library for every document: an image of more pixels
 * than this is left out of the drawing, with the library's warning (A0
 * scanned at 300 dpi has 139.5 million; the bound is 150 million, fewer,
 * down to 40 million, where the window has less than 2 GB for its page).
 */
export const PDF_DOCUMENT_LIMITS = Object.freeze({
  maxImageSize: PAGE_MEMORY_BOUNDS.imagePixels,
});

/**
 * From this size on, the worker reads a document's bytes in ranges from the
 * caller's own buffer instead of holding a whole copy of the file: a 200 MB
 * file whose page 1 needs little grew the web process by 206 MB with a copy
 * and by 6-7 MB this way (WebKitGTK 2.50, and so in Chromium), and opened
 * and drew in 155-346 ms instead of 1.0-1.4 s. Smaller files go whole: a
 * heavy page parsed from ranges starts its parse again at each missing
 * range, which took a 6 MB page of drawings from 12 s to over 3 minutes.
 */
export const RANGES_FROM_BYTES = 64 << 20;
const RANGE_CHUNK_BYTES = 1 << 20;

/** What the library is given of `bytes`: a copy, or ranges copied from them as its worker asks. */
function documentSource(pdfjs: PdfLibrary, bytes: Uint8Array): object {
  if (bytes.length < RANGES_FROM_BYTES) return { data: bytes.slice() };
  // Every range is a copy: the library takes over the buffers it is given.
  const range = new pdfjs.PDFDataRangeTransport(bytes.length, bytes.slice(0, RANGE_CHUNK_BYTES));
  range.requestDataRange = (begin: number, end: number) => range.onDataRange(begin, bytes.slice(begin, end));
  // No fetching of the rest behind the pages asked for.
  return { range, length: bytes.length, rangeChunkSize: RANGE_CHUNK_BYTES, disableAutoFetch: true, disableStream: true };
}

/**
 * Opens a document of `bytes` on the page's worker, from a copy or, for a
 * large file, from ranges of them (`documentSource`): the library takes over
 * the buffers it is given, and the caller's bytes must stay usable for a
 * later reopen. A document that fails to open leaves nothing in the worker.
 * With `ownWorker`, the library makes a worker for this document alone,
 * which `endDocument` can stop at once, whatever it is busy with.
 */
export async function openPdfDocument(bytes: Uint8Array, { ownWorker = false } = {}): Promise<PDFDocumentProxy> {
  const { pdfjs, worker } = await libraryAndWorker();
  const task = pdfjs.getDocument({ ...documentSource(pdfjs, bytes), ...(ownWorker ? {} : { worker }), ...PDF_DOCUMENT_LIMITS });
  if (ownWorker) checkLoadingTask(task);
  try {
    const doc = await task.promise;
    if (opened.size >= 256) openDocumentCount(); // drops the ended ones
    opened.add(new WeakRef(doc));
    return doc;
  } catch (error) {
    await task.destroy().catch(() => {});
    throw error;
  }
}

/** Documents opened here, to count those not yet destroyed (the window tests read it). */
const opened = new Set<WeakRef<PDFDocumentProxy>>();

/** How many documents `openPdfDocument` opened that are not destroyed yet. */
export function openDocumentCount(): number {
  let open = 0;
  for (const ref of opened) {
    const doc = ref.deref();
    if (!doc || doc.loadingTask.destroyed) opened.delete(ref);
    else open += 1;
  }
  return open;
}

/** Ends a document: its share of the worker and what the page kept of it. */
export async function closePdfDocument(doc: PDFDocumentProxy): Promise<void> {
  if (documentEnded(doc)) return;
  await doc.loadingTask.destroy();
}

/** Whether the document has been ended (`closePdfDocument`, `endDocument`). */
export function documentEnded(doc: PDFDocumentProxy): boolean {
  return doc.loadingTask.destroyed === true;
}

/**
 * Ends a document whose page passed the drawing limits. The page's worker
 * answers the end only between two steps of its work, and one step may be
 * inflating a stream of a gigabyte; the end is therefore not awaited, and the
 * document refuses every later page request itself instead of queueing more
 * work for that page behind it. The worker shared by every document stays; a
 * worker the library made for this document alone is stopped at once.
 */
export function endDocument(doc: PDFDocumentProxy): void {
  if (documentEnded(doc)) return;
  const refusal = new Error('the document was closed: its first page passed the drawing limits');
  doc.getPage = () => Promise.reject(refusal);
  closePdfDocument(doc).catch(() => {});
  stopOwnWorker(doc.loadingTask);
}
