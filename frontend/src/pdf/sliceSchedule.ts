/**
 * The scheduling of a drawing's slices. The library draws a page in slices
 * and waits for an animation frame between two of them, which a hidden page
 * never gets: a window out of sight would draw nothing. Here each slice runs
 * at the next turn of the page's event loop instead, and its own work is timed.
 */

/** The library's task as this module drives it. */
export interface SlicedTask {
  /**
   * The library calls it each time the drawing is ready to go on, the first
   * time once its worker has begun the page's operations.
   */
  onContinue?: ((proceed: () => void) => void) | Function | null;
}

/**
 * Runs `work` at the next turn of the page's event loop. A message is not
 * held back in a hidden page, and lets the page answer between two slices
 * all the same.
 */
export function atNextTurn(work: () => void): void {
  if (typeof MessageChannel !== 'function') {
    setTimeout(work, 0);
    return;
  }
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    work();
  };
  channel.port2.postMessage(null);
}

export interface SliceHooks {
  /** False once the drawing is stopped: a slice that comes later is not run. */
  going(): boolean;
  /** The library is ready to go on. */
  resumed(): void;
  /** A slice has run; `ownWorkMs` is the work of every slice so far, not the waits between them. */
  worked(ownWorkMs: number): void;
}

/** Runs each slice of `task` itself: at the next turn when `atTurn`, else at once. */
export function takeOverSlices(task: SlicedTask, atTurn: boolean, hooks: SliceHooks): void {
  let ownWork = 0;
  const slice = (proceed: () => void) => {
    if (!hooks.going()) return;
    const start = performance.now();
    proceed();
    // The library runs the slice in the microtask it queued just now.
    queueMicrotask(() => {
      ownWork += performance.now() - start;
      hooks.worked(ownWork);
    });
  };
  task.onContinue = (proceed: () => void) => {
    hooks.resumed();
    if (atTurn) atNextTurn(() => slice(proceed));
    else slice(proceed);
  };
}
