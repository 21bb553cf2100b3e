import { describe, expect, it } from 'vitest';
import { ROW_MARGIN, WHOLE_LIST_ROWS, visibleRange } from './listWindow';

describe('visibleRange', () => {
  const view = 160;
  const row = 40; // four rows in view
  it.each([
    ['an empty list', 0, 0, [0, 0]],
    ['a short list, whole, wherever it is scrolled', WHOLE_LIST_ROWS, 4000, [0, WHOLE_LIST_ROWS]],
    ['the top of a long list', 300000, 0, [0, 4 + ROW_MARGIN]],
    ['the middle', 300000, 1000 * row, [1000 - ROW_MARGIN, 1004 + ROW_MARGIN]],
    ['the end: its last row is drawn', 300000, 300000 * row - view, [300000 - 4 - ROW_MARGIN, 300000]],
    ['scrolled past the end of a new, shorter list', 1000, 300000 * row, [999, 1000]],
  ] as const)('%s', (_what, count, scrollTop, range) => {
    expect(visibleRange(count, scrollTop, view, row)).toEqual(range);
  });
});
