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
  /** The document's shared objects (its fonts), where the library has them. */
  commonObjs?: SharedObjects;
  /** The page's own objects (its shadings), where the library has them. */
  objs?: SharedObjects;
}

/** The library's store of fonts: `get` answers a font that has arrived. */
export interface SharedObjects {
  has(id: string): boolean;
  get(id: string): unknown;
}

interface OperatorListView {
  fnArray: ArrayLike<number>;
  argsArray: ArrayLike<unknown>;
}

interface FontView {
  isType3Font?: boolean;
  /** A Type3 font's glyphs: each is a list of operations drawn whole, without a pause. */
  charProcOperatorList?: Record<string, OperatorListView | undefined>;
}

/** The library's operation codes (pdf.js 6 `OPS`) that the weighing reads. */
export const DRAWING_OPS = Object.freeze({
  setGState: 9,
  save: 10,
  restore: 11,
  fill: 22,
  eoFill: 23,
  fillStroke: 24,
  eoFillStroke: 25,
  closeFillStroke: 26,
  closeEOFillStroke: 27,
  stroke: 20,
  closeStroke: 21,
  setFont: 37,
  showText: 44,
  showSpacedText: 45,
  nextLineShowText: 46,
  nextLineSetSpacingShowText: 47,
  setStrokeColorN: 53,
  setFillColorN: 55,
  shadingFill: 62,
  paintFormXObjectBegin: 74,
  paintFormXObjectEnd: 75,
  beginGroup: 76,
  endGroup: 77,
  constructPath: 91,
  rawFillPath: 94,
});

const OPS = DRAWING_OPS;
const OPENS_STATE = new Set<number>([OPS.save, OPS.paintFormXObjectBegin, OPS.beginGroup]);
const CLOSES_STATE = new Set<number>([OPS.restore, OPS.paintFormXObjectEnd, OPS.endGroup]);
const SHOWS_TEXT = new Set<number>([OPS.showText, OPS.showSpacedText, OPS.nextLineShowText, OPS.nextLineSetSpacingShowText]);
const FILLS = new Set<number>([
  OPS.fill,
  OPS.eoFill,
  OPS.fillStroke,
  OPS.eoFillStroke,
  OPS.closeFillStroke,
  OPS.closeEOFillStroke,
  OPS.rawFillPath,
]);
const STROKES = new Set<number>([OPS.stroke, OPS.closeStroke, OPS.fillStroke, OPS.eoFillStroke, OPS.closeFillStroke, OPS.closeEOFillStroke]);
/** Colour operations that leave a shading pattern behind (every other colour the library sends as one of these). */
const SETS_FILL_COLOUR = new Set<number>([51, 54, 55, 57, 59, 61, 93]);
const SETS_STROKE_COLOUR = new Set<number>([50, 52, 53, 56, 58, 60, 92]);
/**
 * Fonts whose glyphs draw glyphs of other fonts, this deep, cost the whole
 * budget: far deeper than any real font, and a font that draws itself would
 * never end.
 */
const MAX_GLYPH_NESTING = 32;
/**
 * A mesh shading is filled pixel by pixel into a picture of up to this many
 * pixels (the library's largest, 3000 × 3000), whatever the scale; each
 * triangle costs its share of it, and every row it crosses.
 */
const MESH_PICTURE_SIDE = 3000;
/** Pixels of a mesh filled in about the time of one drawing operation. */
const MESH_PIXELS_PER_OPERATION = 1000;
/** A row of a triangle costs about as much as this many of its pixels. */
const MESH_ROW_PIXELS = 4;
/** Triangles of a mesh set up in about the time of one drawing operation. */
const MESH_TRIANGLES_PER_OPERATION = 8;

interface ShadingView {
  0?: unknown;
  2?: ArrayLike<number>;
  4?: unknown;
  5?: ArrayLike<number>;
}

/**
 * What a shading costs to fill once, in drawing operations, from what the
 * library sends for it: a gradient one; a mesh by its triangles and the
 * pixels they cover (`[..., coordinates, colours, vertex count, bounds, ...]`,
 * three vertices a triangle).
 */
