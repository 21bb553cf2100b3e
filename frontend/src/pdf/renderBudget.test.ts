import { afterEach, describe, expect, it, vi } from 'vitest';
import { DRAWING_OPS, RenderBudgetError, renderWithinBudget, setRenderLimits, shadingCost } from './renderBudget';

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

describe('renderWithinBudget weighs text by its glyphs', () => {
  const OPS = DRAWING_OPS;
  const other = 91; // a path: one operation
  type List = { fnArray: number[]; argsArray: unknown[] };
  const glyph = (operatorListId: string) => ({ operatorListId });
  const type3 = (glyphs: Record<string, List>) => ({ isType3Font: true, charProcOperatorList: glyphs });
  const strokes = (n: number): List => ({ fnArray: Array(n).fill(other), argsArray: Array(n).fill(null) });

  /** A page of the library's kind: its operations received in full, its fonts in `fonts`, drawn through the filter. */
  function pageOf(list: List, fonts: Record<string, unknown>, objects: Record<string, unknown> = {}) {
    const drawn: number[] = [];
    return {
      drawn,
      commonObjs: { has: (id: string) => id in fonts, get: (id: string) => fonts[id] },
      objs: { has: (id: string) => id in objects, get: (id: string) => objects[id] },
      render(params: { operationsFilter?: Filter }) {
        // Drawn once the operations have arrived, after the task is handed out.
        const promise = Promise.resolve().then(() => {
          for (let i = 0; i < list.fnArray.length; i++) if (params.operationsFilter!(i)) drawn.push(i);
        });
        return { promise, cancel: vi.fn(), _internalRenderTask: { operatorList: list } };
      },
    };
  }

  const fonts = {
    helvetica: { isType3Font: false },
    heavy: type3({ a: strokes(400), b: strokes(1) }),
    // A glyph drawing three glyphs of `heavy`.
    nested: type3({ n: { fnArray: [OPS.setFont, OPS.showText], argsArray: [['heavy', 1], [[glyph('a'), glyph('a'), glyph('a')]]] } }),
  };
  // Six fonts of one glyph each, each glyph drawing the glyph of the next; and a glyph that draws itself.
  for (let level = 1; level <= 6; level++) {
    const inner: List =
      level < 6
        ? { fnArray: [OPS.setFont, OPS.showText], argsArray: [[`level${level + 1}`, 1], [[glyph('g')]]] }
        : strokes(3);
    Object.assign(fonts, { [`level${level}`]: type3({ g: inner }) });
  }
  const selfDrawing: List = { fnArray: [OPS.showText], argsArray: [[[glyph('s')]]] };
  Object.assign(fonts, { loop: type3({ s: selfDrawing }) });
  const show = (font: string, glyphs: unknown[]): List => ({ fnArray: [OPS.setFont, OPS.showText], argsArray: [[font, 12], [glyphs]] });
  // The same through the graphics state: /GS0 gs with a /Font entry.
  const showThroughState = (font: string, glyphs: unknown[]): List => ({
    fnArray: [OPS.setGState, OPS.showText],
    argsArray: [[[['LW', 1], ['Font', [font, 12]]]], [glyphs]],
  });
  const join = (...lists: List[]): List => ({ fnArray: lists.flatMap((l) => l.fnArray), argsArray: lists.flatMap((l) => l.argsArray) });
  const state = (fn: number): List => ({ fnArray: [fn], argsArray: [null] });

  it.each([
    ['a Type3 glyph of 400 strokes shown three times', show('heavy', [glyph('a'), glyph('a'), glyph('a')]), false],
    ['the same glyph shown twice', show('heavy', [glyph('a'), glyph('a')]), true],
    ['1200 glyphs of an ordinary font', show('helvetica', Array(1200).fill(glyph('x'))), false],
    ['spacings between light Type3 glyphs', show('heavy', [glyph('b'), -250, glyph('b'), 100, glyph('b')]), true],
    ['a glyph drawing three heavy glyphs of another Type3 font', show('nested', [glyph('n')]), false],
    ['a heavy Type3 font set through the graphics state, its glyph shown three times', showThroughState('heavy', Array(3).fill(glyph('a'))), false],
    ['a light Type3 font set through the graphics state', showThroughState('heavy', Array(3).fill(glyph('b'))), true],
    ['six nested fonts of one glyph each, drawing three strokes at the bottom', show('level1', [glyph('g')]), true],
    ['the six nested fonts shown 100 times', show('level1', Array(100).fill(glyph('g'))), true],
    ['a glyph that draws itself', show('loop', [glyph('s')]), false],
    // After a restore the font set before the save is current again.
    [
      'a heavy font set inside a saved state, shown after its restore',
      join(show('helvetica', [glyph('x')]), state(OPS.save), show('heavy', [glyph('b')]), state(OPS.restore), {
        fnArray: [OPS.showText],
        argsArray: [[Array(3).fill(glyph('a'))]],
      }),
      true,
    ],
  ])('%s', async (_, list, within) => {
    const page = pageOf(list, fonts);
    const outcome = renderWithinBudget(page, {}, { timeMs: 60000, operators: 1000 });
    if (within) {
      await outcome;
      expect(page.drawn).toHaveLength(list.fnArray.length);
    } else {
      await expect(outcome).rejects.toThrow('more than 1000 drawing operations');
      // Stopped before the text was drawn.
      expect(page.drawn).not.toContain(list.fnArray.lastIndexOf(OPS.showText));
    }
  });

  it('counts the glyphs of a font not yet arrived, or that its font lacks, one each', async () => {
    const page = pageOf(join(show('missing', Array(10).fill(glyph('a'))), show('heavy', [glyph('zz'), glyph('zz')])), fonts);
    await renderWithinBudget(page, {}, { timeMs: 60000, operators: 20 });
    expect(page.drawn).toHaveLength(4);
  });
});

