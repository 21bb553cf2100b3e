import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { AdvancedNoiseFilter, NOISE_PATTERNS, cleanTextWithStats, noiseCategory, noiseKey } from './noiseFilter';

let log: MockInstance<typeof console.log>;

beforeEach(() => {
  log = vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

const clean = (text: string) => cleanTextWithStats(text).text;

describe('NOISE_PATTERNS', () => {
  it('holds the ten source texts; entries 1 and 4 to 10 begin with (?m)', () => {
    expect(NOISE_PATTERNS).toHaveLength(10);
    expect(NOISE_PATTERNS.map((p) => p.pattern.startsWith('(?m)'))).toEqual([
      true, false, false, true, true, true, true, true, true, true,
    ]);
    expect(NOISE_PATTERNS[0]?.pattern).toBe('(?m)^\\s*page\\s*\\d+\\b.*$');
    expect(NOISE_PATTERNS[8]?.pattern).toBe('(?m)^\\s*\\d+\\s+[^\\n]*\\$\\d{1,3}(?:[\\.,]\\d{2})?[^\\n]*$');
  });
});

describe('cleanText', () => {
  it('an empty or missing text yields "" and writes no log line', () => {
    expect(AdvancedNoiseFilter.cleanText('')).toBe('');
    expect(AdvancedNoiseFilter.cleanText(undefined)).toBe('');
    expect(AdvancedNoiseFilter.cleanText(null)).toBe('');
    expect(log).not.toHaveBeenCalled();
  });

  it('white space alone yields "" and logs all counts 0', () => {
    expect(AdvancedNoiseFilter.cleanText(' \n\t \n')).toBe('');
    expect(log).toHaveBeenCalledTimes(1);
    expect(log.mock.calls[0]).toEqual([
      'AdvancedNoiseFilter removed text stats:',
      {
        removedTokens: 0,
        removedChars: 0,
        categories: { repeated: 0, alternation: 0, keyboard: 0, repeatedPairs: 0, lowEntropy: 0 },
      },
    ]);
    expect(Object.keys(log.mock.calls[0]?.[1] as object)).toEqual(['removedTokens', 'removedChars', 'categories']);
  });

  it('logs the statistics also when nothing was removed', () => {
    expect(AdvancedNoiseFilter.cleanText('ACME LTD')).toBe('ACME LTD');
    expect(log).toHaveBeenCalledTimes(1);
  });

  // [input lines, output]; "KEEP" before and "END" after each case show which lines go.
  it.each<[string, string]>([
    ['Page 1 of 2', ''],
    ['Page1', ''],
    ['PAGE 3', ''],
    ['Pages 2', 'Pages 2'],
    ['Page 12a', 'Page 12a'],
    ['Page\n3 of 4', ''],
    ['Total\n1,234.50', ''],
    ['TAX INVOICE No: 12345', ''],
    ['Tel.: 555 1234', 'Tel.: 555'],
    ['Phone: +1 555 0100', ''],
    ['Phone:+1 555', 'Phone:+1 555'],
    ['Tel x', ''],
    ['Phone:\n555 0100', ''],
    ['Item 4 bolts', ''],
    ['Total. due', ''],
    ['Qty 8', ''],
    ['Description', ''],
    ['Amount: 300', ''],
    ['Items 3', 'Items 3'],
    ['Amounts 3', 'Amounts 3'],
    ['Totals 3', 'Totals 3'],
    ['Invoicepage 4', 'Invoicepage 4'],
    ['Invoice page 4', ''],
    ['2 Widgets at $5.00 each', ''],
    ['12\nBolts $3', ''],
    ['terms and\nconditions apply', ''],
    ['Terms and conditions', ''],
    ['www.acme.example more', ''],
    ['see https://acme.example/x?y=1 now', 'see now'],
    ['mail info@acme.example now', 'mail now'],
    ['Subtotal: 500', ''],
    ['Amount due 5', ''],
    ['VAT 16%', ''],
  ])('line «%s» → «%s»', (line, kept) => {
    const out = clean(`KEEP\n${line}\nEND`);
    expect(out).toBe(['KEEP', kept, 'END'].filter(Boolean).join(' '));
  });

  it('a blank line before a removed line goes with it; the rest is joined by single spaces', () => {
    expect(clean('ACME  TRADERS\n\n\nPage 2\r\nBILL\tTO:  X\n')).toBe('ACME TRADERS BILL TO: X');
  });

  it('three lines come out as one line of their tokens', () => {
    expect(clean('PURCHASE ORDER\nORDER NO: PO-4521\nSHIP TO: ACME LTD')).toBe(
      'PURCHASE ORDER ORDER NO: PO-4521 SHIP TO: ACME LTD',
    );
  });

  it('counts removed tokens, their lengths as written, and their categories', () => {
    const { text, stats } = cleanTextWithStats('KEEP (1234) AAAA 2020 aabbccdd 100000 — & € Müller');
    expect(text).toBe('KEEP Müller');
    expect(stats).toEqual({
      removedTokens: 5,
      removedChars: 6 + 4 + 4 + 8 + 6,
      categories: { repeated: 1, alternation: 1, keyboard: 1, repeatedPairs: 1, lowEntropy: 1 },
    });
  });

  it('(1234) adds 6 to removedChars', () => {
    expect(cleanTextWithStats('(1234)').stats.removedChars).toBe(6);
  });

  it('removedChars counts UTF-16 code units', () => {
    // "😀" is two code units; the key of the token is "aaaa".
    expect(cleanTextWithStats('a😀aaa').stats.removedChars).toBe(6);
  });
});

describe('noise categories (token table)', () => {
  it.each<[string, string, string | null]>([
    ['1234', '1234', 'keyboard'],
    ['4321', '4321', 'keyboard'],
    ['0987', '0987', 'keyboard'],
    ['7890', '7890', 'keyboard'],
    ['12-34', '1234', 'keyboard'],
    ['(1234)', '1234', 'keyboard'],
    ['0123', '0123', null],
    ['2023', '2023', null],
    ['1000', '1000', null],
    ['10000', '10000', null],
    ['2020', '2020', 'alternation'],
    ['1212', '1212', 'alternation'],
    ['123123', '123123', 'alternation'],
    ['100100', '100100', 'alternation'],
    ['abab', 'abab', 'alternation'],
    ['tartar', 'tartar', 'alternation'],
    ['AAAA', 'aaaa', 'repeated'],
    ['aaa', 'aaa', null],
    ['100000', '100000', 'lowEntropy'],
    ['4500000001', '4500000001', 'lowEntropy'],
    ['1,000.00', '100000', 'lowEntropy'],
    ['PO100000', 'po100000', 'lowEntropy'],
    ['2000-01-01', '20000101', 'lowEntropy'],
    ['01/01/2000', '01012000', 'lowEntropy'],
    ['4500000012', '4500000012', null],
    ['2024-01-15', '20240115', null],
    ['PO-4521', 'po4521', null],
    ['aabbccdd', 'aabbccdd', 'repeatedPairs'],
    ['11223344', '11223344', 'repeatedPairs'],
    ['QWERTY', 'qwerty', 'keyboard'],
    ['qwerty123', 'qwerty123', null],
    ['aaaaab', 'aaaaab', 'lowEntropy'],
    ['Müller', 'mller', null],
    ['—', '', null],
    ['&', '', null],
    ['€', '', null],
  ])('%s: key %s, %s', (token, key, category) => {
    expect(noiseKey(token)).toBe(key);
    expect(noiseCategory(key)).toBe(category);
    const { text, stats } = cleanTextWithStats(token);
    if (category) {
      expect(text).toBe('');
      expect(stats.removedTokens).toBe(1);
      expect(stats.removedChars).toBe(token.length);
      expect(stats.categories[category as keyof typeof stats.categories]).toBe(1);
    } else {
      expect(text).toBe(key === '' ? '' : token);
      expect(stats.removedTokens).toBe(0);
    }
  });
});
