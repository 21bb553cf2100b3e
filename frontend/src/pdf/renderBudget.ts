/**
 * A page drawing with limits. The library has no limit of its own on how
 * long a page's drawing takes or how many drawing operations it holds, and a
 * small file can hold tens of millions of them (the list of operations lives
 * in memory while the page is drawn). A drawing that passes either limit is
 * stopped and fails with `RenderBudgetError`.
 */

/** Longer than any ordinary page takes, a large scan on a loaded machine included. */
export const RENDER_TIME_LIMIT_MS = 30_000;
/** Far more than a page of an ordinary document holds (a few thousand; a detailed drawing some hundred thousand). */
export const RENDER_OPERATOR_LIMIT = 5_000_000;

export interface RenderLimits {
  timeMs: number;
  operators: number;
}

export const RENDER_LIMITS: RenderLimits = Object.freeze({
  timeMs: RENDER_TIME_LIMIT_MS,
  operators: RENDER_OPERATOR_LIMIT,
});

export class RenderBudgetError extends Error {
  override name = 'RenderBudgetError';
}

interface RenderTaskLike {
  promise: Promise<unknown>;
  cancel?(): void;
}

/** What is drawn: a page proxy of the library, or a test's stand-in. */
export interface BudgetedPage<Params> {
  render(params: Params & { operationsFilter?: (index: number) => boolean }): RenderTaskLike;
}

/**
 * Draws with `params`. Rejects with `RenderBudgetError` once the drawing
 * reaches `limits.operators` operations or lasts `limits.timeMs` (and cancels
 * it); other failures of the drawing pass through unchanged.
 */
export async function renderWithinBudget<Params extends object>(
  page: BudgetedPage<Params>,
  params: Params,
  limits: RenderLimits = RENDER_LIMITS,
): Promise<void> {
  let overrun: RenderBudgetError | null = null;
  // The library asks this before each operation it draws; throwing stops the
  // drawing and the reading of further operations.
  const operationsFilter = (index: number): boolean => {
    if (index >= limits.operators) {
      overrun ??= new RenderBudgetError(`the page holds more than ${limits.operators} drawing operations`);
      throw overrun;
    }
    return true;
  };
  const task = page.render({ ...params, operationsFilter });
  // The drawing may be waiting for the library's worker, where no operation
  // is asked about: the clock stops it there too.
  let timer: ReturnType<typeof setTimeout> | undefined;
  const clock = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      overrun ??= new RenderBudgetError(`drawing the page took longer than ${limits.timeMs / 1000} s`);
      reject(overrun);
      task.cancel?.();
    }, limits.timeMs);
  });
  try {
    await Promise.race([task.promise, clock]);
  } catch (error) {
    throw overrun ?? error;
  } finally {
    clearTimeout(timer);
  }
}
