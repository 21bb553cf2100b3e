/** The PDF library's entry points for the rest of the front-end. */
export {
  PDF_WORKER_SRC,
  closePdfDocument,
  installStreamAsyncIterator,
  loadPdfLibrary,
  openDocumentCount,
  openPdfDocument,
  setPdfLibraryLoader,
  type PDFDocumentProxy,
  type PDFPageProxy,
  type PdfLibrary,
} from './pdfjs';
export { CANVAS_2D_OPTIONS } from './canvas';
export {
  FULL_PAGE_SCALE,
  PREVIEW_MIN_HEIGHT,
  PREVIEW_MIN_WIDTH,
  previewScale,
  renderPagePreview,
  setCanvasFactory,
} from './preview';
export { ensureDocument } from '../model/actions';
