/**
 * A page drawing within the drawing limits (`drawingLimits`): its
 * operations weighed (`operationWeights`) and counted as they are received
 * and drawn, its own work timed (`sliceSchedule`), in its turn among the
 * drawings (`drawingQueue`), letting go of what it has drawn (`drawnRelease`).
 */
import { renderLimits, tooManyOperations, waitedTooLong, workedTooLong, type RenderBudgetError, type RenderLimits } from './drawingLimits';
import { drawInTurn } from './drawingQueue';
import { drawnRelease } from './drawnRelease';
import { checkDrawingMembers, leaveLibraryAnimationFrames, operationsReceived, receivedOperations } from './libraryInternals';
import { drawingWeigher, type SharedObjects } from './operationWeights';
import { takeOverSlices, type SlicedTask } from './sliceSchedule';

interface RenderTaskLike extends SlicedTask {
  promise: Promise<unknown>;
  cancel?(): void;
}

/** What is drawn: a page proxy of the library, or a test's stand-in. */
export interface BudgetedPage<Params> {
  render(params: Params & { operationsFilter?: (index: number) => boolean }): RenderTaskLike;
  /** The document's shared objects (its fonts), where the library has them. */
  commonObjs?: SharedObjects;
  /** The page's own objects (its shadings), where the library has them. */
  objs?: SharedObjects;
}

/**
 * How often the operations received so far are counted while the drawing
 * waits within a slice (for a font): its slices count them too.
 */
const CHECK_EVERY_MS = 100;

/**
 * Draws with `params`. Rejects with `RenderBudgetError` (and cancels the
 * drawing) once the drawing holds more than `limits.operators` operations,
 * received or drawn (a text counted by its glyphs, see `drawingWeigher`), or
 * its own work lasts `limits.timeMs`, or it waited `limits.waitMs` for its
 * turn or, once begun, to go on; other failures of the drawing pass through
 * unchanged. Its own work is the time of its slices: the waits between them
 * (for the worker, for the next turn of a busy page) do not count.
 */
export async function renderWithinBudget<Params extends object>(
  page: BudgetedPage<Params>,
  params: Params,
  limits: RenderLimits = renderLimits(),
): Promise<void> {
  await drawInTurn(page, limits, () => drawWithinBudget(page, params, limits));
}

async function drawWithinBudget<Params extends object>(page: BudgetedPage<Params>, params: Params, limits: RenderLimits): Promise<void> {
  let overrun: RenderBudgetError | null = null;
  const weigh = drawingWeigher(page.commonObjs, limits.operators, page.objs);
  const release = drawnRelease(page);
  let spent = 0;
  let weighed = -1;
  let rendering: RenderTaskLike | undefined;
  // The library asks this before each operation it draws (again for one it
  // came back to after waiting for a font); throwing stops the drawing and
  // the reading of further operations.
  const operationsFilter = (index: number): boolean => {
    if (index > weighed) {
      // Operations passed over without being asked for still count one each.
      spent += index - weighed - 1;
      weighed = index;
      const list = rendering && receivedOperations(rendering);
      const fn = list?.fnArray?.[index];
      spent += typeof fn === 'number' ? weigh(fn, list?.argsArray?.[index]) : 1;
      release.drawing(list, index);
    }
    if (spent > limits.operators) {
      overrun ??= tooManyOperations(limits);
      throw overrun;
    }
    return true;
  };
  const task = page.render({ ...params, operationsFilter });
  rendering = task;
  checkDrawingMembers(page, task);
  // Set before the drawing's first slice, which comes after a wait at least.
  const byFrames = leaveLibraryAnimationFrames(task);
  let clock: ReturnType<typeof setTimeout> | undefined;
  let counter: ReturnType<typeof setInterval> | undefined;
  let settled = false;
  // The drawing may also be waiting for the library's worker, where nothing
  // is drawn or counted: the clocks stop it there.
  const watch = new Promise<never>((_, reject) => {
    const stop = (error: RenderBudgetError) => {
      if (settled) return;
      settled = true;
      overrun ??= error;
      reject(overrun);
      task.cancel?.();
    };
    const waitClock = (begun: boolean) => {
      clearTimeout(clock);
      if (limits.waitMs !== undefined) clock = setTimeout(() => stop(waitedTooLong(limits, begun)), limits.waitMs);
    };
    if ('onContinue' in task) {
      // Until the page's own work begins, the drawing only waits its turn
      // behind the other documents on the worker.
      waitClock(false);
      takeOverSlices(task, byFrames, {
        going: () => !settled,
        resumed: () => {
          waitClock(true);
          // Counted before each slice as well: a hidden page runs the
          // counter's timer seldom (here two or three times a second).
          if (operationsReceived(task) > limits.operators) stop(tooManyOperations(limits));
        },
        worked: (ownWorkMs) => {
          if (ownWorkMs >= limits.timeMs) stop(workedTooLong(limits));
        },
      });
    } else {
      clock = setTimeout(() => stop(workedTooLong(limits)), limits.timeMs);
    }
    counter = setInterval(() => {
      if (operationsReceived(task) > limits.operators) stop(tooManyOperations(limits));
    }, CHECK_EVERY_MS);
  });
  try {
    await Promise.race([task.promise, watch]);
  } catch (error) {
    throw overrun ?? error;
  } finally {
    settled = true;
    clearTimeout(clock);
    clearInterval(counter);
    release.ended(receivedOperations(task));
  }
}
