import { afterEach, describe, expect, it, vi } from 'vitest';
import { RenderBudgetError, setRenderLimits } from './drawingLimits';
import { renderWithinBudget } from './renderBudget';

afterEach(() => {
  vi.useRealTimers();
});

type Filter = (index: number) => boolean;

const nodeImmediate = (globalThis as unknown as { setImmediate(run: (value?: unknown) => void): void }).setImmediate;

/**
 * A page that "draws" `operations` operations the way the library does:
 * asking the filter before each one; a filter that throws fails the drawing.
 * With `stall`, the drawing never ends by itself.
 */
function fakePage({ operations = 0, stall = false, failure = null as Error | null } = {}) {
  const drawn: number[] = [];
  const cancel = vi.fn();
  const render = vi.fn((params: { operationsFilter?: Filter }) => {
    const promise = new Promise<void>((resolve, reject) => {
      if (failure) return reject(failure);
      try {
        for (let i = 0; i < operations; i++) if (!params.operationsFilter || params.operationsFilter(i)) drawn.push(i);
      } catch (error) {
        return reject(error);
      }
      if (!stall) resolve();
    });
    return { promise, cancel };
  });
  return { render, cancel, drawn };
}

describe('renderWithinBudget', () => {
  it('lets a drawing within both limits through, every operation drawn, with the caller params', async () => {
    const page = fakePage({ operations: 1000 });
    await renderWithinBudget(page, { viewport: 'v' }, { timeMs: 1000, operators: 1000 });
    expect(page.drawn).toHaveLength(1000);
    expect(page.render.mock.calls[0]![0]).toMatchObject({ viewport: 'v' });
  });

  it('stops a drawing at the operation limit', async () => {
    const page = fakePage({ operations: 1001 });
    const outcome = renderWithinBudget(page, {}, { timeMs: 1000, operators: 1000 });
    await expect(outcome).rejects.toThrow(RenderBudgetError);
    await expect(outcome).rejects.toThrow('more than 1000 drawing operations');
    expect(page.drawn).toHaveLength(1000);
  });

  it('stops a drawing once the library holds more operations than the limit, drawn or not', async () => {
    vi.useFakeTimers();
    const page = fakePage({ stall: true });
    // The library's own bookkeeping of what its worker has sent so far.
    const received = { length: 0 };
    const render = page.render;
    page.render = vi.fn((params) => Object.assign(render(params), { _internalRenderTask: { operatorList: { fnArray: received } } }));
    const outcome = renderWithinBudget(page, {}, { timeMs: 60000, operators: 1000 });
    const settled = expect(outcome).rejects.toThrow('more than 1000 drawing operations');
    received.length = 1000;
    await vi.advanceTimersByTimeAsync(1000);
    expect(page.cancel).not.toHaveBeenCalled();
    received.length = 1001;
    await vi.advanceTimersByTimeAsync(1000);
    await settled;
    expect(page.cancel).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stops and cancels a drawing that outlasts the time limit', async () => {
    vi.useFakeTimers();
    const page = fakePage({ stall: true });
    const outcome = renderWithinBudget(page, {}, { timeMs: 5000, operators: 10 });
    const settled = expect(outcome).rejects.toThrow('longer than 5 s');
    await vi.advanceTimersByTimeAsync(5000);
    await settled;
    expect(page.cancel).toHaveBeenCalledTimes(1);
  });

  it('passes other failures through and leaves no timer behind', async () => {
    vi.useFakeTimers();
    const failure = new Error('bad stream');
    await expect(renderWithinBudget(fakePage({ failure }), {}, { timeMs: 5000, operators: 10 })).rejects.toBe(failure);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('renderWithinBudget on a task that reports the start of its own work', () => {
  /**
   * A drawing as the library runs it: it waits (for the worker) until the
   * test calls `step`, and calls the task's `onContinue` at its start and
   * before each later slice, which works `sliceMs`; `finish` ends it.
   */
  function queuedPage(sliceMs = 0) {
    const cancel = vi.fn();
    let finish!: () => void;
    // A slice's own work: the clock moves on while it runs.
    const proceeded = vi.fn(() => {
      if (sliceMs > 0) vi.advanceTimersByTime(sliceMs);
    });
    const task = {
      promise: new Promise<void>((resolve) => (finish = resolve)),
      cancel,
      onContinue: null as ((proceed: () => void) => void) | null,
    };
    const step = () => (task.onContinue ? task.onContinue(proceeded) : proceeded());
    return { page: { render: vi.fn(() => task) }, cancel, proceeded, step, finish: () => finish() };
  }
  const limits = { timeMs: 60_000, operators: 1000, waitMs: 600_000 };

  it('does not count the wait for its turn: five minutes of waiting, then 59 s of drawing, pass', async () => {
    vi.useFakeTimers();
    const { page, cancel, proceeded, step, finish } = queuedPage();
    const outcome = renderWithinBudget(page, {}, limits);
    await vi.advanceTimersByTimeAsync(300_000);
    step();
    await vi.advanceTimersByTimeAsync(30_000);
    step();
    await vi.advanceTimersByTimeAsync(29_000);
    finish();
    await expect(outcome).resolves.toBeUndefined();
    expect(proceeded).toHaveBeenCalledTimes(2);
    expect(cancel).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('adds up its own work over all its slices, not the waits between them', async () => {
    vi.useFakeTimers();
    // Each slice works 11 s; the waits between them (the worker, frames held back) last longer.
    const { page, cancel, step } = queuedPage(11_000);
    const outcome = renderWithinBudget(page, {}, limits);
    const settled = expect(outcome).rejects.toThrow('drawing the page took longer than 60 s');
    await vi.advanceTimersByTimeAsync(120_000);
    for (let slice = 0; slice < 5; slice++) {
      step();
      await vi.advanceTimersByTimeAsync(100_000);
    }
    expect(cancel).not.toHaveBeenCalled();
    step();
    await vi.advanceTimersByTimeAsync(0);
    await settled;
    expect(cancel).toHaveBeenCalledTimes(1);
    await expect(outcome).rejects.toMatchObject({ waited: false });
  });

  it('meets no limit with a light drawing whose slices keep waiting: a busy page, frames held back', async () => {
    vi.useFakeTimers();
    const { page, cancel, proceeded, step, finish } = queuedPage(10);
    const outcome = renderWithinBudget(page, {}, limits);
    await vi.advanceTimersByTimeAsync(1_000);
    // 300 slices of 10 ms, each after 20 s of waiting: 100 minutes in all.
    for (let slice = 0; slice < 300; slice++) {
      await vi.advanceTimersByTimeAsync(20_000);
      step();
    }
    finish();
    await expect(outcome).resolves.toBeUndefined();
    expect(proceeded).toHaveBeenCalledTimes(300);
    expect(cancel).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('gives up on a begun drawing that stops going on after the wait limit, as a wait', async () => {
    vi.useFakeTimers();
    const { page, cancel, step } = queuedPage(10);
    const outcome = renderWithinBudget(page, {}, limits);
    const settled = expect(outcome).rejects.toThrow('the drawing waited longer than 600 s to go on');
    await vi.advanceTimersByTimeAsync(0);
    step();
    await vi.advanceTimersByTimeAsync(600_000);
    await settled;
    await expect(outcome).rejects.toMatchObject({ waited: true });
    expect(cancel).toHaveBeenCalledTimes(1);
  });

  it("draws the library's slices at the next turn of the page, not at an animation frame", async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance'] });
    const { page, proceeded, step, finish } = queuedPage(5);
    const internal = { _useRequestAnimationFrame: true };
    const render = page.render;
    page.render = vi.fn(() => Object.assign(render(), { _internalRenderTask: internal }));
    const outcome = renderWithinBudget(page, {}, limits);
    await vi.advanceTimersByTimeAsync(0);
    expect(internal._useRequestAnimationFrame).toBe(false);
    step();
    expect(proceeded).not.toHaveBeenCalled();
    // Two real turns of the event loop (its timers are the test's).
    for (let turn = 0; turn < 2; turn++) await new Promise((resolve) => nodeImmediate(resolve));
    expect(proceeded).toHaveBeenCalledTimes(1);
    finish();
    await expect(outcome).resolves.toBeUndefined();
  });

  it('asks for the turns of all its slices on one channel, not on one made for each', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance'] });
    const made = vi.fn();
    vi.stubGlobal(
      'MessageChannel',
      class extends MessageChannel {
        constructor() {
          super();
          made();
        }
      },
    );
    try {
      const { page, proceeded, step, finish } = queuedPage(5);
      const render = page.render;
      page.render = vi.fn(() => Object.assign(render(), { _internalRenderTask: { _useRequestAnimationFrame: true } }));
      const outcome = renderWithinBudget(page, {}, limits);
      await vi.advanceTimersByTimeAsync(0);
      for (let slice = 1; slice <= 5; slice++) {
        step();
        for (let turn = 0; turn < 2; turn++) await new Promise((resolve) => nodeImmediate(resolve));
        expect(proceeded).toHaveBeenCalledTimes(slice);
      }
      finish();
      await expect(outcome).resolves.toBeUndefined();
      // The one channel may have been made by an earlier drawing.
      expect(made.mock.calls.length).toBeLessThanOrEqual(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('counts the operations received before each slice, also while its timers are held back (a hidden page)', async () => {
    vi.useFakeTimers();
    const { page, cancel, proceeded, step, finish } = queuedPage();
    // The library's own bookkeeping of what its worker has sent so far.
    const received = { length: 1000 };
    const render = page.render;
    page.render = vi.fn(() => Object.assign(render(), { _internalRenderTask: { operatorList: { fnArray: received } } }));
    const outcome = renderWithinBudget(page, {}, limits).then(
      () => 'drawn',
      (error: Error) => error.message,
    );
    await vi.advanceTimersByTimeAsync(0);
    step();
    expect(proceeded).toHaveBeenCalledTimes(1);
    received.length = 1001;
    // No timer of the page runs from here on.
    step();
    try {
      expect(proceeded).toHaveBeenCalledTimes(1);
      expect(cancel).toHaveBeenCalledTimes(1);
    } finally {
      finish();
    }
    expect(await outcome).toBe('the page holds more than 1000 drawing operations');
  });

  it('gives up on a turn that never comes after the wait limit, as a wait', async () => {
    vi.useFakeTimers();
    const { page, cancel } = queuedPage();
    const outcome = renderWithinBudget(page, {}, limits);
    const settled = expect(outcome).rejects.toThrow('the page waited longer than 600 s for its turn to be drawn');
    await vi.advanceTimersByTimeAsync(599_000);
    expect(cancel).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_000);
    await settled;
    await expect(outcome).rejects.toMatchObject({ name: 'RenderBudgetError', waited: true });
    expect(cancel).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('runs two drawings at once; the others wait their turn, and a turn that waits too long gives up its place', async () => {
    vi.useFakeTimers();
    const drawings = [0, 1, 2, 3].map(() => queuedPage(10));
    const outcomes = drawings.map(({ page }, i) =>
      renderWithinBudget(page, {}, i === 3 ? { ...limits, waitMs: 5_000 } : limits).then(
        () => 'drawn',
        (error: Error) => error.message,
      ),
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(drawings.map(({ page }) => page.render.mock.calls.length)).toEqual([1, 1, 0, 0]);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await outcomes[3]).toBe('the page waited longer than 5 s for its turn to be drawn');
    drawings[0]!.step();
    drawings[0]!.finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(drawings.map(({ page }) => page.render.mock.calls.length)).toEqual([1, 1, 1, 0]);
    for (const i of [1, 2]) {
      drawings[i]!.step();
      drawings[i]!.finish();
    }
    expect(await Promise.all(outcomes.slice(0, 3))).toEqual(['drawn', 'drawn', 'drawn']);
    expect(drawings[3]!.page.render).not.toHaveBeenCalled();
  });

  it('uses the limits set for the window tests until they are reset', async () => {
    vi.useFakeTimers();
    setRenderLimits({ timeMs: 2_000 });
    try {
      const { page, step } = queuedPage(2_000);
      const outcome = renderWithinBudget(page, {});
      const settled = expect(outcome).rejects.toThrow('longer than 2 s');
      await vi.advanceTimersByTimeAsync(100_000);
      step();
      await settled;
    } finally {
      setRenderLimits(null);
    }
    const { page, step, finish } = queuedPage(30_000);
    const outcome = renderWithinBudget(page, {});
    await vi.advanceTimersByTimeAsync(0);
    step();
    finish();
    await expect(outcome).resolves.toBeUndefined();
  });
});
