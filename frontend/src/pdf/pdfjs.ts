/**
 * The PDF library, loaded on demand: its module is a chunk of its own and its
 * worker script is one of the embedded assets.
 */
import type { PDFDocumentProxy } from 'pdfjs-dist';
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';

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
 * The PDF library with its worker location set and the stream polyfill in
 * place. The module system keeps the module once loaded, so only the first
 * call loads anything.
 */
export async function loadPdfLibrary(): Promise<PdfLibrary> {
  installStreamAsyncIterator();
  const pdfjs = await loader();
  if (pdfjs.GlobalWorkerOptions.workerSrc !== PDF_WORKER_SRC) {
    pdfjs.GlobalWorkerOptions.workerSrc = PDF_WORKER_SRC;
  }
  return pdfjs;
}

/**
 * Limits given to the library for every document: an image of more pixels
 * than this is left out of the drawing, with the library's warning (A0
 * scanned at 300 dpi has 139.5 million).
 */
export const PDF_DOCUMENT_LIMITS = Object.freeze({
  maxImageSize: 150_000_000,
});

/**
 * Opens a document from a copy of `bytes`: the library takes over the buffer
 * it is given, and the caller's bytes must stay usable for a later reopen.
 */
export async function openPdfDocument(bytes: Uint8Array): Promise<PDFDocumentProxy> {
  const pdfjs = await loadPdfLibrary();
  return pdfjs.getDocument({ data: bytes.slice(), ...PDF_DOCUMENT_LIMITS }).promise;
}

/**
 * Ends a document whose page passed the drawing limits. Its worker answers
 * the end only between two steps of its work, and one step may be inflating
 * a stream of a gigabyte; a worker the library made for this document alone
 * is therefore stopped at once (the library keeps it on the loading task),
 * and a worker shared through `workerPort` is left running. A stopped worker
 * answers nothing more, so the document refuses every later page request
 * itself instead of leaving it waiting.
 */
export async function endDocument(doc: PDFDocumentProxy): Promise<void> {
  const refusal = new Error('the document was closed: its first page passed the drawing limits');
  doc.getPage = () => Promise.reject(refusal);
  const pdfjs = await loadPdfLibrary();
  const task = doc.loadingTask as unknown as { destroy(): Promise<void>; _worker?: { destroy(): void } | null };
  const own = pdfjs.GlobalWorkerOptions.workerPort ? null : (task._worker ?? null);
  // Not awaited: with its worker gone, the document's end is never answered.
  void task.destroy().catch(() => {});
  own?.destroy();
}