describe('renderWithinBudget weighs shadings by their size', () => {
  const OPS = DRAWING_OPS;
  type List = { fnArray: number[]; argsArray: unknown[] };
  /** A mesh as the library sends it: its triangles' vertices, three a triangle, inside `bounds`. */
  function mesh(triangles: number[][], bounds = [0, 0, 600, 400]) {
    const coords = new Float32Array(triangles.flat());
    return ['Mesh', 4, coords, new Uint8Array((coords.length / 2) * 4), coords.length / 2, bounds, null, null];
  }
  // 30,000 triangles, each over half of the lower half of a page.
  const hostile = mesh(Array.from({ length: 30_000 }, () => [0, 0, 600, 0, 0, 400]));
  // A real gradient mesh: a 100 × 100 lattice of small triangles covering its bounds once.
  const lattice: number[][] = [];
  for (let row = 0; row < 100; row++) {
    for (let col = 0; col < 100; col++) {
      const [x, y] = [col * 6, row * 4];
      lattice.push([x, y, x + 6, y, x, y + 4], [x + 6, y, x + 6, y + 4, x, y + 4]);
    }
  }
  const objects = { hostile, real: mesh(lattice), gradient: ['RadialAxial', 'axial', null, [[0, '#000'], [1, '#fff']]] };
  const shading = (id: string, times = 1): List => ({ fnArray: Array(times).fill(OPS.shadingFill), argsArray: Array(times).fill([id]) });
  const filled = (id: string, paths: number): List => ({
    fnArray: [OPS.setFillColorN, ...Array(paths).fill(OPS.constructPath)],
    argsArray: [['Shading', id, null], ...Array(paths).fill([OPS.fill, [null], null])],
  });

  function pageOf(list: List) {
    const drawn: number[] = [];
    return {
      drawn,
      objs: { has: (id: string) => id in objects, get: (id: string) => (objects as Record<string, unknown>)[id] },
      render(params: { operationsFilter?: Filter }) {
        const promise = Promise.resolve().then(() => {
          for (let i = 0; i < list.fnArray.length; i++) if (params.operationsFilter!(i)) drawn.push(i);
        });
        return { promise, cancel: vi.fn(), _internalRenderTask: { operatorList: list } };
      },
    };
  }

  it.each([
    ['a mesh of 30,000 triangles over the lower half, filled by sh', shading('hostile'), false],
    ['that mesh as the fill pattern of one path', filled('hostile', 1), false],
    ['a 20,000-triangle lattice covering its bounds once, filled by sh 20 times', shading('real', 20), true],
    ['the lattice as the fill of 20 paths', filled('real', 20), true],
    ['the lattice as the fill of 200 paths, each filled anew', filled('real', 200), false],
    ['a gradient filled 10,000 times', shading('gradient', 10_000), true],
    [
      'the mesh as the fill colour, then a plain colour before the path',
      { fnArray: [...filled('hostile', 0).fnArray, 59, OPS.constructPath], argsArray: [...filled('hostile', 0).argsArray, ['#000'], [OPS.fill, [null], null]] },
      true,
    ],
    [
      'the mesh as the fill colour inside a saved state, a path filled after its restore',
      {
        fnArray: [OPS.save, ...filled('hostile', 0).fnArray, OPS.restore, OPS.constructPath],
        argsArray: [null, ...filled('hostile', 0).argsArray, null, [OPS.fill, [null], null]],
      },
      true,
    ],
    ['a path only stroked while the mesh is the fill colour', { ...filled('hostile', 1), argsArray: [['Shading', 'hostile', null], [OPS.stroke, [null], null]] }, true],
  ])('%s', async (_, list, within) => {
    const page = pageOf(list);
    const outcome = renderWithinBudget(page, {}, { timeMs: 60000, operators: 1_000_000 });
    if (within) {
      await outcome;
      expect(page.drawn).toHaveLength(list.fnArray.length);
    } else {
      await expect(outcome).rejects.toThrow('more than 1000000 drawing operations');
      expect(page.drawn.length).toBeLessThan(list.fnArray.length);
    }
  });

  it('costs a mesh by its triangles and the share of its picture they cover, anything else as one', () => {
    // One triangle over half its bounds: half of 3000 × 3000 pixels, and every row.
    expect(shadingCost(mesh([[0, 0, 600, 0, 0, 400]]))).toBe(1 + 1 + 4500 + 12);
    expect(shadingCost(objects.real)).toBeGreaterThan(9000);
    expect(shadingCost(objects.real)).toBeLessThan(20_000);
    for (const other of [objects.gradient, ['Dummy'], null, ['Mesh', 4, new Float32Array(0), null, 0, [0, 0, 1, 1]]]) {
      expect(shadingCost(other)).toBe(1);
    }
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

describe('renderWithinBudget lets go of what it has drawn', () => {
  /**
   * A page that draws its list the library's way, keeping the list in its
   * intent state with the drawings that read it (`readers` besides this one).
   */
  function listedPage(operations: number, readers = 1) {
    const list = { fnArray: Array.from({ length: operations }, () => 1), argsArray: Array.from({ length: operations }, (_, i) => [i]) };
    const renderTasks = new Set<unknown>(Array.from({ length: readers - 1 }, (_, i) => `other ${i}`));
    const state = { operatorList: list, renderTasks };
    const seen: unknown[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const page = {
      _intentStates: new Map<unknown, typeof state>([['display', state]]),
      render: vi.fn((params: { operationsFilter?: Filter }) => {
        const internal = { operatorList: list };
        renderTasks.add(internal);
        const promise = (async () => {
          await held;
          try {
            for (let i = 0; i < operations; i++) if (params.operationsFilter!(i)) seen.push(list.argsArray[i]);
          } finally {
            renderTasks.delete(internal);
          }
        })();
        return { promise, cancel: vi.fn(), _internalRenderTask: internal };
      }),
    };
    return { page, list, state, seen, release };
  }

  it('drops the operations drawn from a list only it reads, and the list with them; a shared list stays whole', async () => {
    const alone = listedPage(5);
    alone.release();
    await renderWithinBudget(alone.page, {}, { timeMs: 60_000, operators: 1000 });
    expect(alone.seen).toEqual([[0], [1], [2], [3], [4]]);
    expect(alone.list.argsArray).toEqual([null, null, null, null, [4]]);
    // A later drawing gets a list of its own from the library.
    expect(alone.page._intentStates.size).toBe(0);

    const shared = listedPage(5, 2);
    shared.release();
    await renderWithinBudget(shared.page, {}, { timeMs: 60_000, operators: 1000 });
    expect(shared.list.argsArray).toEqual([[0], [1], [2], [3], [4]]);
    expect(shared.page._intentStates.get('display')).toBe(shared.state);
  });

  it('draws a page once at a time: a second drawing of it begins when the first has ended', async () => {
    const { page, release } = listedPage(3);
    const first = renderWithinBudget(page, {}, { timeMs: 60_000, operators: 1000 });
    const second = renderWithinBudget(page, {}, { timeMs: 60_000, operators: 1000 });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(page.render).toHaveBeenCalledTimes(1);
    release();
    await first;
    await second;
    expect(page.render).toHaveBeenCalledTimes(2);
  });
});