export function shadingCost(shading: unknown): number {
  if (!Array.isArray(shading) || shading[0] !== 'Mesh') return 1;
  const ir = shading as ShadingView;
  const coords = ir[2];
  const bounds = ir[5];
  const vertices = typeof ir[4] === 'number' ? ir[4] : 0;
  if (!coords || !bounds || bounds.length < 4 || vertices < 3) return 1;
  const width = bounds[2]! - bounds[0]!;
  const height = bounds[3]! - bounds[1]!;
  const triangles = Math.floor(Math.min(vertices, coords.length / 2) / 3);
  let pixels = 0;
  if (width > 0 && height > 0) {
    const side = MESH_PICTURE_SIDE;
    for (let t = 0; t < triangles; t++) {
      const i = t * 6;
      const x1 = coords[i]!, y1 = coords[i + 1]!, x2 = coords[i + 2]!, y2 = coords[i + 3]!, x3 = coords[i + 4]!, y3 = coords[i + 5]!;
      const area = Math.abs((x2 - x1) * (y3 - y1) - (x3 - x1) * (y2 - y1)) / 2;
      const rows = Math.max(y1, y2, y3) - Math.min(y1, y2, y3);
      pixels += (area / (width * height)) * side * side + (rows / height) * side * MESH_ROW_PIXELS;
    }
  }
  return 1 + Math.ceil(triangles / MESH_TRIANGLES_PER_OPERATION) + Math.ceil(pixels / MESH_PIXELS_PER_OPERATION);
}

/** The drawing state the weighing follows: the font, and what filling and stroking with the current colours cost. */
interface WeighedState {
  font: FontView | null;
  fill: number;
  stroke: number;
}

/**
 * What each operation costs to draw, in drawing operations: one, except a
 * text shown, which costs one per glyph, a glyph of a Type3 font, which
 * costs the operations it is drawn with, and a shading, filled by itself or
 * as the colour of a path or text, which costs its size (`shadingCost`). The
 * library draws each such operation whole, without a pause: a page of a few
 * operations can hold millions of them, which neither the clock nor the
 * count of operations would see until they were drawn.
 */
export function drawingWeigher(
  fonts: SharedObjects | undefined,
  ceiling: number,
  pageObjects?: SharedObjects,
): (fn: number, args: unknown) => number {
  const glyphCosts = new WeakMap<OperatorListView, number>();
  const weighing = new WeakSet<OperatorListView>();
  const shadingCosts = new Map<string, number>();

  const lookUp = (store: SharedObjects | undefined, id: unknown): unknown => {
    if (!store || typeof id !== 'string') return null;
    try {
      return store.has(id) ? store.get(id) : null;
    } catch {
      return null;
    }
  };
  const fontOf = (id: unknown): FontView | null => (lookUp(fonts, id) as FontView | null) ?? null;
  const shadingOf = (id: unknown): number => {
    if (typeof id !== 'string') return 1;
    let cost = shadingCosts.get(id);
    if (cost === undefined) {
      cost = shadingCost(lookUp(pageObjects, id) ?? lookUp(fonts, id));
      shadingCosts.set(id, cost);
    }
    return cost;
  };

  const textCost = (font: FontView | null, args: unknown, depth: number): number => {
    // The shown text is the last argument: a list of glyphs and spacings.
    const glyphs = Array.isArray(args) ? args[args.length - 1] : undefined;
    if (!Array.isArray(glyphs)) return 1;
    if (!font?.isType3Font || !font.charProcOperatorList) return Math.max(1, glyphs.length);
    let cost = 0;
    for (const glyph of glyphs) {
      const id = (glyph as { operatorListId?: unknown } | null)?.operatorListId;
      const list = typeof id === 'string' ? font.charProcOperatorList[id] : undefined;
      cost += list ? listCost(list, font, depth + 1) : 1;
      if (cost > ceiling) return cost;
    }
    return Math.max(1, cost);
  };

  const listCost = (list: OperatorListView, font: FontView | null, depth: number): number => {
    const known = glyphCosts.get(list);
    if (known !== undefined) return known;
    // A glyph that draws itself, at any depth, never ends.
    if (depth > MAX_GLYPH_NESTING || weighing.has(list)) return ceiling + 1;
    weighing.add(list);
    const weigh = stateWeigher({ font, fill: 0, stroke: 0 }, depth);
    let cost = 0;
    for (let i = 0; i < list.fnArray.length && cost <= ceiling; i++) cost += weigh(list.fnArray[i]!, list.argsArray[i]);
    weighing.delete(list);
    glyphCosts.set(list, cost);
    return cost;
  };

  const paintCost = (state: WeighedState, paint: unknown): number => {
    if (typeof paint !== 'number') return 1;
    return Math.max(1, (FILLS.has(paint) ? state.fill : 0) + (STROKES.has(paint) ? state.stroke : 0));
  };

  // The font and colours follow the drawing state, which the drawing saves and restores.
  const stateWeigher = (initial: WeighedState, depth: number) => {
    let state = { ...initial };
    const saved: WeighedState[] = [];
    return (fn: number, args: unknown): number => {
      const list = Array.isArray(args) ? args : [];
      if (fn === OPS.setFont) state.font = fontOf(list[0]);
      else if (fn === OPS.setGState) {
        // A font can also be set through the graphics state: [["Font", [id, size]], ...].
        for (const entry of Array.isArray(list[0]) ? list[0] : []) {
          if (Array.isArray(entry) && entry[0] === 'Font' && Array.isArray(entry[1])) state.font = fontOf(entry[1][0]);
        }
      } else if (OPENS_STATE.has(fn)) saved.push({ ...state });
      else if (CLOSES_STATE.has(fn)) state = saved.length > 0 ? saved.pop()! : state;
      else if (SHOWS_TEXT.has(fn)) return textCost(state.font, args, depth) + (state.fill > 1 ? state.fill : 0);
      else if (fn === OPS.shadingFill) return shadingOf(list[0]);
      else if (fn === OPS.constructPath) return paintCost(state, list[0]);
      else if (FILLS.has(fn) || STROKES.has(fn)) return paintCost(state, fn);
      if (SETS_FILL_COLOUR.has(fn)) state.fill = fn === OPS.setFillColorN && list[0] === 'Shading' ? shadingOf(list[1]) : 0;
      else if (SETS_STROKE_COLOUR.has(fn)) state.stroke = fn === OPS.setStrokeColorN && list[0] === 'Shading' ? shadingOf(list[1]) : 0;
      return 1;
    };
  };

  return stateWeigher({ font: null, fill: 0, stroke: 0 }, 0);
}

