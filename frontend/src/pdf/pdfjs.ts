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
 * Limits given to the library for every document. An image of more pixels
 * than `maxImageSize` is left out of the drawing, with the library's warning
 * (A0 scanned at 300 dpi has 139.5 million); an image larger than
 * `canvasMaxAreaInBytes` (RGBA) is scaled down in the worker before it
 * travels to the page, which no page drawing here needs at full size.
 */
export const PDF_DOCUMENT_LIMITS = Object.freeze({
  maxImageSize: 150_000_000,
  canvasMaxAreaInBytes: 4 * 64 * 1024 * 1024,
});

/**
 * Opens a document from a copy of `bytes`: the library takes over the buffer
 * it is given, and the caller's bytes must stay usable for a later reopen.
 */
export async function openPdfDocument(bytes: Uint8Array): Promise<PDFDocumentProxy> {
  const pdfjs = await loadPdfLibrary();
  return pdfjs.getDocument({ data: bytes.slice(), ...PDF_DOCUMENT_LIMITS }).promise;
}
