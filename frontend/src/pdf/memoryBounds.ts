/**
 * The bounds that follow the memory the window may use. The native side
 * works them out from the machine's memory and its control group's limit and
 * sets them on `window.__VELCOR_MEMORY__` before the page's scripts run; a
 * page without them (a browser under test) gets those of a large machine.
 */

export interface PageMemoryBounds {
  /** How many page drawings run at once. */
  drawingsAtOnce: number;
  /** The drawing operations a page drawing may hold. */
  drawingOperations: number;
  /** The pixels of the largest image drawn. */
  imagePixels: number;
}

/** Measured on a large machine; the native side gives these from 2 GB for the page on. */
export const LARGE_MACHINE_BOUNDS: PageMemoryBounds = Object.freeze({
  drawingsAtOnce: 2,
  drawingOperations: 1_000_000,
  imagePixels: 150_000_000,
});

/** The bounds in `given`, each that is not a positive whole number taken from a large machine. */
export function pageMemoryBounds(given: unknown): PageMemoryBounds {
  const source = typeof given === 'object' && given !== null ? (given as Record<string, unknown>) : {};
  const pick = (key: keyof PageMemoryBounds): number => {
    const value = source[key];
    return typeof value === 'number' && Number.isSafeInteger(value) && value > 0 ? value : LARGE_MACHINE_BOUNDS[key];
  };
  return Object.freeze({
    drawingsAtOnce: pick('drawingsAtOnce'),
    drawingOperations: pick('drawingOperations'),
    imagePixels: pick('imagePixels'),
  });
}

/** This page's bounds. */
export const PAGE_MEMORY_BOUNDS: PageMemoryBounds = pageMemoryBounds(
  (globalThis as { __VELCOR_MEMORY__?: unknown }).__VELCOR_MEMORY__,
);
