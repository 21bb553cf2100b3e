import { afterEach, describe, expect, it, vi } from 'vitest';
import { FieldPatternLearner, escapeRegex, valueToRegex, type FieldPatterns } from './patternLearner';

// Every run of the bounded matcher, with the work it counted.
const matcher = vi.hoisted(() => ({ runs: [] as { atoms: number; length: number; steps: number }[] }));
vi.mock('./boundedRegex', async (importOriginal) => {
  const original = await importOriginal<typeof import('./boundedRegex')>();
  return {
    ...original,
    execBounded: (re: import('./boundedRegex').BoundedRegex, text: string) => {
      const work = { steps: 0 };
      const found = original.execBounded(re, text, work);
      matcher.runs.push({ atoms: re.atoms.length, length: text.length, steps: work.steps });
      return found;
    },
  };
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('valueToRegex and escapeRegex', () => {
  it.each<[string, string | null]>([
    ['PO-123', String.raw`\bPO[\s_-]*\d+\b`],
    ['123', String.raw`\b\d+\b`],
    ['NORTH STAR (K) LTD', String.raw`\bNORTH[\s_-]*STAR[\s_-]*\(K\)[\s_-]*LTD\b`],
    ['  INV ## 12 / 7  ', String.raw`\bINV[\s_-]*#?[\s_-]*\d+[\s_-]*\/[\s_-]*\d+\b`],
    ['A - _B', String.raw`\bA[\s_-]*B\b`],
    ['1.5$', String.raw`\b\d+\.\d+\$\b`],
    ['   ', null],
    ['', null],
  ])('%j → %s', (value, regex) => {
    expect(valueToRegex(value)).toBe(regex);
  });

  it('PO-123 finds PO 456, PO_7 and PO89', () => {
    const re = new RegExp(valueToRegex('PO-123')!, 'i');
    for (const text of ['PO 456', 'PO_7', 'PO89', 'po-1']) expect(re.test(text)).toBe(true);
  });

  it('escapes / \\ ^ $ * + ? . ( ) | [ ] { }', () => {
    expect(escapeRegex('/\\^$*+?.()|[]{}-#')).toBe('\\/\\\\\\^\\$\\*\\+\\?\\.\\(\\)\\|\\[\\]\\{\\}-#');
  });
});

describe('FieldPatternLearner', () => {
  it('PO-123 then PO-456 for ORDER leave one pattern with count 2', () => {
    const learner = new FieldPatternLearner();
    learner.learnPattern('ORDER', 'PO-123');
    learner.learnPattern('ORDER', 'PO-456');
    expect(learner.toJSON()).toEqual({
      ORDER: { patterns: [{ regex: String.raw`\bPO[\s_-]*\d+\b`, count: 2 }], nullPatterns: [] },
    });
  });

  it('the null flag twice leaves one __NULL__ element with count 2', () => {
    const learner = new FieldPatternLearner({});
    learner.learnPattern('TO', null, true);
    learner.learnPattern('TO', 'ignored', true);
    expect(learner.getFieldPatterns('TO')).toEqual({ patterns: [], nullPatterns: [{ pattern: '__NULL__', count: 2 }] });
  });

  it('a blank value stores nothing; no value and no flag leaves an empty entry', () => {
    const learner = new FieldPatternLearner();
    learner.learnPattern('A', '   ');
    expect(learner.toJSON()).toEqual({});
    learner.learnPattern('B', '');
    learner.learnPattern('C');
    expect(learner.toJSON()).toEqual({
      B: { patterns: [], nullPatterns: [] },
      C: { patterns: [], nullPatterns: [] },
    });
  });

  it('getFieldPatterns of an unknown field gives an empty entry that is not stored', () => {
    const learner = new FieldPatternLearner();
    expect(learner.getFieldPatterns('X')).toEqual({ patterns: [], nullPatterns: [] });
    expect(learner.toJSON()).toEqual({});
  });

  it('copies the initial object shallowly and shares its entries; toJSON is a shallow copy', () => {
    const initial: FieldPatterns = { ORDER: { patterns: [{ regex: 'x', count: 1 }], nullPatterns: [] } };
    const learner = new FieldPatternLearner(initial);
    learner.learnPattern('ORDER', 'PO-1');
    learner.learnPattern('TO', 'ACME');
    expect(Object.keys(initial)).toEqual(['ORDER']);
    expect(initial.ORDER!.patterns).toHaveLength(2); // the entry is shared
    const json = learner.toJSON();
    expect(json).not.toBe(learner.fieldPatterns);
    expect(json.ORDER).toBe(initial.ORDER);
  });

  it('a hand-edited entry without one of its arrays is read as empty', () => {
    const initial = { ORDER: { patterns: [{ regex: String.raw`\bPO\d+\b`, count: 2 }] }, TO: {} } as unknown as FieldPatterns;
    const learner = new FieldPatternLearner(initial);
    expect(learner.predictFieldExistence('ORDER')).toBe(true);
    expect(learner.tryExtractWithPattern('ORDER', 'ORDER PO12')).toBe('PO12');
    learner.learnPattern('ORDER', null, true);
    learner.learnPattern('TO', 'ACME');
    expect(learner.toJSON()).toEqual({
      ORDER: { patterns: [{ regex: String.raw`\bPO\d+\b`, count: 2 }], nullPatterns: [{ pattern: '__NULL__', count: 1 }] },
      TO: { patterns: [{ regex: String.raw`\bACME\b`, count: 1 }], nullPatterns: [] },
    });
  });

  describe('predictFieldExistence', () => {
    const learnerWith = (present: number, absent: number) =>
      new FieldPatternLearner({
        F: {
          patterns: present ? [{ regex: 'a', count: present }] : [],
          nullPatterns: absent ? [{ pattern: '__NULL__', count: absent }] : [],
        },
      });

    it.each<[number, number, boolean]>([
      [3, 7, false], // share 0.7: absence
      [1, 2, true], // share 0.667
      [0, 1, false],
      [1, 0, true],
      [0, 0, true],
    ])('%i pattern and %i null observations → %s', (present, absent, expected) => {
      expect(learnerWith(present, absent).predictFieldExistence('F')).toBe(expected);
    });

    it('a field never observed is predicted present; a missing count counts 0', () => {
      expect(new FieldPatternLearner().predictFieldExistence('ORDER')).toBe(true);
      const odd = { F: { patterns: [{ regex: 'a' }], nullPatterns: [{ pattern: '__NULL__' }] } } as unknown as FieldPatterns;
      expect(new FieldPatternLearner(odd).predictFieldExistence('F')).toBe(true);
    });
  });

  describe('tryExtractWithPattern', () => {
    const orderLearner = () => {
      const learner = new FieldPatternLearner();
      learner.learnPattern('ORDER', 'PO-123');
      return learner;
    };

    it('gives the trimmed first match near the anchor', () => {
      expect(orderLearner().tryExtractWithPattern('ORDER', 'ORDER NO: PO 4521 dated')).toBe('PO 4521');
    });

    it('gives null for an empty text or a field without patterns', () => {
      expect(orderLearner().tryExtractWithPattern('ORDER', '')).toBeNull();
      expect(orderLearner().tryExtractWithPattern('TO', 'SHIP TO: PO 1')).toBeNull();
    });

    it('ORDER: the pattern matches but no anchor does → null', () => {
      const learner = new FieldPatternLearner();
      learner.learnPattern('ORDER', 'AB-12');
      expect(learner.tryExtractWithPattern('ORDER', 'REFERENCE AB 77 ONLY')).toBeNull();
      expect(learner.tryExtractWithPattern('ORDER', 'ORDER AB 77 ONLY')).toBe('AB 77');
    });

    it('ORDER: a first match more than 120 characters after the anchor → null; 120 passes', () => {
      const learner = new FieldPatternLearner();
      learner.learnPattern('ORDER', 'AB-12');
      // The anchor "ORDER " ends at 6.
      expect(learner.tryExtractWithPattern('ORDER', `ORDER ${'x'.repeat(120)} AB 77`)).toBeNull(); // starts at 127
      expect(learner.tryExtractWithPattern('ORDER', `ORDER ${'x'.repeat(119)} AB 77`)).toBe('AB 77'); // starts at 126
      expect(learner.tryExtractWithPattern('ORDER', `ORDER ${'x'.repeat(113)} AB 77`)).toBe('AB 77'); // 120 exactly
      // Before the anchor: the distance counts too.
      expect(learner.tryExtractWithPattern('ORDER', `AB 77 ${'x'.repeat(120)} ORDER `)).toBeNull();
    });

    it('only the first match of the pattern is compared with the anchor', () => {
      const learner = new FieldPatternLearner();
      learner.learnPattern('ORDER', 'AB-12');
      expect(learner.tryExtractWithPattern('ORDER', `AB 1 ${'x'.repeat(130)} ORDER AB 2`)).toBeNull();
    });

    it('a field named INV has no anchor; INVOICE has one', () => {
      const learner = new FieldPatternLearner();
      learner.learnPattern('INV', 'A-77');
      learner.learnPattern('INVOICE', 'A-77');
      expect(learner.tryExtractWithPattern('INV', 'nothing but A 12')).toBe('A 12');
      expect(learner.tryExtractWithPattern('INVOICE', 'nothing but A 12')).toBeNull();
      expect(learner.tryExtractWithPattern('INVOICE', 'INVOICE # A 12')).toBe('A 12');
      // The anchor is chosen by the upper-cased name; the entry by the name as given.
      learner.learnPattern('invoice', 'A-77');
      expect(learner.tryExtractWithPattern('invoice', 'nothing but A 12')).toBeNull();
      expect(learner.tryExtractWithPattern('invoice', 'inv no A 12')).toBe('A 12');
    });

    it('TO: its anchors', () => {
      const learner = new FieldPatternLearner();
      learner.learnPattern('TO', 'ACME LTD');
      expect(learner.tryExtractWithPattern('TO', 'consignee ACME  LTD')).toBe('ACME  LTD');
      expect(learner.tryExtractWithPattern('TO', 'from ACME LTD')).toBeNull();
    });

    it('other fields apply their patterns anywhere', () => {
      const learner = new FieldPatternLearner();
      learner.learnPattern('REF', 'R-1');
      expect(learner.tryExtractWithPattern('REF', 'x r 99 y')).toBe('r 99');
    });

    it('count order: count 3 learned after count 2 is tried first; equal counts keep their order', () => {
      const initial: FieldPatterns = {
        REF: {
          patterns: [
            { regex: 'alpha\\d', count: 2 },
            { regex: 'beta\\d', count: 2 },
            { regex: 'gamma\\d', count: 3 },
          ],
          nullPatterns: [],
        },
      };
      const learner = new FieldPatternLearner(initial);
      expect(learner.tryExtractWithPattern('REF', 'alpha1 beta2 gamma3')).toBe('gamma3');
      expect(learner.tryExtractWithPattern('REF', 'beta2 alpha1')).toBe('alpha1');
      expect(initial.REF!.patterns.map((p) => p.count)).toEqual([2, 2, 3]); // not reordered
    });

    it('an invalid stored expression is skipped with its warning, and the next is tried', () => {
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      const learner = new FieldPatternLearner({
        REF: { patterns: [{ regex: '(unclosed', count: 5 }, { regex: 'ok\\d', count: 1 }], nullPatterns: [] },
      });
      expect(learner.tryExtractWithPattern('REF', 'x ok7')).toBe('ok7');
      expect(warn).toHaveBeenCalledTimes(1);
      expect(warn.mock.calls[0]?.[0]).toBe('Invalid learned pattern regex:');
      expect(warn.mock.calls[0]?.[1]).toBe('(unclosed');
      expect(warn.mock.calls[0]?.[2]).toBeInstanceOf(SyntaxError);
    });

    it('an expression outside the bounded form is skipped with its warning, and the next is tried', () => {
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      const learner = new FieldPatternLearner({
        REF: { patterns: [{ regex: '(?:ab)+\\d', count: 5 }, { regex: 'ok\\d', count: 1 }], nullPatterns: [] },
      });
      expect(learner.tryExtractWithPattern('REF', 'abab1 ok7')).toBe('ok7');
      expect(warn.mock.calls).toEqual([['Unsupported learned pattern regex:', '(?:ab)+\\d']]);
    });

    // The built-in engine would need hours for the glued page; the bounded
    // matcher's own count of its work shows it stayed linear (timings in
    // bench/boundedRegex.bench.ts).
    it('a value of eleven digit groups: a page of glued digits answers in linear work, a labelled one still matches', () => {
      const learner = new FieldPatternLearner();
      learner.learnPattern('ORDER', '1-2-3-4-5-6-7-8-9-0-1');
      const glued = `Invoice total ${'4'.repeat(60)}EUR due`;
      matcher.runs = [];
      expect(learner.tryExtractWithPattern('ORDER', glued)).toBeNull();
      expect(matcher.runs).toHaveLength(1);
      const [{ atoms, length, steps }] = matcher.runs;
      expect(length).toBe(glued.length);
      expect(steps).toBeLessThanOrEqual(6 * (length + 1) * (atoms + 1));
      expect(learner.tryExtractWithPattern('ORDER', 'ORDER NO: 10-20-3-4-5-6-7-8-9-0-11 dated')).toBe('10-20-3-4-5-6-7-8-9-0-11');
    });

    it('an empty or blank match moves on to the next pattern', () => {
      const learner = new FieldPatternLearner({
        REF: { patterns: [{ regex: 'z*', count: 3 }, { regex: '\\s+', count: 2 }, { regex: 'ok', count: 1 }], nullPatterns: [] },
      });
      expect(learner.tryExtractWithPattern('REF', 'a b ok')).toBe('ok');
    });
  });

  describe('shouldSkipAI', () => {
    it('false when the field has a value; else true when predicted absent or a pattern finds a value', () => {
      const learner = new FieldPatternLearner({
        ORDER: { patterns: [{ regex: String.raw`\bPO\d+\b`, count: 1 }], nullPatterns: [] },
        TO: { patterns: [], nullPatterns: [{ pattern: '__NULL__', count: 1 }] },
      });
      expect(learner.shouldSkipAI('ORDER', 'ORDER PO12', 'PO12')).toBe(false);
      expect(learner.shouldSkipAI('ORDER', 'ORDER PO12', '')).toBe(true);
      expect(learner.shouldSkipAI('ORDER', 'nothing', undefined)).toBe(false);
      expect(learner.shouldSkipAI('TO', 'nothing', '')).toBe(true);
      expect(learner.shouldSkipAI('TO', 'nothing', 'ACME')).toBe(false);
      expect(learner.shouldSkipAI('REF', 'nothing')).toBe(false);
    });
  });
});
