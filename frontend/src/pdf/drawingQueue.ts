/**
 * The queue of drawings: a few at once, and one drawing of a page at a time.
 */
import { waitedTooLong, type RenderLimits } from './drawingLimits';
import { PAGE_MEMORY_BOUNDS } from './memoryBounds';

/**
 * How many drawings run at once: two, one where the window has less than
 * 2 GB for its page. A drawing holds the page's list of operations in memory
 * until it ends (a heavy drawing some hundred megabytes before its limit
 * stops it), so twenty heavy pages drawn together would fill the web
 * process; the others wait their turn.
 */
export const DRAWINGS_AT_ONCE = PAGE_MEMORY_BOUNDS.drawingsAtOnce;

/**
 * The drawing of each page under way: a later drawing of the same page waits
 * for it. The library would have the later one read the same list of
 * operations from its start, and a drawing lets go of what it has drawn.
 */
const pageDrawings = new WeakMap<object, Promise<void>>();

let drawingsRunning = 0;
const drawingTurns: (() => void)[] = [];

/** Resolves once the drawing may run; `cancel` leaves the queue before then. */
function drawingTurn(): { ready: Promise<void>; cancel(): void } {
  if (drawingsRunning < DRAWINGS_AT_ONCE) {
    drawingsRunning += 1;
    return { ready: Promise.resolve(), cancel: () => {} };
  }
  let grant!: () => void;
  const ready = new Promise<void>((resolve) => {
    grant = () => {
      drawingsRunning += 1;
      resolve();
    };
  });
  drawingTurns.push(grant);
  return {
    ready,
    cancel: () => {
      const at = drawingTurns.indexOf(grant);
      if (at >= 0) drawingTurns.splice(at, 1);
    },
  };
}

function endDrawingTurn(): void {
  drawingsRunning -= 1;
  drawingTurns.shift()?.();
}

/**
 * Runs `draw` once the page's earlier drawing has ended and a turn among the
 * drawings is free; rejects with `RenderBudgetError` (as a wait) when that
 * takes `limits.waitMs`.
 */
export async function drawInTurn(page: object, limits: RenderLimits, draw: () => Promise<void>): Promise<void> {
  // One drawing of a page at a time; the next waits as for a turn.
  const before = pageDrawings.get(page);
  let done!: () => void;
  const mine = new Promise<void>((resolve) => (done = resolve));
  pageDrawings.set(page, mine);
  try {
    await drawAfter(before, limits, draw);
  } finally {
    done();
    if (pageDrawings.get(page) === mine) pageDrawings.delete(page);
  }
}

async function drawAfter(before: Promise<void> | undefined, limits: RenderLimits, draw: () => Promise<void>): Promise<void> {
  const waitMs = limits.waitMs;
  const started = performance.now();
  if (before) await before;
  // The wait for a turn among the drawings counts as waiting for the worker.
  let waitClock: ReturnType<typeof setTimeout> | undefined;
  const turn = drawingTurn();
  try {
    await new Promise<void>((resolve, reject) => {
      if (waitMs !== undefined) {
        waitClock = setTimeout(() => reject(waitedTooLong(limits, false)), Math.max(0, waitMs - (performance.now() - started)));
      }
      turn.ready.then(resolve);
    });
  } catch (error) {
    turn.cancel();
    // Granted in the same moment: the turn is given on.
    turn.ready.then(endDrawingTurn);
    throw error;
  } finally {
    clearTimeout(waitClock);
  }
  try {
    await draw();
  } finally {
    endDrawingTurn();
  }
}
