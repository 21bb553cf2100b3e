/**
 * The 2D context options of every canvas the page draws into. A canvas the
 * web view may accelerate is drawn and shown through its GL layer, which
 * without a GPU is painted in software every frame for every such canvas
 * listed: a list of cards then slowed every later load (about half of a
 * file's load with 40 cards). Read-back canvases stay on the CPU, as pdf.js
 * keeps its own.
 */
export const CANVAS_2D_OPTIONS: CanvasRenderingContext2DSettings = Object.freeze({ willReadFrequently: true });

/**
 * Gives up a canvas's pixels at once, for a picture nothing shows any more:
 * the page would keep them until its next collection, and a Clear of a long
 * list let go of two pictures a card.
 */
export function releaseCanvas(canvas: HTMLCanvasElement | null | undefined): void {
  if (!canvas) return;
  canvas.width = 0;
  canvas.height = 0;
}
