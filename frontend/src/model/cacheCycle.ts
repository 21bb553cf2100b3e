/**
 * The field cache's read-modify-write cycles. Every extraction reads the whole
 * cache once at its start and writes the whole cache once at its end, and
 * extractions overlap (card buttons, Extract All, the folder watch). So that
 * one never drops another's additions, the writes run one after another, and a
 * write whose read is older than an earlier write of this page applies its
 * changes to that write's value instead of to its own read. After a failed
 * read nothing is written: an empty cache written back would replace the
 * stored file with one extraction's values.
 */
import { readFieldCache, saveFieldCache, type FieldCache } from '../text/fieldCache';

export interface CacheRead {
  /** The cache as read; the empty cache when the read failed. */
  cache: FieldCache;
  readOk: boolean;
  /** Writes completed before the read began. */
  writesBefore: number;
}

let writesDone = 0;
let lastWritten: FieldCache | null = null;
let queue: Promise<unknown> = Promise.resolve();

/** Reads the cache for one extraction. */
export async function readCacheForCycle(): Promise<CacheRead> {
  // Counted before the read: a write that ends during the read may or may not be in it.
  const writesBefore = writesDone;
  const cache = await readFieldCache();
  return { cache: cache ?? { fields: {} }, readOk: cache !== null, writesBefore };
}

/**
 * Writes `apply`(base) once the earlier writes have ended, base being the read
 * cache or, when this page wrote the cache since that read, the value written
 * last. `apply` must not change its argument; when it gives null, nothing is
 * written. Nothing is written after a failed read. Settles when the write has
 * answered.
 */
export function commitCacheCycle(read: CacheRead, apply: (base: FieldCache) => FieldCache | null): Promise<void> {
  if (!read.readOk) return Promise.resolve();
  const run = queue.then(async () => {
    const base = writesDone !== read.writesBefore && lastWritten !== null ? lastWritten : read.cache;
    const next = apply(base);
    if (next === null) return;
    await saveFieldCache(next);
    lastWritten = next;
    writesDone += 1;
  });
  queue = run.catch(() => undefined);
  return run;
}

/** Forgets the page's writes (tests start each case afresh). */
export function resetCacheCycles(): void {
  writesDone = 0;
  lastWritten = null;
  queue = Promise.resolve();
}
