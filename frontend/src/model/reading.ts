/**
 * Watched files whose read takes longer than a moment (a slow or stuck disk,
 * a large file): the grid shows each of them as "still reading NAME …" until
 * its bytes come or the read gives up, instead of showing nothing.
 */
import { signal } from '@preact/signals';

/** How long a read runs before its file is shown as still being read. */
export const SLOW_READ_MS = 1500;

/** Paths whose read has run for longer than SLOW_READ_MS, in that order. */
export const slowReads = signal<readonly string[]>([]);

/** Yields what `read` yields; while it runs past SLOW_READ_MS, `path` is among the slow reads. */
export async function whileReading<T>(path: string, read: Promise<T>): Promise<T> {
  const slow = setTimeout(() => {
    slowReads.value = [...slowReads.value, path];
  }, SLOW_READ_MS);
  try {
    return await read;
  } finally {
    clearTimeout(slow);
    if (slowReads.value.includes(path)) slowReads.value = slowReads.value.filter((p) => p !== path);
  }
}

/** Slow reads shown by name; the rest are counted on one card. */
export const NAMED_READS = 3;

/** What the grid shows of the files it waits for. */
export interface ReadingSummary {
  /** Slow reads shown each by its path. */
  named: readonly string[];
  /** Further slow reads, counted. */
  moreReading: number;
  /** Files whose bytes wait their turn to be opened, counted. */
  waiting: number;
}

/**
 * The unlisted files the grid waits for: the first few slow reads by name,
 * the others counted, and the files waiting their turn counted (a file
 * waiting its turn is no longer counted as read). A dump of a thousand files
 * shows three names and two counts, not a thousand placeholders.
 */
export function readingSummary(reading: readonly string[], waiting: readonly string[], listed: ReadonlySet<string>): ReadingSummary {
  const queued = waiting.filter((path) => path !== '' && !listed.has(path));
  const inLine = new Set(queued);
  const slow = reading.filter((path) => !listed.has(path) && !inLine.has(path));
  return { named: slow.slice(0, NAMED_READS), moreReading: Math.max(0, slow.length - NAMED_READS), waiting: queued.length };
}