/** How often the operations received so far are counted. */
const CHECK_EVERY_MS = 100;

/**
 * The operations the library holds for the drawing so far, through its
 * task's own bookkeeping (absent from a stand-in). The worker reads them far
 * faster than the page draws them (here about ten times), so the list that
 * fills memory is this one.
 */
function receivedOperations(task: RenderTaskLike): Partial<OperatorListView> | undefined {
  return (task as { _internalRenderTask?: { operatorList?: Partial<OperatorListView> } })._internalRenderTask?.operatorList;
}

/** The library's state of one drawing intent of a page: its list of operations and the drawings reading it. */
interface IntentStateView {
  operatorList?: unknown;
  renderTasks?: { size: number };
}

/** The page's drawing intents, by the library's key (absent from a stand-in). */
function intentStates(page: object): Map<unknown, IntentStateView> | undefined {
  const states = (page as { _intentStates?: unknown })._intentStates;
  return states instanceof Map ? (states as Map<unknown, IntentStateView>) : undefined;
}

/** The key of the page's intent whose list is `list`, if the page has it. */
function intentKeyOf(page: object, list: unknown): { key: unknown; state: IntentStateView } | undefined {
  for (const [key, state] of intentStates(page) ?? []) if (state.operatorList === list) return { key, state };
  return undefined;
}

function operationsReceived(task: RenderTaskLike): number {
  const length = receivedOperations(task)?.fnArray?.length;
  return typeof length === 'number' ? length : 0;
}

/**
 * How many drawings run at once. A drawing holds the page's list of
 * operations in memory until it ends (a heavy drawing some hundred megabytes
 * before its limit stops it), so twenty heavy pages drawn together would
 * fill the web process; the others wait their turn.
 */
export const DRAWINGS_AT_ONCE = 2;

/**
 * The drawing of each page under way: a later drawing of the same page waits
 * for it. The library would have the later one read the same list of
 * operations from its start, and a drawing lets go of what it has drawn.
 */
const pageDrawings = new WeakMap<object, Promise<void>>();

let drawingsRunning = 0;
const drawingTurns: (() => void)[] = [];

/** Resolves once the drawing may run; `cancel` leaves the queue before then. */
function drawingTurn(): { ready: Promise<void>; cancel(): void } {
  if (drawingsRunning < DRAWINGS_AT_ONCE) {
    drawingsRunning += 1;
    return { ready: Promise.resolve(), cancel: () => {} };
  }
  let grant!: () => void;
  const ready = new Promise<void>((resolve) => {
    grant = () => {
      drawingsRunning += 1;
      resolve();
    };
  });
  drawingTurns.push(grant);
  return {
    ready,
    cancel: () => {
      const at = drawingTurns.indexOf(grant);
      if (at >= 0) drawingTurns.splice(at, 1);
    },
  };
}

function endDrawingTurn(): void {
  drawingsRunning -= 1;
  drawingTurns.shift()?.();
}

/**
 * Runs `work` at the next turn of the page's event loop. The library waits
 * for an animation frame between two slices of a drawing, and a hidden page
 * gets none: a window out of sight would draw nothing. A message is not held
 * back there, and lets the page answer between two slices all the same.
 */
