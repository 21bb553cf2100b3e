/**
 * Field cache matching: the values found for a field
 * are mapped to canonical values, by normalised form or by edit-distance
 * similarity, so that the same company or code comes out the same in every
 * file name. The cache is read with `read_field_cache` and written whole with
 * `write_field_cache`.
 *
 * The cache functions never change the cache value they are given.
 */
import { invokeCommand } from '../bridge/bridge';
import type { FieldPatterns } from './patternLearner';

/** One cached field: normalised value → value as first seen; variant key → canonical key. */
export interface FieldBucket {
  canonical: Record<string, string>;
  variations: Record<string, string>;
}

/** The front-end's copy of the cache file's `FieldCache`. */
export interface FieldCache {
  fields: Record<string, FieldBucket>;
  field_patterns?: FieldPatterns;
}

export interface LookupResult {
  /** The canonical value; null when a variation points to a key that `canonical` lacks. */
  value: string | null;
  canonicalKey: string;
  variationKey: string;
  exactMatch: boolean;
}

/** A score equal to it passes. */
export const SIMILARITY_THRESHOLD = 0.85;

const NOT_KEY_CHARS = /[^a-z0-9]+/g;
const WHITE_SPACE_RUN = /\s+/;
/** The shape of every non-empty output of normalizeValue. */
const NORMALISED = /^[a-z0-9]+(?: [a-z0-9]+)*$/;

const hasOwn = (object: object, key: string): boolean => Object.prototype.hasOwnProperty.call(object, key);

/** A map entry counts only when it is a non-empty text. */
const isPresent = (entry: unknown): entry is string => typeof entry === 'string' && entry !== '';

/** The value's key: ASCII lower-case letters and digits in words separated by single spaces. */
export function normalizeValue(value: string | null | undefined): string {
  if (typeof value !== 'string') return '';
  return value
    .trim()
    .toLowerCase()
    .replace(NOT_KEY_CHARS, ' ')
    .split(WHITE_SPACE_RUN)
    .filter(Boolean)
    .join(' ');
}

/** normalizeValue, skipped for a text that is a key already (same result). */
function keyOf(text: string): string {
  return NORMALISED.test(text) ? text : normalizeValue(text);
}

// One distance row, reused by every call and grown when needed (the script is
// single-threaded and the computation does not wait).
let row = new Int32Array(64);

/**
 * The edit distance (insertion, deletion, substitution cost 1), the bottom-right
 * cell of the full (|a| + 1) × (|b| + 1) table, computed one row at a time.
 * With `limit`, the computation stops as soon as the distance must exceed it
 * and yields limit + 1; every distance up to `limit` is exact.
 */
export function levenshteinDistance(a: string, b: string, limit = Infinity): number {
  const n = a.length;
  const m = b.length;
  if (n === 0 || m === 0) return Math.min(n + m, limit + 1);
  if (row.length < m + 1) row = new Int32Array(Math.max(m + 1, row.length * 2));
  const r = row;
  for (let j = 0; j <= m; j++) r[j] = j;
  for (let i = 1; i <= n; i++) {
    const ca = a.charCodeAt(i - 1);
    let diagonal = r[0]!; // cell (i - 1, 0)
    let left = i; // cell (i, 0)
    r[0] = i;
    let rowMin = i;
    for (let j = 1; j <= m; j++) {
      const up = r[j]!; // cell (i - 1, j)
      let cell = ca === b.charCodeAt(j - 1) ? diagonal : diagonal + 1;
      if (up + 1 < cell) cell = up + 1;
      if (left + 1 < cell) cell = left + 1;
      r[j] = cell;
      diagonal = up;
      left = cell;
      if (cell < rowMin) rowMin = cell;
    }
    // No cell of a later row is below this row's least cell.
    if (rowMin > limit) return limit + 1;
  }
  return Math.min(r[m]!, limit + 1);
}

/** 1 − distance / length of the longer key; 0 when either key is empty. */
function keySimilarity(a: string, b: string): number {
  if (a === '' || b === '') return 0;
  return 1 - levenshteinDistance(a, b) / Math.max(a.length, b.length);
}

/** The similarity score of two texts, from 0 to 1, on their normalised forms. */
export function similarity(a: string, b: string): number {
  return keySimilarity(normalizeValue(a), normalizeValue(b));
}

const NUMBER_RUN = /[0-9]{2,}/g;

/** The key's runs of two or more digits, in order, as one comparable text. */
function numbersOf(key: string): string {
  return (key.match(NUMBER_RUN) ?? []).join(' ');
}

/**
 * The similarity scan shared by lookupCachedValue and recordValue: the first
 * canonical key, in the map's order, with the highest score, when that score
 * is at least 0.85; else null. Only keys holding the same numbers (runs of
 * two or more digits, in the same order) as `key` take part.
 *
 * Each key's score is 1 − d / L as in `similarity`. A key whose score cannot
 * reach 0.85, or cannot beat the best so far, cannot change the result, so its
 * distance is only computed as far as it could (length difference first, then
 * the distance with a limit): the outcome is that of the full scan.
 */
