import { describe, expect, it } from 'vitest';
import { compileBounded, execBounded, MAX_ATOMS, type MatchWork } from './boundedRegex';
import { valueToRegex } from './patternLearner';

/** What the built-in engine finds: the start and the text of the first match. */
function nativeFirst(source: string, text: string): { index: number; text: string } | null {
  const match = new RegExp(source, 'i').exec(text);
  return match ? { index: match.index, text: match[0] } : null;
}

function boundedFirst(source: string, text: string): { index: number; text: string } | null {
  const re = compileBounded(source, 'i');
  if (re === null) throw new Error(`not taken: ${source}`);
  return execBounded(re, text);
}

/** A small seeded generator, so that a failing case can be replayed. */
function generator(seed: number) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n: number) => Math.floor(next() * n);
  const pick = <T>(items: readonly T[]): T => items[int(items.length)]!;
  return { int, pick };
}

// Characters a value or a page text may hold: letters in both cases, digits,
// the separators and "#" that valueToRegex generalises, the characters it
// escapes, and letters whose case folding is special (µ/μ/Μ fold together;
// the Kelvin sign, long s and dotted I do not fold to ASCII; ß has no
// one-character upper case).
const VALUE_CHARS = [
  ...'AbCdePoxyz0123456789',
  ...' -_#\t',
  ...'/\\^$*+?.()|[]{}',
  ...",:&'%",
  'é', 'É', 'µ', 'μ', 'Μ', 'K', 'ſ', 'İ', 'ß', '\u00a0', '\u2028', '\ud83d\ude00',
];

describe('bounded matching of learned patterns gives the same first match as the built-in engine', () => {
  // Values and texts from our tests and the documented examples.
  it.each<[string, string]>([
    ['PO-123', 'ORDER NO: PO 4521 dated'],
    ['PO-123', 'PO 456, PO_7 and PO89'],
    ['PO-123', 'xPO 456 PO-9'],
    ['123', 'abc 4567 12'],
    ['123', 'a123b 99'],
    ['NORTH STAR (K) LTD', 'ship to: north  star (k)-ltd nairobi'],
    ['NORTH STAR (K) LTD', 'NORTH STAR (K) LTDX NORTH STAR (K) LTD'],
    ['  INV ## 12 / 7  ', 'inv 12/7 INV#12 / 77 INV ## 3 / 4'],
    ['A - _B', 'a__b AB a - b'],
    ['1.5$', 'price 12.50$ 1.5$'],
    ['AB-12', 'REFERENCE AB 77 ONLY'],
    ['ACME TRADERS LTD', 'Consignee: ACME   TRADERS LTD, PO BOX 1'],
    ['R-1', 'x r 99 y'],
    ['1-2-3-4-5-6-7-8-9-0-1', 'ORDER 12-34-5-6-7-8-9-0-1-2-3 x'],
    ['1-2-3-4-5-6-7-8-9-0-1', 'ref 123456789012345 and 1 2 3 4 5 6 7 8 9 0 1'],
    ['#123', 'no #123 but 456'],
    ['_X_', 'a_X_b _X_ X'],
  ])('%j in %j', (value, text) => {
    const source = valueToRegex(value)!;
    expect(boundedFirst(source, text)).toEqual(nativeFirst(source, text));
  });

  it('on generated values and texts made from them', () => {
    const { int, pick } = generator(20261216);
    let compared = 0;
    for (let round = 0; round < 3000; round++) {
      const value = Array.from({ length: 1 + int(9) }, () => pick(VALUE_CHARS)).join('');
      const source = valueToRegex(value);
      if (source === null) continue;
      // A text of mutated copies of the value among noise, so that near
      // misses, case changes and glued neighbours all occur.
      const pieces: string[] = [];
      for (let n = int(4); n >= 0; n--) {
        pieces.push(Array.from({ length: int(4) }, () => pick(VALUE_CHARS)).join(''));
        let copy = [...value]
          .map((c) => {
            const roll = int(10);
            if (roll === 0) return '';
            if (roll === 1) return pick(VALUE_CHARS);
            if (roll === 2) return c.toLowerCase();
            if (roll === 3 && /\d/.test(c)) return c + c;
            return c;
          })
          .join('');
        if (int(3) === 0) copy = copy.replace(/ /g, '  ');
        pieces.push(copy);
      }
      const text = pieces.join(pick(['', ' ', '\n', 'x', '-']));
      expect(boundedFirst(source, text), `${JSON.stringify(source)} in ${JSON.stringify(text)}`).toEqual(
        nativeFirst(source, text),
      );
      compared++;
    }
    expect(compared).toBeGreaterThan(2500);
  });

  // Stored expressions edited by hand: any chain of one-character atoms.
  it('on generated chains of quantified atoms, assertions included', () => {
    const { int, pick } = generator(7);
    const atoms = ['a', 'B', '\\d', '\\D', '\\s', '\\S', '\\w', '\\W', '.', '[a-c]', '[^a]', '[\\d_]', '\\-', 'µ', '\\x41', '\\u00e9', '\\n', '{', '}', ']'];
    const quantifiers = ['', '', '*', '+', '?', '*?', '+?', '??', '{2}', '{1,3}', '{0,}', '{2,}?'];
    const assertions = ['\\b', '\\B', '^', '$'];
    const textChars = [...'aAbBcC0129_ -\n\té', 'µ', 'Μ', '{', '}', ']'];
    for (let round = 0; round < 3000; round++) {
      const parts: string[] = [];
      for (let n = 1 + int(6); n > 0; n--) {
        parts.push(int(5) === 0 ? pick(assertions) : pick(atoms) + pick(quantifiers));
      }
      const source = parts.join('');
      const text = Array.from({ length: int(24) }, () => pick(textChars)).join('');
      expect(boundedFirst(source, text), `${JSON.stringify(source)} in ${JSON.stringify(text)}`).toEqual(
        nativeFirst(source, text),
      );
    }
  });
});

