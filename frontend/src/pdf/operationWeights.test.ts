import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { drawingWeigher, operationsMissing, shadingCost, useOperationTable } from './operationWeights';
import { renderWithinBudget } from './renderBudget';

// The library's module wants a DOMMatrix when it loads, which Node lacks; its table of operations is all these tests read of it.
const scope = globalThis as { DOMMatrix?: unknown };
const hadMatrix = 'DOMMatrix' in scope;
scope.DOMMatrix ??= class {};
const { OPS } = await import('pdfjs-dist');

beforeAll(() => {
  useOperationTable(OPS);
});

afterAll(() => {
  if (!hadMatrix) delete scope.DOMMatrix;
});

afterEach(() => {
  vi.useRealTimers();
});

it("finds every operation it weighs in the library's table", () => {
  expect(operationsMissing(OPS)).toEqual([]);
  expect(operationsMissing({ ...OPS, showText: undefined, setFillTransparent: '93' })).toEqual(['showText', 'setFillTransparent']);
});

it('weighs an operation the table lacks as one, after a warning naming it', () => {
  const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  const text = [Array(1200).fill({ operatorListId: 'x' })];
  try {
    expect(drawingWeigher(undefined, 1_000_000)(OPS.showText, text)).toBe(1200);
    useOperationTable({ ...OPS, showText: undefined });
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('pdf.js OPS has no showText'));
    expect(drawingWeigher(undefined, 1_000_000)(OPS.showText, text)).toBe(1);
    expect(drawingWeigher(undefined, 1_000_000)(OPS.showSpacedText, text)).toBe(1200);
  } finally {
    useOperationTable(OPS);
    warn.mockRestore();
  }
});

type Filter = (index: number) => boolean;

describe('renderWithinBudget weighs text by its glyphs', () => {
  const other = OPS.constructPath; // a path: one operation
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
      { fnArray: [...filled('hostile', 0).fnArray, OPS.setFillRGBColor, OPS.constructPath], argsArray: [...filled('hostile', 0).argsArray, ['#000'], [OPS.fill, [null], null]] },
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
