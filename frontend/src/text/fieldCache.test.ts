import { afterEach, describe, expect, it, vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import {
  SIMILARITY_THRESHOLD,
  addVariation,
  levenshteinDistance,
  loadFieldCache,
  lookupCachedValue,
  normalizeValue,
  recordValue,
  recordValues,
  saveFieldCache,
  similarity,
  type FieldCache,
} from './fieldCache';

afterEach(() => {
  setFrameworkLoaders(null);
  vi.restoreAllMocks();
});

const cacheWith = (canonical: Record<string, string>, variations: Record<string, string> = {}): FieldCache => ({
  fields: { TO: { canonical, variations } },
});

/** Deep-frozen, so that any change of the given cache throws. */
function frozen<T>(value: T): T {
  if (typeof value === 'object' && value !== null) {
    for (const member of Object.values(value)) frozen(member);
    Object.freeze(value);
  }
  return value;
}

describe('normalizeValue', () => {
  it.each<[string, string]>([
    ['PO-123/A', 'po 123 a'],
    ['PO 123', 'po 123'],
    ['PO-123', 'po 123'],
    ['ÉCOLE', 'cole'],
    ['  Acme   Trading, Ltd.  ', 'acme trading ltd'],
    ['—', ''],
    ['', ''],
  ])('%s → «%s»', (value, key) => {
    expect(normalizeValue(value)).toBe(key);
  });
});

describe('levenshteinDistance and similarity', () => {
  it.each<[string, string, number]>([
    ['', '', 0],
    ['', 'abc', 3],
    ['abc', '', 3],
    ['kitten', 'sitting', 3],
    ['flaw', 'lawn', 2],
    ['acme trading ltd', 'acme tradinq ltd', 1],
    ['abc', 'abc', 0],
  ])('distance(%s, %s) = %i', (a, b, d) => {
    expect(levenshteinDistance(a, b)).toBe(d);
    expect(levenshteinDistance(b, a)).toBe(d);
  });

  it('a limit gives exact distances up to it and limit + 1 beyond', () => {
    expect(levenshteinDistance('kitten', 'sitting', 3)).toBe(3);
    expect(levenshteinDistance('kitten', 'sitting', 2)).toBe(3);
    expect(levenshteinDistance('aaaaaaaaaa', 'bbbbbbbbbb', 1)).toBe(2);
    expect(levenshteinDistance('a'.repeat(300), 'a'.repeat(299) + 'b')).toBe(1); // the row buffer grows
  });

  it('scores 1 − distance / longer length on the normalised forms', () => {
    expect(similarity('acme trading ltd', 'acme tradinq ltd')).toBe(0.9375);
    expect(similarity('ACME-TRADING', 'acme trading')).toBe(1);
  });

  it('is 0 when either normalised text is empty, also when both are', () => {
    expect(similarity('', 'abc')).toBe(0);
    expect(similarity('—', 'abc')).toBe(0);
    expect(similarity('', '')).toBe(0);
    expect(similarity('—', '&')).toBe(0);
  });
});

describe('lookupCachedValue', () => {
  it('gives null for an empty value, a value with an empty key, or a field without a bucket', () => {
    const cache = cacheWith({ 'acme ltd': 'ACME LTD' });
    expect(lookupCachedValue(cache, 'TO', '')).toBeNull();
    expect(lookupCachedValue(cache, 'TO', undefined)).toBeNull();
    expect(lookupCachedValue(cache, 'TO', '-')).toBeNull();
    expect(lookupCachedValue(cache, 'ORDER', 'ACME LTD')).toBeNull();
    expect(lookupCachedValue({ fields: {} }, 'TO', 'ACME LTD')).toBeNull();
  });

  it('PO-123 against the canonical key po 123 is an exact match; PO 124 scores 0.833 and misses', () => {
    const cache: FieldCache = { fields: { ORDER: { canonical: { 'po 123': 'PO 123' }, variations: {} } } };
    expect(lookupCachedValue(cache, 'ORDER', 'PO-123')).toEqual({
      value: 'PO 123',
      canonicalKey: 'po 123',
      variationKey: 'po 123',
      exactMatch: true,
    });
    expect(similarity('PO 124', 'po 123')).toBeCloseTo(1 - 1 / 6);
    expect(lookupCachedValue(cache, 'ORDER', 'PO 124')).toBeNull();
  });

  it('a score of exactly 0.85 matches (20 characters, 3 edits)', () => {
    const canonical = 'abcdefghijklmnopqrst';
    const value = 'xyzdefghijklmnopqrst';
    expect(similarity(value, canonical)).toBe(SIMILARITY_THRESHOLD);
    expect(lookupCachedValue(cacheWith({ [canonical]: 'ABC' }), 'TO', value)).toEqual({
      value: 'ABC',
      canonicalKey: canonical,
      variationKey: value,
      exactMatch: false,
    });
    // Four edits: 0.8, no match.
    expect(lookupCachedValue(cacheWith({ [canonical]: 'ABC' }), 'TO', 'wxyzefghijklmnopqrst')).toBeNull();
  });

  it('between two keys with the same best score the first in the map wins', () => {
    const cache = cacheWith({ 'acme tradinx ltd': 'FIRST', 'acme tradinq ltd': 'SECOND', 'acme trading ltx': 'THIRD' });
    expect(lookupCachedValue(cache, 'TO', 'ACME TRADING LTD')?.value).toBe('FIRST');
    const reversed = cacheWith({ 'acme tradinq ltd': 'SECOND', 'acme tradinx ltd': 'FIRST' });
    expect(lookupCachedValue(reversed, 'TO', 'ACME TRADING LTD')?.value).toBe('SECOND');
  });

  it('a higher score later in the map wins', () => {
    const cache = cacheWith({ 'acme tradinx ltx': 'TWO EDITS', 'acme tradinq ltd': 'ONE EDIT' });
    expect(lookupCachedValue(cache, 'TO', 'ACME TRADING LTD')?.value).toBe('ONE EDIT');
  });

  it('a variation is followed; one to a key missing from canonical gives value null', () => {
    const cache = cacheWith({ 'acme ltd': 'ACME LTD' }, { 'acme limited': 'acme ltd', 'acme co': 'gone' });
    expect(lookupCachedValue(cache, 'TO', 'Acme Limited')).toEqual({
      value: 'ACME LTD',
      canonicalKey: 'acme ltd',
      variationKey: 'acme limited',
      exactMatch: false,
    });
    expect(lookupCachedValue(cache, 'TO', 'ACME CO')).toEqual({
      value: null,
      canonicalKey: 'gone',
      variationKey: 'acme co',
      exactMatch: false,
    });
  });

  it('empty entries count as absent; a bucket without maps is read as empty', () => {
    expect(lookupCachedValue(cacheWith({ 'acme ltd': '' }), 'TO', 'ACME LTD')).toBeNull();
    expect(lookupCachedValue(cacheWith({ 'acme ltd': 'ACME LTD' }, { 'acme ltd': '' }), 'TO', 'ACME LTD')?.exactMatch).toBe(true);
    const bare = { fields: { TO: {} } } as unknown as FieldCache;
    expect(lookupCachedValue(bare, 'TO', 'ACME LTD')).toBeNull();
  });

  it('a hand-edited key that is not normalised is scored on its normalised form', () => {
    const cache = cacheWith({ 'ACME-Trading Ltd': 'ACME' });
    expect(lookupCachedValue(cache, 'TO', 'acme trading ltd')).toMatchObject({ value: 'ACME', canonicalKey: 'ACME-Trading Ltd' });
  });
});

describe('addVariation', () => {
  it('maps the key in a new cache value; the given cache is not changed', () => {
    const cache = frozen(cacheWith({ 'acme ltd': 'ACME LTD' }, { 'acme l': 'old' }));
    const next = addVariation(cache, 'TO', 'ACME L.', 'acme ltd');
    expect(next.fields.TO).toEqual({ canonical: { 'acme ltd': 'ACME LTD' }, variations: { 'acme l': 'acme ltd' } });
    expect(next).not.toBe(cache);
    expect(next.fields.TO!.canonical).not.toBe(cache.fields.TO!.canonical);
  });

  it('a field without a bucket gets one with an empty canonical; the key is not tested', () => {
    const cache = frozen<FieldCache>({ fields: {}, field_patterns: {} });
    expect(addVariation(cache, 'ORDER', 'PO 1', 'missing')).toEqual({
      fields: { ORDER: { canonical: {}, variations: { 'po 1': 'missing' } } },
      field_patterns: {},
    });
  });

  it('an empty key or canonical key gives the very cache back', () => {
    const cache = cacheWith({});
    expect(addVariation(cache, 'TO', '—', 'x')).toBe(cache);
    expect(addVariation(cache, 'TO', 'ACME', '')).toBe(cache);
    expect(addVariation(cache, 'TO', 'ACME', undefined)).toBe(cache);
  });
});

describe('recordValue and recordValues', () => {
  it('records a new value unchanged under its key, in a new cache value', () => {
    const cache = frozen<FieldCache>({ fields: {}, field_patterns: { X: { patterns: [], nullPatterns: [] } } });
    const next = recordValue(cache, 'TO', 'Acme Trading Ltd.');
    expect(next).toEqual({
      fields: { TO: { canonical: { 'acme trading ltd': 'Acme Trading Ltd.' }, variations: {} } },
      field_patterns: { X: { patterns: [], nullPatterns: [] } },
    });
    expect(next.field_patterns).toBe(cache.field_patterns);
  });

  it('a value whose key is canonical already changes nothing, even in another spelling', () => {
    const cache = frozen(cacheWith({ 'acme ltd': 'ACME LTD' }));
    const next = recordValue(cache, 'TO', 'acme, ltd');
    expect(next).toEqual(cache);
    expect(next).not.toBe(cache);
    expect(next.fields.TO).not.toBe(cache.fields.TO);
  });

  it('a close value becomes a variation of the first best key', () => {
    const cache = frozen(cacheWith({ 'acme tradinx ltd': 'X', 'acme tradinq ltd': 'Q' }));
    const next = recordValue(cache, 'TO', 'ACME TRADING LTD');
    expect(next.fields.TO).toEqual({
      canonical: { 'acme tradinx ltd': 'X', 'acme tradinq ltd': 'Q' },
      variations: { 'acme trading ltd': 'acme tradinx ltd' },
    });
  });

  it('an empty value or key gives the very cache back', () => {
    const cache = cacheWith({});
    expect(recordValue(cache, 'TO', '')).toBe(cache);
    expect(recordValue(cache, 'TO', '—')).toBe(cache);
  });

  it('recordValues records each field and never changes the given cache', () => {
    const cache = frozen(cacheWith({ 'acme ltd': 'ACME LTD' }));
    const next = recordValues(cache, { ORDER: 'PO-4521', TO: 'ACME LTD.' });
    expect(next.fields).toEqual({
      TO: { canonical: { 'acme ltd': 'ACME LTD' }, variations: {} },
      ORDER: { canonical: { 'po 4521': 'PO-4521' }, variations: {} },
    });
    expect(recordValues(cache, {})).toEqual(cache);
    expect(recordValues(cache, {})).not.toBe(cache);
  });
});

describe('the similarity step never changes a number', () => {
  // [field, cached canonical key → value, new value, canonical key it should match (null: none)]
  it.each<[string, Record<string, string>, string, string | null]>([
    ['ORDER', { 'po 70001': 'PO-70001' }, 'PO-70002', null],
    ['ORDER', { 'po 70001': 'PO-70001' }, 'PO-70011', null],
    ['ORDER', { '4500012345': '4500012345' }, '4500012346', null],
    ['ORDER', { 'inv 2024 0042': 'INV-2024-0042' }, 'INV-2024-0043', null],
    ['ORDER', { 'inv 2024 0042': 'INV-2024-0042' }, 'INV-0042-2024', null], // same runs, other order
    ['ORDER', { 'po 70001': 'PO-70001' }, 'P0-70001', 'po 70001'],
    ['ORDER', { 'order 4521 a': 'ORDER 4521 A' }, '0RDER 4521 A', 'order 4521 a'],
    ['TO', { 'global freight sales': 'GLOBAL FREIGHT SALES' }, 'GL0BAL FREIGHT SALES', 'global freight sales'],
    ['TO', { 'acme traders ltd': 'ACME TRADERS LTD' }, 'ACME TRADERS LTO', 'acme traders ltd'],
  ])('%s: %j with %s → %s', (field, canonical, value, expected) => {
    const cache = frozen<FieldCache>({ fields: { [field]: { canonical, variations: {} } } });
    const key = normalizeValue(value);
    const found = lookupCachedValue(cache, field, value);
    const recorded = recordValue(cache, field, value).fields[field]!;
    if (expected === null) {
      expect(found).toBeNull();
      expect(recorded).toEqual({ canonical: { ...canonical, [key]: value }, variations: {} });
    } else {
      expect(found).toEqual({ value: canonical[expected], canonicalKey: expected, variationKey: key, exactMatch: false });
      expect(recorded).toEqual({ canonical, variations: { [key]: expected } });
    }
  });

  it('a stored variation is still followed, also between different numbers', () => {
    const cache = cacheWith({ 'po 70001': 'PO-70001' }, { 'po 70002': 'po 70001' });
    expect(lookupCachedValue(cache, 'TO', 'PO-70002')).toEqual({
      value: 'PO-70001',
      canonicalKey: 'po 70001',
      variationKey: 'po 70002',
      exactMatch: false,
    });
  });

  it('among equal scores the key with the same numbers wins, wherever it stands', () => {
    const cache = frozen(cacheWith({ 'po 70002 acme': 'OTHER NUMBER', 'po 70001 acmx': 'SAME NUMBER' }));
    expect(similarity('po 70001 acme', 'po 70002 acme')).toBe(similarity('po 70001 acme', 'po 70001 acmx'));
    expect(lookupCachedValue(cache, 'TO', 'PO-70001 ACME')?.value).toBe('SAME NUMBER');
    expect(recordValue(cache, 'TO', 'PO-70001 ACME').fields.TO!.variations).toEqual({ 'po 70001 acme': 'po 70001 acmx' });
  });
});

describe('the pruned scan gives the full scan’s outcome', () => {
  // A small seeded generator, so that the comparison is repeatable.
  function generator(seed: number) {
    let state = seed >>> 0;
    return () => {
      state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
      return state / 2 ** 32;
    };
  }

  function fullScan(canonical: Record<string, string>, value: string): string | null {
    const key = normalizeValue(value);
    let bestKey: string | null = null;
    let best = 0;
    for (const k of Object.keys(canonical)) {
      if (!canonical[k]) continue; // an empty entry counts as absent
      const score = similarity(key, k);
      if (score > best) {
        best = score;
        bestKey = k;
      }
    }
    return best >= SIMILARITY_THRESHOLD ? bestKey : null;
  }

  it('on 300 random lookups and recordings against near and far keys', () => {
    const random = generator(20261216);
    const alphabet = 'abcde ';
    const word = (length: number) =>
      Array.from({ length }, () => alphabet[Math.floor(random() * alphabet.length)]).join('');
    const mutate = (text: string, edits: number) => {
      let out = text;
      for (let e = 0; e < edits; e++) {
        const at = Math.floor(random() * (out.length + 1));
        const kind = random();
        const ch = alphabet[Math.floor(random() * 5)]!;
        out = kind < 0.33 ? out.slice(0, at) + ch + out.slice(at) : kind < 0.66 ? out.slice(0, at) + ch + out.slice(at + 1) : out.slice(0, at) + out.slice(at + 1);
      }
      return out;
    };
    let hits = 0;
    let misses = 0;
    for (let round = 0; round < 300; round++) {
      const base = word(5 + Math.floor(random() * 20));
      const canonical: Record<string, string> = {};
      for (let i = 0; i < 12; i++) {
        const key = normalizeValue(mutate(base, Math.floor(random() * 6)));
        // Some keys as a hand-edited file might hold them (not normalised), some entries empty.
        const stored = random() < 0.2 ? key.toUpperCase().replace(/ /g, '-') : key;
        if (key && !(stored in canonical)) canonical[stored] = random() < 0.1 ? '' : key.toUpperCase();
      }
      const value = mutate(base, Math.floor(random() * 4));
      const key = normalizeValue(value);
      if (key === '' || key in canonical) continue;
      const expected = fullScan(canonical, value);
      const result = lookupCachedValue({ fields: { F: { canonical, variations: {} } } }, 'F', value);
      expect(result?.canonicalKey ?? null).toBe(expected);
      const recorded = recordValue({ fields: { F: { canonical, variations: {} } } }, 'F', value).fields.F!;
      expect(recorded.variations[key] ?? null).toBe(expected);
      if (expected === null) misses++;
      else hits++;
    }
    expect(hits).toBeGreaterThan(30);
    expect(misses).toBeGreaterThan(30);
  });
});

describe('loadFieldCache and saveFieldCache', () => {
  it('loads the answer of read_field_cache, sent without arguments', async () => {
    const answer: FieldCache = { fields: { TO: { canonical: { a: 'A' }, variations: {} } } };
    const invoke = vi.fn(async () => answer);
    setFrameworkLoaders({ core: async () => ({ invoke }) });
    await expect(loadFieldCache()).resolves.toBe(answer);
    expect(invoke).toHaveBeenCalledWith('read_field_cache', {});
  });

  it('gives the empty cache when the command fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    setFrameworkLoaders({ core: async () => ({ invoke: () => Promise.reject('disk gone') }) });
    await expect(loadFieldCache()).resolves.toEqual({ fields: {} });
  });

  it('saves the whole cache as the single argument cache; a failure shows nothing', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const cache: FieldCache = { fields: {}, field_patterns: {} };
    const invoke = vi.fn(() => Promise.reject('read-only'));
    setFrameworkLoaders({ core: async () => ({ invoke }) });
    await expect(saveFieldCache(cache)).resolves.toBeUndefined();
    expect(invoke).toHaveBeenCalledWith('write_field_cache', { cache });
  });
});
