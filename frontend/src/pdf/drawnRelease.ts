/**
 * A drawing lets go of the operations it has drawn. The library keeps every
 * operation received, with what it built to draw it (a path object each),
 * until the drawing ends: a heavy page's picture cost gigabytes so, of which
 * only the operations not yet drawn are needed.
 */
import { dropUnreadList, readersOfList } from './libraryInternals';
import type { OperatorListView } from './operationWeights';

/** What a drawing let go of: of the operations received, how many, and whether the list itself went. */
export interface ReleaseFigures {
  received: number;
  released: number;
  listDropped: boolean;
}

let lastRelease: ReleaseFigures | null = null;

/** What the last drawing to end let go of (the window tests read it). */
export function lastDrawnRelease(): ReleaseFigures | null {
  return lastRelease;
}

export interface DrawnRelease {
  /** The drawing is about to draw operation `index` of `list`: those before it are done with. */
  drawing(list: Partial<{ argsArray: ArrayLike<unknown> }> | undefined, index: number): void;
  /** The drawing has ended: a list drawn in part is of no use to a later drawing, which reads from its start. */
  ended(list: Partial<OperatorListView> | undefined): void;
}

export function drawnRelease(page: object): DrawnRelease {
  // Operations before this one have been drawn and let go of.
  let released = 0;
  let alone: boolean | undefined;
  return {
    drawing(list, index) {
      if (!list) return;
      // Only a list no other drawing reads (the library lets a second drawing of a page read it too).
      alone ??= readersOfList(page, list) === 1;
      const args = list.argsArray as unknown[] | undefined;
      if (alone && Array.isArray(args)) for (; released < index; released++) args[released] = null;
    },
    ended(list) {
      const listDropped = released > 0 && !!list && dropUnreadList(page, list);
      lastRelease = { received: list?.fnArray?.length ?? 0, released, listDropped };
    },
  };
}
