import { bench, describe } from 'vitest';
import { levenshteinDistance, lookupCachedValue, normalizeValue, recordValue, type FieldCache } from '../src/text/fieldCache';
import { canonicalKeys, keysNear } from './data';

const KEYS = canonicalKeys(10_000);
const cacheOf = (keys: string[]): FieldCache => ({
  fields: { TO: { canonical: Object.fromEntries(keys.map((k) => [k, k.toUpperCase()])), variations: {} } },
});
const CACHE = cacheOf(KEYS);
// Every key four substitutions away from the looked-up value of 20
// characters (score 0.8): the distance cut-off acts only late in each table.
const NEAR_VALUE = 'abcdefghij klmnopqrs';
const NEAR_CACHE = cacheOf(keysNear(NEAR_VALUE, 10_000, 4, levenshteinDistance));
const MISS = 'zz99 qq88 ww77 ee66 r';

if (lookupCachedValue(CACHE, 'TO', MISS) !== null || lookupCachedValue(NEAR_CACHE, 'TO', NEAR_VALUE) !== null) {
  throw new Error('a benchmark value matches');
}

/** The plain scan: a full distance table for every key. */
function fullScan(cache: FieldCache, value: string) {
  const key = normalizeValue(value);
  let best = 0;
  let bestKey: string | null = null;
  for (const k of Object.keys(cache.fields.TO!.canonical)) {
    const other = normalizeValue(k);
    const score = other ? 1 - levenshteinDistance(key, other) / Math.max(key.length, other.length) : 0;
    if (score > best) {
      best = score;
      bestKey = k;
    }
  }
  return best >= 0.85 ? bestKey : null;
}

describe('lookupCachedValue, miss against 10,000 canonical keys of 18-22 characters', () => {
  bench('lookupCachedValue (random keys)', () => {
    lookupCachedValue(CACHE, 'TO', MISS);
  });
  bench('lookupCachedValue (every key ~0.8 similar)', () => {
    lookupCachedValue(NEAR_CACHE, 'TO', NEAR_VALUE);
  });
  bench('reference: full table for every key, no cut-off', () => {
    fullScan(CACHE, MISS);
  });
});

describe('recordValue, new value against 10,000 canonical keys', () => {
  bench('recordValue (scan, then a new canonical entry in fresh maps)', () => {
    recordValue(CACHE, 'TO', MISS);
  });
});
