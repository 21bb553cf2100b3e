import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { cleanAIValue, fieldsForAI, isNotCompany, mergeAI } from './aiValueChecks';

let log: MockInstance<typeof console.log>;

beforeEach(() => {
  log = vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

const lines = () => log.mock.calls.map((call) => call.join(' '));

describe('isNotCompany', () => {
  it.each<[string | undefined | null, boolean]>([
    [undefined, true],
    [null, true],
    ['', true],
    ['ACME CORPORATION', true],
    ['ACME INCORPORATED', true],
    ['ACME CO', true],
    ['ACME LTD.', false],
    ['ACME LLC', false],
    ['ACME Company', false],
    ['acme limited', false],
    ['ACME INC', false],
    ['ACME CORP.', false],
  ])('%s → %s', (value, expected) => {
    expect(isNotCompany(value)).toBe(expected);
  });
});

describe('fieldsForAI', () => {
  it('asks for empty fields, and for TO also when its value is not company-like, in list order', () => {
    const fields = ['ORDER', 'TO', 'REF', 'DATE'];
    expect(fieldsForAI({}, fields)).toEqual(fields);
    expect(fieldsForAI({ ORDER: '4521', TO: 'ACME HOLDINGS', REF: '', DATE: '1/2' }, fields)).toEqual(['TO', 'REF']);
    expect(fieldsForAI({ ORDER: '4521', TO: 'ACME LTD' }, fields)).toEqual(['REF', 'DATE']);
  });
});

describe('cleanAIValue', () => {
  it.each<[unknown, string, string | null]>([
    [4521, 'ORDER', null], // only texts are accepted
    [true, 'REF', null],
    [null, 'REF', null],
    [undefined, 'REF', null],
    [{ a: 1 }, 'REF', null],
    ['', 'REF', null],
    ['"PO-77"', 'ORDER', 'PO-77'],
    ['REPORT', 'ORDER', 'REPORT'], // contains PO
    ['jqz alpha', 'ORDER', 'jqz alpha'],
    ['NONE', 'ORDER', null],
    ['A1 B2', 'TO', null], // two letters
    ['ACME\nLTD', 'TO', 'ACMELTD'], // a line break disappears without a blank
    [`' ACME '`, 'TO', ' ACME '], // blanks inside the quotes stay
    ['  "\'ACME\t\tHOLDINGS\'"  ', 'TO', 'ACMEHOLDINGS'], // tabs are control characters
    ['ACME   HOLDINGS', 'TO', 'ACME HOLDINGS'],
    ['""', 'REF', null],
    ['—', 'REF', null],
    ['x', 'REF', 'x'],
  ])('%j for %s → %j', (value, field, expected) => {
    expect(cleanAIValue(value, field)).toBe(expected);
  });

  it('cuts ORDER and other fields at 60, TO at 80 (UTF-16 units)', () => {
    expect(cleanAIValue('7'.repeat(100), 'ORDER')).toBe('7'.repeat(60));
    expect(cleanAIValue('A'.repeat(100), 'to')).toBe('A'.repeat(80));
    expect(cleanAIValue('B'.repeat(100), 'REF')).toBe('B'.repeat(60));
    expect(cleanAIValue('A' + '😀'.repeat(40), 'REF')).toHaveLength(60);
  });
});

describe('mergeAI', () => {
  const fields = ['ORDER', 'TO'];

  it('a company-like TO value stays, whatever the model answers, and nothing is logged for it', () => {
    const values = { TO: 'ACME LTD' };
    expect(mergeAI(values, { TO: 'BETA HOLDINGS' }, ['TO'])).toEqual({ TO: 'ACME LTD' });
    expect(log).not.toHaveBeenCalled();
  });

  it('a TO value that is not company-like is replaced by a valid AI value', () => {
    expect(mergeAI({ TO: 'ACME HOLDINGS' }, { TO: 'ACME HOLDINGS LTD' }, ['TO'])).toEqual({ TO: 'ACME HOLDINGS LTD' });
    expect(lines()).toEqual(['[mergeAI] TO replaced by AI value: ACME HOLDINGS LTD']);
  });

  it('an empty TO is filled, and a rejected or missing TO member is logged', () => {
    expect(mergeAI({}, { TO: 'BETA LTD' }, ['TO'])).toEqual({ TO: 'BETA LTD' });
    expect(mergeAI({}, { TO: 'A1' }, ['TO'])).toEqual({});
    expect(mergeAI({}, {}, ['TO'])).toEqual({});
    expect(mergeAI({ TO: 'ACME HOLDINGS' }, { TO: null }, ['TO'])).toEqual({ TO: 'ACME HOLDINGS' });
    expect(lines()).toEqual([
      '[mergeAI] TO replaced by AI value: BETA LTD',
      '[mergeAI] TO AI value rejected: A1',
      '[mergeAI] TO AI value rejected: undefined',
      '[mergeAI] TO AI value rejected: null',
    ]);
  });

  it('a current ORDER value is never replaced', () => {
    expect(mergeAI({ ORDER: '4521' }, { ORDER: 'PO-9' }, fields)).toMatchObject({ ORDER: '4521' });
    expect(lines()).toEqual(['[mergeAI] TO AI value rejected: undefined']);
  });

  it('a member named in another case does not fill the field', () => {
    expect(mergeAI({}, { order: 'PO-9' }, ['ORDER'])).toEqual({});
    expect(log).not.toHaveBeenCalled();
  });

  it('other fields: set and logged; rejected values logged only when worth it', () => {
    const result = mergeAI(
      {},
      { ORDER: 'PO-77', A: 'NONE', B: 12, C: true, D: { x: 1 }, E: null, F: false, G: 0, H: '', I: '—' },
      ['ORDER', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'],
    );
    expect(result).toEqual({ ORDER: 'PO-77', A: 'NONE' });
    expect(lines()).toEqual([
      '[mergeAI] ORDER set from AI: PO-77',
      '[mergeAI] A set from AI: NONE',
      '[mergeAI] B AI value rejected: 12',
      '[mergeAI] C AI value rejected: true',
      '[mergeAI] D AI value rejected: [object Object]',
      '[mergeAI] I AI value rejected: —',
    ]);
  });

  it('does not change the input map; members naming no field are ignored', () => {
    const values = Object.freeze({ REF: '' });
    const result = mergeAI(values, { REF: 'AB-12', OTHER: 'x' }, ['REF']);
    expect(result).toEqual({ REF: 'AB-12' });
    expect(result).not.toBe(values);
    expect(values).toEqual({ REF: '' });
  });

  it('never fails on an odd answer', () => {
    expect(mergeAI({}, null, fields)).toEqual({});
    expect(mergeAI({}, { ORDER: { toString: 'x' } }, ['ORDER'])).toEqual({});
    expect(lines().at(-1)).toBe('[mergeAI] ORDER AI value rejected: {"toString":"x"}');
  });
});