function atNextTurn(work: () => void): void {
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

/** The library's own task behind the one it hands out (absent from a stand-in). */
function internalTask(task: RenderTaskLike): { _useRequestAnimationFrame?: boolean } | undefined {
  return (task as { _internalRenderTask?: { _useRequestAnimationFrame?: boolean } })._internalRenderTask;
}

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
  limits: RenderLimits = currentLimits,
): Promise<void> {
  const waitMs = limits.waitMs;
  const waitedTooLong = (begun: boolean) =>
    new RenderBudgetError(
      begun
        ? `the drawing waited longer than ${(waitMs ?? 0) / 1000} s to go on`
        : `the page waited longer than ${(waitMs ?? 0) / 1000} s for its turn to be drawn`,
      true,
    );
  // One drawing of a page at a time; the next waits as for a turn.
  const before = pageDrawings.get(page);
  let done!: () => void;
  const mine = new Promise<void>((resolve) => (done = resolve));
  pageDrawings.set(page, mine);
  try {
    await drawAfter(before, page, params, limits, waitedTooLong);
  } finally {
    done();
    if (pageDrawings.get(page) === mine) pageDrawings.delete(page);
  }
}

async function drawAfter<Params extends object>(
  before: Promise<void> | undefined,
  page: BudgetedPage<Params>,
  params: Params,
  limits: RenderLimits,
  waitedTooLong: (begun: boolean) => RenderBudgetError,
): Promise<void> {
  const waitMs = limits.waitMs;
  const started = performance.now();
  if (before) await before;
  // The wait for a turn among the drawings counts as waiting for the worker.
  let waitClock: ReturnType<typeof setTimeout> | undefined;
  const turn = drawingTurn();
  try {
    await new Promise<void>((resolve, reject) => {
      if (waitMs !== undefined) {
        waitClock = setTimeout(() => reject(waitedTooLong(false)), Math.max(0, waitMs - (performance.now() - started)));
      }
      turn.ready.then(resolve);
    });
  } catch (error) {
    turn.cancel();
    // Granted in the same moment: the turn is given on.
    turn.ready.then(endDrawingTurn);
    throw error;
  } finally {
    clearTimeout(waitClock);
  }
  try {
    await drawWithinBudget(page, params, limits, waitedTooLong);
  } finally {
    endDrawingTurn();
  }
}

async function drawWithinBudget<Params extends object>(
  page: BudgetedPage<Params>,
  params: Params,
  limits: RenderLimits,
  waitedTooLong: (begun: boolean) => RenderBudgetError,
): Promise<void> {
  let overrun: RenderBudgetError | null = null;
  const tooMany = () => new RenderBudgetError(`the page holds more than ${limits.operators} drawing operations`);
  const tooLong = () => new RenderBudgetError(`drawing the page took longer than ${limits.timeMs / 1000} s`);
  const weigh = drawingWeigher(page.commonObjs, limits.operators, page.objs);
  let spent = 0;
  let weighed = -1;
  let rendering: RenderTaskLike | undefined;
  // Operations before this one have been drawn and let go of. The library
  // keeps every operation received, with what it built to draw it (a path
  // object each), until the drawing ends: a heavy page's picture cost
  // gigabytes so, of which only the operations not yet drawn are needed.
  let released = 0;
  let alone: boolean | undefined;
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
      // Only a list no other drawing reads (the library lets a second drawing of a page read it too).
      alone ??= intentKeyOf(page, list)?.state.renderTasks?.size === 1;
      const args = list?.argsArray as unknown[] | undefined;
      if (alone && Array.isArray(args)) for (; released < index; released++) args[released] = null;
    }
    if (spent > limits.operators) {
      overrun ??= tooMany();
      throw overrun;
    }
    return true;
  };
  const task = page.render({ ...params, operationsFilter });
  rendering = task;
  const internal = internalTask(task);
  const byFrames = internal?._useRequestAnimationFrame === true;
  // Set before the drawing's first slice, which comes after a wait at least.
  if (byFrames) internal._useRequestAnimationFrame = false;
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
      const waitMs = limits.waitMs;
      if (waitMs !== undefined) clock = setTimeout(() => stop(waitedTooLong(begun)), waitMs);
    };
    if ('onContinue' in task) {
      // Until the page's own work begins, the drawing only waits its turn
      // behind the other documents on the worker.
      waitClock(false);
      let ownWork = 0;
      const slice = (proceed: () => void) => {
        if (settled) return;
        const start = performance.now();
        proceed();
        // The library runs the slice in the microtask it queued just now.
        queueMicrotask(() => {
          ownWork += performance.now() - start;
          if (ownWork >= limits.timeMs) stop(tooLong());
        });
      };
      task.onContinue = (proceed: () => void) => {
        waitClock(true);
        if (byFrames) atNextTurn(() => slice(proceed));
        else slice(proceed);
      };
    } else {
      clock = setTimeout(() => stop(tooLong()), limits.timeMs);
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
    settled = true;
    clearTimeout(clock);
    clearInterval(counter);
    // A list drawn in part is of no use to a later drawing, which reads from its start.
    const list = receivedOperations(task);
    const drawn = released > 0 && list ? intentKeyOf(page, list) : undefined;
    if (drawn && !(drawn.state.renderTasks?.size ?? 0)) intentStates(page)?.delete(drawn.key);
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
