/**
 * The bounds that follow the memory the window may use. The native side
 * works them out from the machine's memory and its control group's limit and
 * sets them on `window.__VELCOR_MEMORY__` before the page's scripts run; a
 * page without them (a browser under test) gets those of a large machine.
 */

/** What the native side gives. */
interface GivenBounds {
  /** How many page drawings run at once. */
  drawingsAtOnce: number;
  /** The drawing operations a page drawing may hold. */
  drawingOperations: number;
  /** The pixels of the largest image drawn. */
  imagePixels: number;
  /** The largest local file the native side reads into the page, in bytes. */
  largestFile: number;
}

export interface PageMemoryBounds extends GivenBounds {
  /** Files opened, drawn, recognised and extracted at once. */
  filesAtOnce: number;
  /** Their bytes together: one largest file's worth (a larger one goes alone). */
  fileBytesAtOnce: number;
}

const MiB = 1024 * 1024;

/**
 * Measured on a large machine; the native side gives these from 2 GB for the
 * page on (its largest file: a 2.5 GB page less the idle page's 384 MB over
 * three copies). The page holds a file once, in its record: the PDF
 * library's worker reads a large file in ranges from it (`openPdfDocument`),
 * and a small one whole; the native side holds it while it is handed over.
 */
const LARGE_MACHINE_GIVEN: GivenBounds = Object.freeze({
  drawingsAtOnce: 2,
  drawingOperations: 1_000_000,
  imagePixels: 150_000_000,
  largestFile: Math.floor(((2560 - 384) * MiB) / 3),
});

/**
 * Files worked on at once, per page drawing at once: one drawing while the
 * other file waits for its text or its recognition.
 */
const FILES_PER_DRAWING = 2;

function derived(given: GivenBounds): PageMemoryBounds {
  return Object.freeze({
    ...given,
    filesAtOnce: FILES_PER_DRAWING * given.drawingsAtOnce,
    fileBytesAtOnce: given.largestFile,
  });
}

export const LARGE_MACHINE_BOUNDS: PageMemoryBounds = derived(LARGE_MACHINE_GIVEN);

/** The bounds in `given`, each that is not a positive whole number taken from a large machine. */
export function pageMemoryBounds(given: unknown): PageMemoryBounds {
  const source = typeof given === 'object' && given !== null ? (given as Record<string, unknown>) : {};
  const pick = (key: keyof GivenBounds): number => {
    const value = source[key];
    return typeof value === 'number' && Number.isSafeInteger(value) && value > 0 ? value : LARGE_MACHINE_GIVEN[key];
  };
  return derived({
    drawingsAtOnce: pick('drawingsAtOnce'),
    drawingOperations: pick('drawingOperations'),
    imagePixels: pick('imagePixels'),
    largestFile: pick('largestFile'),
  });
}

/** This page's bounds. */
export const PAGE_MEMORY_BOUNDS: PageMemoryBounds = pageMemoryBounds(
  (globalThis as { __VELCOR_MEMORY__?: unknown }).__VELCOR_MEMORY__,
);
