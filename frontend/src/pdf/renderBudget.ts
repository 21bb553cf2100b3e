/**
 * A page drawing with limits. The library has no limit of its own on how
 * long a page's drawing takes or how many drawing operations it holds, and a
 * small file can hold tens of millions of them (the list of operations lives
 * in memory while the page is drawn). A drawing that passes either limit is
 * stopped and fails with `RenderBudgetError`.
 */

/**
 * Longer than any ordinary page takes: an A0 page scanned at 300 dpi took up
 * to 22 s on a loaded machine. Counted from the moment the page's own work
 * begins, not while it waits behind other documents for the one PDF worker.
 */
export const RENDER_TIME_LIMIT_MS = 60_000;
/** Far more than a page of an ordinary document holds (an order a few thousand, a detailed drawing some hundred thousand). */
export const RENDER_OPERATOR_LIMIT = 1_000_000;
/**
 * How long a drawing may wait for its turn before its own work begins: far
 * beyond the queue of a folder that receives hundreds of files at once (500
 * took under 10 minutes in all on a loaded machine), so that only a worker
 * that no longer answers reaches it.
 */
export const RENDER_WAIT_LIMIT_MS = 30 * 60_000;

export interface RenderLimits {
  timeMs: number;
  operators: number;
  waitMs?: number;
}

export const RENDER_LIMITS: RenderLimits = Object.freeze({
  timeMs: RENDER_TIME_LIMIT_MS,
  operators: RENDER_OPERATOR_LIMIT,
  waitMs: RENDER_WAIT_LIMIT_MS,
});

let currentLimits: RenderLimits = RENDER_LIMITS;

/** Replaces the limits of every later drawing (the window tests); null restores the defaults. */
export function setRenderLimits(limits: Partial<RenderLimits> | null): void {
  currentLimits = limits ? Object.freeze({ ...RENDER_LIMITS, ...limits }) : RENDER_LIMITS;
}

export class RenderBudgetError extends Error {
  override name = 'RenderBudgetError';
  /** True when the page gave up waiting for its turn, before any of its own work. */
  readonly waited: boolean;

  constructor(message: string, waited = false) {
    super(message);
    this.waited = waited;
  }
}

interface RenderTaskLike {
  promise: Promise<unknown>;
  cancel?(): void;
  /**
   * The library calls it each time the drawing is ready to go on, the first
   * time once its worker has begun the page's operations.
   */
  onContinue?: ((proceed: () => void) => void) | Function | null;
}

/** What is drawn: a page proxy of the library, or a test's stand-in. */
export interface BudgetedPage<Params> {
  render(params: Params & { operationsFilter?: (index: number) => boolean }): RenderTaskLike;
}

/** How often the operations received so far are counted. */
const CHECK_EVERY_MS = 100;

/**
 * How many operations the library holds for the drawing so far. The worker
 * reads them far faster than the page draws them (here about ten times), so
 * the list that fills memory is this one; the library offers it only through
 * its task's own bookkeeping, absent from a stand-in.
 */
function operationsReceived(task: RenderTaskLike): number {
  const internal = (task as { _internalRenderTask?: { operatorList?: { fnArray?: { length?: unknown } } } })
    ._internalRenderTask;
  const length = internal?.operatorList?.fnArray?.length;
  return typeof length === 'number' ? length : 0;
}

/**
 * Draws with `params`. Rejects with `RenderBudgetError` (and cancels the
 * drawing) once the drawing holds more than `limits.operators` operations,
 * received or drawn, or its own work lasts `limits.timeMs`, or it waited
 * `limits.waitMs` for its work to begin; other failures of the drawing pass
 * through unchanged.
 */
export async function renderWithinBudget<Params extends object>(
  page: BudgetedPage<Params>,
  params: Params,
  limits: RenderLimits = currentLimits,
): Promise<void> {
  let overrun: RenderBudgetError | null = null;
  const tooMany = () => new RenderBudgetError(`the page holds more than ${limits.operators} drawing operations`);
  // The library asks this before each operation it draws; throwing stops the
  // drawing and the reading of further operations.
  const operationsFilter = (index: number): boolean => {
    if (index >= limits.operators) {
      overrun ??= tooMany();
      throw overrun;
    }
    return true;
  };
  const task = page.render({ ...params, operationsFilter });
  let clock: ReturnType<typeof setTimeout> | undefined;
  let counter: ReturnType<typeof setInterval> | undefined;
  // The drawing may also be waiting for the library's worker, where nothing
  // is drawn or counted: the clocks stop it there.
  const watch = new Promise<never>((_, reject) => {
    const stop = (error: RenderBudgetError) => {
      overrun ??= error;
      reject(overrun);
      task.cancel?.();
    };
    const startClock = () => {
      clearTimeout(clock);
      clock = setTimeout(
        () => stop(new RenderBudgetError(`drawing the page took longer than ${limits.timeMs / 1000} s`)),
        limits.timeMs,
      );
    };
    // Until the page's own work begins, the drawing only waits its turn
    // behind the other documents on the worker.
    if ('onContinue' in task) {
      const waitMs = limits.waitMs;
      if (waitMs !== undefined) {
        clock = setTimeout(
          () => stop(new RenderBudgetError(`the page waited longer than ${waitMs / 1000} s for its turn to be drawn`, true)),
          waitMs,
        );
      }
      let begun = false;
      task.onContinue = (proceed: () => void) => {
        if (!begun) {
          begun = true;
          startClock();
        }
        proceed();
      };
    } else {
      startClock();
    }
    counter = setInterval(() => {
      if (operationsReceived(task) > limits.operators) stop(tooMany());
    }, CHECK_EVERY_MS);
  });
  try {
    await Promise.race([task.promise, watch]);
  } catch (error) {
    throw overrun ?? error;
  } finally {
    clearTimeout(clock);
    clearInterval(counter);
  }
}

/**
 * Documents whose page 1 passed the drawing limits at its last drawing:
 * their recognition, which would draw the page again at a larger scale, is
 * left out until a drawing of the page succeeds.
 */
const pastLimits = new WeakSet<object>();

export function noteDrawingPastLimits(doc: object): void {
  pastLimits.add(doc);
}

export function noteDrawingWithinLimits(doc: object): void {
  pastLimits.delete(doc);
}

export function drawingPassedLimits(doc: object): boolean {
  return pastLimits.has(doc);
}
