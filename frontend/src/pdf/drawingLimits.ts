/**
 * The limits of a page drawing. The library has no limit of its own on how
 * long a page's drawing takes or how many drawing operations it holds, and a
 * small file can hold tens of millions of them (the list of operations lives
 * in memory while the page is drawn). A drawing that passes either limit is
 * stopped and fails with `RenderBudgetError`.
 */
import { PAGE_MEMORY_BOUNDS } from './memoryBounds';

/**
 * Longer than any ordinary page takes: an A0 page scanned at 300 dpi took up
 * to 22 s on a loaded machine. Counted from the moment the page's own work
 * begins, not while it waits behind other documents for the one PDF worker.
 */
export const RENDER_TIME_LIMIT_MS = 60_000;
/**
 * Far more than a page of an ordinary document holds (an order a few
 * thousand, a detailed drawing some hundred thousand): a million, fewer
 * (down to 250,000) where the window has less than 2 GB for its page.
 */
export const RENDER_OPERATOR_LIMIT = PAGE_MEMORY_BOUNDS.drawingOperations;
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

/** The limits a drawing gets when it is given none. */
export function renderLimits(): RenderLimits {
  return currentLimits;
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

/** The drawing holds more operations than `limits` allow. */
export function tooManyOperations(limits: RenderLimits): RenderBudgetError {
  return new RenderBudgetError(`the page holds more than ${limits.operators} drawing operations`);
}

/** The drawing's own work lasted longer than `limits` allow. */
export function workedTooLong(limits: RenderLimits): RenderBudgetError {
  return new RenderBudgetError(`drawing the page took longer than ${limits.timeMs / 1000} s`);
}

/** The drawing waited too long for its turn (`begun` false) or, once begun, to go on. */
export function waitedTooLong(limits: RenderLimits, begun: boolean): RenderBudgetError {
  const seconds = (limits.waitMs ?? 0) / 1000;
  return new RenderBudgetError(
    begun
      ? `the drawing waited longer than ${seconds} s to go on`
      : `the page waited longer than ${seconds} s for its turn to be drawn`,
    true,
  );
}
