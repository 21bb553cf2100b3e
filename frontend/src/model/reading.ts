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
