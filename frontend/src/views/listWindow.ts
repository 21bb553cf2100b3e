/**
 * Which rows of a long list to draw: those in view and a margin around them;
 * the rest are room to scroll through. Short lists are drawn whole.
 */

/** Lists up to this long are drawn whole. */
export const WHOLE_LIST_ROWS = 200;
/** Rows drawn above and below the visible ones of a long list. */
export const ROW_MARGIN = 30;

/** The rows of `count` to draw for a list scrolled to `scrollTop`: [first, end). */
export function visibleRange(
  count: number,
  scrollTop: number,
  viewHeight: number,
  rowHeight: number,
): [number, number] {
  if (count <= WHOLE_LIST_ROWS) return [0, count];
  const end = Math.min(count, Math.ceil((scrollTop + viewHeight) / rowHeight) + ROW_MARGIN);
  // A shorter list than the one scrolled through draws its end until the scroll position follows.
  const first = Math.min(Math.max(0, Math.floor(scrollTop / rowHeight) - ROW_MARGIN), Math.max(0, end - 1));
  return [first, end];
}