describe('compileBounded', () => {
  it('takes every expression valueToRegex makes', () => {
    const { int, pick } = generator(99);
    for (let round = 0; round < 2000; round++) {
      const value = Array.from({ length: 1 + int(16) }, () => pick(VALUE_CHARS)).join('');
      const source = valueToRegex(value);
      if (source !== null) expect(compileBounded(source, 'i'), source).not.toBeNull();
    }
  });

  it.each([
    ['(?:ab)+', 'a group'],
    ['a|b', 'alternation'],
    ['(a)\\1', 'a back-reference'],
    ['a(?=b)', 'a look-ahead'],
    ['(?<=a)b', 'a look-behind'],
    ['\\cJ', 'a control letter'],
    ['\\0', 'a NUL escape'],
    ['\\k', 'a letter escape'],
  ])('refuses %j (%s)', (source) => {
    expect(compileBounded(source, 'i')).toBeNull();
  });

  it('refuses a chain longer than MAX_ATOMS; takes one of that length', () => {
    expect(compileBounded('a'.repeat(MAX_ATOMS), 'i')).not.toBeNull();
    expect(compileBounded('a'.repeat(MAX_ATOMS + 1), 'i')).toBeNull();
  });

  it('refuses flags other than i', () => {
    expect(compileBounded('a', 'g')).toBeNull();
    expect(compileBounded('a', 'im')).toBeNull();
  });
});

// The work the matcher does, counted by itself one step per turn of its loops:
// within a small multiple of (text length + 1) × (atoms + 1) however the text
// is made. A search that backtracks, or a table whose cells each try every
// count of their atom, goes far past it. The
// timings are in bench/boundedRegex.bench.ts.
describe('work', () => {
  // Eleven \d+ joined by [\s_-]*: the built-in engine needs seconds for 36
  // glued digits and minutes for 44, about three times more for every four.
  const eleven = valueToRegex('1-2-3-4-5-6-7-8-9-0-1')!;

  function counted(source: string, text: string) {
    const re = compileBounded(source, 'i')!;
    const work: MatchWork = { steps: 0 };
    const found = execBounded(re, text, work);
    return { found, steps: work.steps, bound: 6 * (text.length + 1) * (re.atoms.length + 1) };
  }

  it.each([36, 44, 200, 2000])('%i digits glued to letters: no match, in linear work', (digits) => {
    const text = `Total ${'7'.repeat(digits)}kg net, ORDER unknown ${'x'.repeat(200)}`;
    const { found, steps, bound } = counted(eleven, text);
    expect(found).toBeNull();
    expect(steps).toBeGreaterThan(0);
    expect(steps).toBeLessThanOrEqual(bound);
  });

  it('a page-sized text with many runs of digits: the engine\'s match, in linear work', () => {
    const line = 'item 1234567890123 qty 12 34 56 78 90 unit 4-4-4-4-4 total 99999999999999999999x\n';
    const text = line.repeat(60); // about 5000 characters
    const { found, steps, bound } = counted(eleven, text);
    expect(steps).toBeLessThanOrEqual(bound);
    expect(found).toEqual(nativeFirst(eleven, text));
  });

  it('ten times the text costs about ten times the work', () => {
    const text = (n: number) => `ref ${'12-'.repeat(n)}x ${'7'.repeat(n)}kg`;
    const small = counted(eleven, text(100)).steps;
    const large = counted(eleven, text(1000)).steps;
    expect(large / small).toBeGreaterThan(8);
    expect(large / small).toBeLessThan(11);
  });

  it('a chain of MAX_ATOMS atoms on a long text stays within the bound', () => {
    const source = '\\d+'.repeat(MAX_ATOMS / 2 - 1) + '[\\s_-]*'.repeat(MAX_ATOMS / 2) + 'x';
    const { found, steps, bound } = counted(source, '9'.repeat(3000));
    expect(found).toBeNull();
    expect(steps).toBeLessThanOrEqual(bound);
  });
});
