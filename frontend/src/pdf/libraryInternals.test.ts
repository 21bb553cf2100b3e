import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Filter = (index: number) => boolean;
type Internals = typeof import('./libraryInternals');
type Budget = typeof import('./renderBudget');

/** The names the library gives its members; a case renames one, as an upgrade might. */
const NAMES = {
  internal: '_internalRenderTask',
  list: 'operatorList',
  frames: '_useRequestAnimationFrame',
  intents: '_intentStates',
  readers: 'renderTasks',
};

/**
 * A page shaped as the library's: its intent holds the list and the drawings
 * reading it, `render` hands out a task over an internal task that waits for
 * animation frames, and the drawing goes on through `onContinue`.
 */
function libraryPage(names = NAMES, operations = 5) {
  const list = { fnArray: Array.from({ length: operations }, () => 1), argsArray: Array.from({ length: operations }, (_, i) => [i]) };
  const readers = new Set<unknown>();
  const state = { operatorList: list, [names.readers]: readers };
  const internals: Record<string, unknown>[] = [];
  const page = {
    [names.intents]: new Map<unknown, unknown>([['display', state]]),
    render(params: { operationsFilter?: Filter }) {
      const internal: Record<string, unknown> = { [names.list]: list, [names.frames]: true };
      internals.push(internal);
      readers.add(internal);
      let finish!: (error?: unknown) => void;
      const promise = new Promise<void>((resolve, reject) => (finish = (error) => (error ? reject(error) : resolve())));
      const task: Record<string, unknown> = { promise, cancel: vi.fn(), onContinue: null, [names.internal]: internal };
      const proceed = () => {
        try {
          for (let i = 0; i < operations; i++) params.operationsFilter!(i);
          readers.delete(internal);
          finish();
        } catch (error) {
          readers.delete(internal);
          finish(error);
        }
      };
      queueMicrotask(() => (typeof task.onContinue === 'function' ? task.onContinue(proceed) : proceed()));
      return task as { promise: Promise<void> };
    },
  };
  return { page, list, internals };
}

let internals: Internals;
let budget: Budget;
let warn: ReturnType<typeof vi.spyOn>;

beforeEach(async () => {
  // Each case begins before the first drawing of the page.
  vi.resetModules();
  internals = await import('./libraryInternals');
  budget = await import('./renderBudget');
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

const limits = { timeMs: 60_000, operators: 1000 };

describe("the library's members, checked at the first drawing", () => {
  it.each([
    ['each member in the shape read', {}, [], true, false],
    ['RenderTask._internalRenderTask renamed', { internal: '_task' }, ['RenderTask._internalRenderTask'], false, true],
    ['InternalRenderTask.operatorList renamed', { list: 'operations' }, ['InternalRenderTask.operatorList'], false, false],
    ['InternalRenderTask._useRequestAnimationFrame renamed', { frames: '_frames' }, ['InternalRenderTask._useRequestAnimationFrame'], true, true],
    ['PDFPageProxy._intentStates renamed', { intents: '_intents' }, ['PDFPageProxy._intentStates'], false, false],
    ["the intents' renderTasks renamed", { readers: 'tasks' }, ['PDFPageProxy._intentStates'], false, false],
  ])('%s: one warning per member, the drawing still drawn and bounded', async (_, renamed, warned, released, framesLeftOn) => {
    internals.useLibrary({ version: '6.0.227' });
    const names = { ...NAMES, ...renamed };
    const { page, list, internals: made } = libraryPage(names);
    await budget.renderWithinBudget(page, {}, limits);
    expect(internals.brokenLibraryMembers()).toEqual(warned);
    expect(warn).toHaveBeenCalledTimes(warned.length);
    for (const member of warned as (keyof typeof internals.LOST_WITHOUT)[]) {
      expect(warn).toHaveBeenCalledWith(expect.stringContaining(`pdf.js 6.0.227: ${member} `));
      expect(warn).toHaveBeenCalledWith(expect.stringContaining(internals.LOST_WITHOUT[member]));
    }
    // The safe road: without the page's intents or the list, what was drawn stays where the library put it.
    expect(list.argsArray[0]).toEqual(released ? null : [0]);
    expect(page[names.intents] instanceof Map && (page[names.intents] as Map<unknown, unknown>).size).toBe(released ? 0 : 1);
    // Without the internal task or its flag the library keeps its own schedule of slices.
    expect(made[0]![names.frames]).toBe(framesLeftOn);

    // Checked once: a later drawing warns no more, and still goes its way.
    const again = libraryPage(names);
    await budget.renderWithinBudget(again.page, {}, limits);
    expect(warn).toHaveBeenCalledTimes(warned.length);
    expect(again.list.argsArray[0]).toEqual(released ? null : [0]);
  });

  it('a member found wrong is not read again, though a later drawing has it', async () => {
    internals.useLibrary({ version: '6.0.227' });
    await budget.renderWithinBudget(libraryPage({ ...NAMES, intents: '_intents' }).page, {}, limits);
    const whole = libraryPage();
    await budget.renderWithinBudget(whole.page, {}, limits);
    expect(whole.list.argsArray).toEqual([[0], [1], [2], [3], [4]]);
  });

  it("stops a drawing past the limit whatever is missing: the operations drawn are counted", async () => {
    internals.useLibrary({ version: '6.0.227' });
    const { page } = libraryPage({ ...NAMES, internal: '_task' }, 1001);
    await expect(budget.renderWithinBudget(page, {}, limits)).rejects.toThrow('more than 1000 drawing operations');
  });

  it("checks nothing of a test's stand-in library, which has no version", async () => {
    internals.useLibrary({});
    await budget.renderWithinBudget(libraryPage({ ...NAMES, intents: '_intents' }).page, {}, limits);
    expect(warn).not.toHaveBeenCalled();
    expect(internals.brokenLibraryMembers()).toEqual([]);
  });
});

describe("the loading task's worker, checked at the first document with a worker of its own", () => {
  class PDFWorker {
    destroy = vi.fn();
  }

  it.each([
    ['a PDFWorker', { _worker: new PDFWorker() }, null],
    ['missing', { worker: new PDFWorker() }, 'is missing'],
    ['of another kind', { _worker: { destroy() {} } }, 'is not a PDFWorker'],
  ])('%s', (_, loadingTask, problem) => {
    internals.useLibrary({ version: '6.0.227', PDFWorker });
    expect(internals.loadingTaskProblem(loadingTask)).toBe(problem);
    internals.checkLoadingTask(loadingTask);
    expect(warn).toHaveBeenCalledTimes(problem ? 1 : 0);
    if (problem) expect(warn).toHaveBeenCalledWith(expect.stringContaining('PDFDocumentLoadingTask._worker ' + problem));
  });

  it('stops the worker while the member is good', () => {
    internals.useLibrary({ version: '6.0.227', PDFWorker });
    const good = { _worker: new PDFWorker() };
    internals.checkLoadingTask(good);
    internals.stopOwnWorker(good);
    expect(good._worker.destroy).toHaveBeenCalledTimes(1);
  });

  it('leaves the worker to the library once the member was found wrong', () => {
    internals.useLibrary({ version: '6.0.227', PDFWorker });
    const odd = { _worker: Object.assign(Object.create(null) as object, { destroy: vi.fn() }) };
    internals.checkLoadingTask(odd);
    internals.stopOwnWorker(odd);
    expect(odd._worker.destroy).not.toHaveBeenCalled();
  });
});
