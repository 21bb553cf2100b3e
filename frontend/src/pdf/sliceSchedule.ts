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

/** Work waiting for its turn, first in first out: one message each. */
const due: (() => void)[] = [];
let askForTurn: (() => void) | null = null;

const TURN_MESSAGE = 'velcor:next-turn';

/**
 * How a turn is asked for: a message of the page to itself, which stays in
 * the page's process (here 0.02 to 0.04 ms a turn, hidden or not; through a
 * message channel of the web view 0.4 to 0.9 ms, through one made anew for
 * each turn 1.4 ms). Without a window (a worker, the unit tests), one channel
 * kept for every turn.
 */
function turnAsker(): () => void {
  const run = () => due.shift()?.();
  if (typeof window === 'object' && typeof window.postMessage === 'function') {
    window.addEventListener('message', (event) => {
      if (event.source !== window || event.data !== TURN_MESSAGE) return;
      event.stopImmediatePropagation();
      run();
    });
    return () => window.postMessage(TURN_MESSAGE, '*');
  }
  if (typeof MessageChannel === 'function') {
    const channel = new MessageChannel();
    channel.port1.onmessage = run;
    // Node would keep a process alive for a port that listens.
    (channel.port1 as { unref?(): void }).unref?.();
    return () => channel.port2.postMessage(null);
  }
  return () => setTimeout(run, 0);
}

/**
 * Runs `work` at the next turn of the page's event loop. A message is not
 * held back in a hidden page, and lets the page answer between two slices
 * all the same.
 */
export function atNextTurn(work: () => void): void {
  due.push(work);
  (askForTurn ??= turnAsker())();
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
