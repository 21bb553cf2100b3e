import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readingSummary, SLOW_READ_MS, slowReads, whileReading } from './reading';

/** A read the test ends. */
function read<T>() {
  let answer!: (value: T) => void;
  let fail!: (reason: unknown) => void;
  const promise = new Promise<T>((resolve, reject) => ((answer = resolve), (fail = reject)));
  return { promise, answer, fail };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  slowReads.value = [];
});

describe('slow reads', () => {
  it('a read that ends within the moment is never shown; a slow one is, until its bytes come', async () => {
    const quick = read<string>();
    const shown = whileReading('/w/quick.pdf', quick.promise);
    await vi.advanceTimersByTimeAsync(SLOW_READ_MS - 1);
    quick.answer('bytes');
    expect(await shown).toBe('bytes');
    await vi.advanceTimersByTimeAsync(SLOW_READ_MS);
    expect(slowReads.value).toEqual([]);

    const slow = read<string>();
    const other = read<string>();
    const slowDone = whileReading('/w/slow.pdf', slow.promise);
    await vi.advanceTimersByTimeAsync(500);
    const otherDone = whileReading('/w/other.pdf', other.promise);
    await vi.advanceTimersByTimeAsync(SLOW_READ_MS);
    expect(slowReads.value).toEqual(['/w/slow.pdf', '/w/other.pdf']);
    slow.answer('a');
    expect(await slowDone).toBe('a');
    expect(slowReads.value).toEqual(['/w/other.pdf']);
    other.answer('b');
    await otherDone;
    expect(slowReads.value).toEqual([]);
  });

  it('a slow read that fails is no longer shown, and its failure passes on', async () => {
    const stuck = read<string>();
    const done = whileReading('/w/stuck.pdf', stuck.promise);
    await vi.advanceTimersByTimeAsync(SLOW_READ_MS);
    expect(slowReads.value).toEqual(['/w/stuck.pdf']);
    stuck.fail(new Error('gone'));
    await expect(done).rejects.toThrow('gone');
    expect(slowReads.value).toEqual([]);
  });
});

describe('readingSummary', () => {
  const paths = (n: number, from = 0) => Array.from({ length: n }, (_v, i) => `/w/${i + from}.pdf`);
  it.each<[string, string[], string[], string[], { named: string[]; moreReading: number; waiting: number }]>([
    ['nothing', [], [], [], { named: [], moreReading: 0, waiting: 0 }],
    ['a few slow reads, each by name', paths(2), [], [], { named: paths(2), moreReading: 0, waiting: 0 }],
    ['a dump: three names and a count', paths(1000), [], [], { named: paths(3), moreReading: 997, waiting: 0 }],
    ['files waiting their turn are counted, not named, and no longer counted as read', paths(5), paths(2), [], { named: paths(3, 2), moreReading: 0, waiting: 2 }],
    ['a listed file keeps its own card', paths(2), ['/w/9.pdf'], ['/w/0.pdf', '/w/9.pdf'], { named: ['/w/1.pdf'], moreReading: 0, waiting: 0 }],
    ['a pass without a path counts for nothing', [], [''], [], { named: [], moreReading: 0, waiting: 0 }],
  ])('%s', (_label, reading, waiting, listed, summary) => {
    expect(readingSummary(reading, waiting, new Set(listed))).toEqual(summary);
  });
});