function bestCanonicalKey(canonical: Record<string, string>, key: string): string | null {
  if (key === '') return null;
  const numbers = numbersOf(key);
  let bestKey: string | null = null;
  let best = 0;
  for (const stored of Object.keys(canonical)) {
    if (!isPresent(canonical[stored])) continue;
    const other = keyOf(stored);
    if (other === '') continue; // score 0 never becomes the best
    // Neighbouring order and invoice numbers are one edit apart: never merge them.
    if (numbersOf(other) !== numbers) continue;
    const longer = Math.max(key.length, other.length);
    // The largest distance whose score would pass and beat the best so far
    // (scores fall as distances grow; the start is above the true bound).
    let limit = Math.floor((1 - SIMILARITY_THRESHOLD) * longer) + 1;
    while (limit >= 0) {
      const score = 1 - limit / longer;
      if (score >= SIMILARITY_THRESHOLD && score > best) break;
      limit--;
    }
    if (limit < 0 || Math.abs(key.length - other.length) > limit) continue;
    const distance = levenshteinDistance(key, other, limit);
    if (distance <= limit) {
      best = 1 - distance / longer;
      bestKey = stored;
    }
  }
  return bestKey;
}

function bucketOf(cache: FieldCache | null | undefined, field: string): FieldBucket | undefined {
  const fields = cache?.fields;
  if (typeof fields !== 'object' || fields === null || !hasOwn(fields, field)) return undefined;
  const bucket = fields[field];
  return typeof bucket === 'object' && bucket !== null ? bucket : undefined;
}

/** A fresh copy of the bucket and both of its maps (an empty bucket when none). */
function copyBucket(bucket: FieldBucket | undefined): FieldBucket {
  return {
    ...bucket,
    canonical: { ...bucket?.canonical },
    variations: { ...bucket?.variations },
  };
}

/** A new cache value with `bucket` as the field's bucket; every other member kept. */
function withBucket(cache: FieldCache, field: string, bucket: FieldBucket): FieldCache {
  return { ...cache, fields: { ...cache.fields, [field]: bucket } };
}

/** The cache read with `read_field_cache`, or null when the command fails. */
export async function readFieldCache(): Promise<FieldCache | null> {
  const answer = await invokeCommand('read_field_cache');
  return typeof answer === 'object' && answer !== null && !Array.isArray(answer) ? answer : null;
}

/** The cache read with `read_field_cache`; the empty cache when the command fails. */
export async function loadFieldCache(): Promise<FieldCache> {
  return (await readFieldCache()) ?? { fields: {} };
}

/** Writes the whole cache with `write_field_cache`; the answer is not looked at. */
export async function saveFieldCache(cache: FieldCache): Promise<void> {
  await invokeCommand('write_field_cache', { cache });
}

/** The canonical value for `value` in the field's bucket, or null. */
export function lookupCachedValue(
  cache: FieldCache | null | undefined,
  field: string,
  value: string | null | undefined,
): LookupResult | null {
  if (!value) return null;
  const bucket = bucketOf(cache, field);
  if (!bucket) return null;
  const key = normalizeValue(value);
  if (key === '') return null;
  const canonical = bucket.canonical ?? {};
  const variations = bucket.variations ?? {};

  if (hasOwn(variations, key) && isPresent(variations[key])) {
    const canonicalKey = variations[key];
    const entry = hasOwn(canonical, canonicalKey) ? canonical[canonicalKey] : undefined;
    return { value: isPresent(entry) ? entry : null, canonicalKey, variationKey: key, exactMatch: false };
  }
  if (hasOwn(canonical, key) && isPresent(canonical[key])) {
    return { value: canonical[key], canonicalKey: key, variationKey: key, exactMatch: true };
  }
  const bestKey = bestCanonicalKey(canonical, key);
  if (bestKey === null) return null;
  return { value: canonical[bestKey]!, canonicalKey: bestKey, variationKey: key, exactMatch: false };
}

/** A new cache value in which the value's key maps to `canonicalKey` in the field's variations. */
export function addVariation(
  cache: FieldCache,
  field: string,
  value: string | null | undefined,
  canonicalKey: string | null | undefined,
): FieldCache {
  const key = normalizeValue(value);
  if (key === '' || !canonicalKey) return cache;
  const bucket = copyBucket(bucketOf(cache, field));
  bucket.variations[key] = canonicalKey;
  return withBucket(cache, field, bucket);
}

/**
 * A new cache value that records the value: nothing when its key is canonical
 * already, a variation when a canonical key with the same numbers scores at
 * least 0.85, else a new canonical entry holding the value as given.
 */
export function recordValue(cache: FieldCache, field: string, value: string | null | undefined): FieldCache {
  if (!value) return cache;
  const key = normalizeValue(value);
  if (key === '') return cache;
  const bucket = copyBucket(bucketOf(cache, field));
  if (!(hasOwn(bucket.canonical, key) && isPresent(bucket.canonical[key]))) {
    const bestKey = bestCanonicalKey(bucket.canonical, key);
    if (bestKey !== null) bucket.variations[key] = bestKey;
    else bucket.canonical[key] = value;
  }
  return withBucket(cache, field, bucket);
}

/** recordValue for each member of `values`, in the object's order, on a copy of the cache. */
export function recordValues(cache: FieldCache, values: Record<string, string>): FieldCache {
  let result: FieldCache = { ...cache, fields: { ...cache.fields } };
  for (const [field, value] of Object.entries(values)) result = recordValue(result, field, value);
  return result;
}
