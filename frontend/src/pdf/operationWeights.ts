/**
 * What each drawing operation costs, in drawing operations: the library
 * draws some operations whole, without a pause, and a page of a few of them
 * can hold millions.
 */

/** The library's store of fonts: `get` answers a font that has arrived. */
export interface SharedObjects {
  has(id: string): boolean;
  get(id: string): unknown;
}

export interface OperatorListView {
  fnArray: ArrayLike<number>;
  argsArray: ArrayLike<unknown>;
}

interface FontView {
  isType3Font?: boolean;
  /** A Type3 font's glyphs: each is a list of operations drawn whole, without a pause. */
  charProcOperatorList?: Record<string, OperatorListView | undefined>;
}

/** The operations the weighing reads, by their names in the library's public `OPS` table. */
const STATE_OPERATIONS = ['setGState', 'setFont', 'shadingFill', 'constructPath', 'setStrokeColorN', 'setFillColorN'] as const;
const OPENS_STATE = ['save', 'paintFormXObjectBegin', 'beginGroup'] as const;
const CLOSES_STATE = ['restore', 'paintFormXObjectEnd', 'endGroup'] as const;
const SHOWS_TEXT = ['showText', 'showSpacedText', 'nextLineShowText', 'nextLineSetSpacingShowText'] as const;
const FILLS = ['fill', 'eoFill', 'fillStroke', 'eoFillStroke', 'closeFillStroke', 'closeEOFillStroke', 'rawFillPath'] as const;
const STROKES = ['stroke', 'closeStroke', 'fillStroke', 'eoFillStroke', 'closeFillStroke', 'closeEOFillStroke'] as const;
/** Colour operations that leave a shading pattern behind (every other colour the library sends as one of these). */
const SETS_FILL_COLOUR = [
  'setFillColorSpace',
  'setFillColor',
  'setFillColorN',
  'setFillGray',
  'setFillRGBColor',
  'setFillCMYKColor',
  'setFillTransparent',
] as const;
const SETS_STROKE_COLOUR = [
  'setStrokeColorSpace',
  'setStrokeColor',
  'setStrokeColorN',
  'setStrokeGray',
  'setStrokeRGBColor',
  'setStrokeCMYKColor',
  'setStrokeTransparent',
] as const;

export const WEIGHED_OPERATIONS: readonly string[] = Object.freeze([
  ...new Set([...STATE_OPERATIONS, ...OPENS_STATE, ...CLOSES_STATE, ...SHOWS_TEXT, ...FILLS, ...STROKES, ...SETS_FILL_COLOUR, ...SETS_STROKE_COLOUR]),
]);

/** The library's `OPS`: operation codes by name. */
export type OperationTable = Readonly<Record<string, unknown>>;

interface OperationCodes {
  code: Record<(typeof STATE_OPERATIONS)[number], number>;
  opensState: Set<number>;
  closesState: Set<number>;
  showsText: Set<number>;
  fills: Set<number>;
  strokes: Set<number>;
  setsFillColour: Set<number>;
  setsStrokeColour: Set<number>;
}

let codes: OperationCodes | null = null;

/** The names of `WEIGHED_OPERATIONS` that `table` has no code for. */
export function operationsMissing(table: OperationTable): string[] {
  return WEIGHED_OPERATIONS.filter((name) => typeof table[name] !== 'number');
}

/**
 * Takes the operation codes from the library's `OPS` once it is loaded. An
 * operation the table lacks is weighed as any other, one, after a console
 * warning naming it; a table of a stand-in library (none) changes nothing.
 */
export function useOperationTable(table: OperationTable | undefined): void {
  if (!table || typeof table !== 'object') return;
  const missing = operationsMissing(table);
  if (missing.length > 0) {
    console.warn(`pdf.js OPS has no ${missing.join(', ')}: those operations weigh one each, however much they draw.`);
  }
  // A code that matches no operation the library sends.
  const of = (name: string): number => (typeof table[name] === 'number' ? (table[name] as number) : -1);
  const set = (names: readonly string[]) => new Set(names.map(of).filter((code) => code >= 0));
  codes = {
    code: Object.fromEntries(STATE_OPERATIONS.map((name) => [name, of(name)])) as OperationCodes['code'],
    opensState: set(OPENS_STATE),
    closesState: set(CLOSES_STATE),
    showsText: set(SHOWS_TEXT),
    fills: set(FILLS),
    strokes: set(STROKES),
    setsFillColour: set(SETS_FILL_COLOUR),
    setsStrokeColour: set(SETS_STROKE_COLOUR),
  };
}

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
 * count of operations would see until they were drawn. Before the
 * library's table is known (`useOperationTable`), every operation costs one.
 */
export function drawingWeigher(
  fonts: SharedObjects | undefined,
  ceiling: number,
  pageObjects?: SharedObjects,
): (fn: number, args: unknown) => number {
  const ops = codes;
  if (!ops) return () => 1;
  const op = ops.code;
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
    return Math.max(1, (ops.fills.has(paint) ? state.fill : 0) + (ops.strokes.has(paint) ? state.stroke : 0));
  };

  // The font and colours follow the drawing state, which the drawing saves and restores.
  const stateWeigher = (initial: WeighedState, depth: number) => {
    let state = { ...initial };
    const saved: WeighedState[] = [];
    return (fn: number, args: unknown): number => {
      const list = Array.isArray(args) ? args : [];
      if (fn === op.setFont) state.font = fontOf(list[0]);
      else if (fn === op.setGState) {
        // A font can also be set through the graphics state: [["Font", [id, size]], ...].
        for (const entry of Array.isArray(list[0]) ? list[0] : []) {
          if (Array.isArray(entry) && entry[0] === 'Font' && Array.isArray(entry[1])) state.font = fontOf(entry[1][0]);
        }
      } else if (ops.opensState.has(fn)) saved.push({ ...state });
      else if (ops.closesState.has(fn)) state = saved.length > 0 ? saved.pop()! : state;
      else if (ops.showsText.has(fn)) return textCost(state.font, args, depth) + (state.fill > 1 ? state.fill : 0);
      else if (fn === op.shadingFill) return shadingOf(list[0]);
      else if (fn === op.constructPath) return paintCost(state, list[0]);
      else if (ops.fills.has(fn) || ops.strokes.has(fn)) return paintCost(state, fn);
      if (ops.setsFillColour.has(fn)) state.fill = fn === op.setFillColorN && list[0] === 'Shading' ? shadingOf(list[1]) : 0;
      else if (ops.setsStrokeColour.has(fn)) state.stroke = fn === op.setStrokeColorN && list[0] === 'Shading' ? shadingOf(list[1]) : 0;
      return 1;
    };
  };

  return stateWeigher({ font: null, fill: 0, stroke: 0 }, 0);
}
