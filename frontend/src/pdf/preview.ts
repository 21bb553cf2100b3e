/** Page-1 pictures: the card preview and the full-page view. */
import { CANVAS_2D_OPTIONS, releaseCanvas } from './canvas';
import type { PDFDocumentProxy } from './pdfjs';
import { noteDrawingPastLimits, noteDrawingWithinLimits } from './documentsPastLimits';
import { RenderBudgetError } from './drawingLimits';
import { renderWithinBudget } from './renderBudget';

export const PREVIEW_MIN_WIDTH = 300;
export const PREVIEW_MIN_HEIGHT = 170;
export const FULL_PAGE_SCALE = 1.7;

/**
 * The scale to render at: `scale` when above 1, otherwise the smallest scale
 * at which the page is at least 300 wide and 170 high.
 */
export function previewScale(baseWidth: number, baseHeight: number, scale = 1): number {
  if (scale > 1) return scale;
  return Math.max(PREVIEW_MIN_WIDTH / baseWidth, PREVIEW_MIN_HEIGHT / baseHeight);
}

/** Makes the canvas to draw into; tests outside a page replace it. */
type CanvasFactory = () => HTMLCanvasElement;
const domCanvas: CanvasFactory = () => document.createElement('canvas');
let makeCanvas: CanvasFactory = domCanvas;

export function setCanvasFactory(factory: CanvasFactory | null): void {
  makeCanvas = factory ?? domCanvas;
}

/**
 * Page 1 of `doc` drawn into a new canvas (see `previewScale`), or null after
 * a console error when anything fails. A page that passes the drawing limits
 * costs only its picture: the document stays open for its text, and is
 * noted (`drawingPassedLimits`) so that its owner can end it once nothing
 * holds it, since its worker may still hold what it decoded for the page.
 */
export async function renderPagePreview(doc: PDFDocumentProxy, scale = 1): Promise<HTMLCanvasElement | null> {
  let canvas: HTMLCanvasElement | undefined;
  try {
    const page = await doc.getPage(1);
    const base = page.getViewport({ scale: 1 });
    const viewport = page.getViewport({ scale: previewScale(base.width, base.height, scale) });
    canvas = makeCanvas();
    canvas.width = Math.floor(viewport.width);
    canvas.height = Math.floor(viewport.height);
    const context = canvas.getContext('2d', CANVAS_2D_OPTIONS);
    if (!context) throw new Error('no 2D context for the preview canvas');
    await renderWithinBudget(page, { canvas: null, canvasContext: context, viewport });
    // The picture is drawn: what pdf.js keeps to draw the page again can go.
    page.cleanup?.();
    noteDrawingWithinLimits(doc);
    return canvas;
  } catch (error) {
    console.error('PDF preview error:', error);
    // Half a picture is shown nowhere: its pixels go now, not at a collection
    // the web view may put off for minutes while heavy drawings go on.
    releaseCanvas(canvas);
    if (error instanceof RenderBudgetError && !error.waited) noteDrawingPastLimits(doc);
    return null;
  }
}
