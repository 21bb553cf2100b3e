import { describe, expect, it } from 'vitest';
import { cleanToValue, escapeLabel, extractWithRules } from './fieldRules';

const one = (field: string, text: string) => extractWithRules(text, [field])[field];

describe('ORDER rule', () => {
  it.each<[string, string | undefined]>([
    ['PURCHASE ORDER DATE 12/03/2024 ORDER NO: PO-1234', undefined], // first match captures DATE
    ['P.O. BOX 12345 ORDER NO 778', undefined], // first match is the P.O. label before BOX
    ['LPO NO 4521', '4521'],
    ['ORDER #: 45/2024-B', '45/2024-B'],
    ['ORDER NO: PO-1234', 'PO-1234'],
    ['Order Number 88123', '88123'],
    ['order ref. AB12', 'AB12'],
    ['PO# 9876 DATE', '9876'],
    ['P.O.NO.:JQZ-114', 'JQZ-114'],
    ['REPORT 2024', undefined], // PO inside REPORT captures RT (no match of 3 characters): no value
  ])('«%s» → %s', (text, expected) => {
    expect(one('ORDER', text)).toBe(expected);
  });

  it('the capture takes at most 21 characters', () => {
    expect(one('ORDER', 'ORDER NO: A12345678901234567890XYZ')).toBe('A12345678901234567890');
  });

  it('the field name is matched ignoring case', () => {
    expect(extractWithRules('ORDER NO 778', ['order'])).toEqual({ order: '778' });
  });
});

describe('TO rule', () => {
  it.each<[string, string | undefined]>([
    ['BILL TO: ACME TRADERS (K) LTD P.O. BOX 123 KAMPALA DATE 2024', 'ACME TRADERS (K) LTD'],
    ['CONSIGNEE: ACME SUPPLIES CO. LTD P0 BOX 9 TOTAL', 'ACME SUPPLIES CO'],
    ['SHIP TO: ACME CANDATEX LTD NAIROBI', 'ACME CAN'],
    ['SHIP TO: ACME-TRADING LTD DATE 1', undefined],
    ['SHIP TO: ACME HOLDINGS EAST AFRICA REGIONAL OFFICE DATE 2024', 'ACME HOLDINGS EAST AFRICA REGIONAL'],
    ['SOLD  TO - ACME LTD. KAMPALA', 'ACME LTD'],
    ['SHIP TO: ACME CO. LTD', 'ACME CO'],
    ['SHIP TO: NORTH AGENCIES LTD FROM X', 'NORTH AGENCIES LTD'],
    ['TO: .ACME HOLDINGS', 'ACME HOLDINGS'], // line search at the text start; leading dot removed
    ['INVOICE TO: ACME HOLDINGS', undefined], // TO not at a line start
  ])('«%s» → %s', (text, expected) => {
    expect(one('TO', text)).toBe(expected);
  });

  it('a label followed by more than 61 characters of the capture set before any stop gives nothing', () => {
    const long = 'A' + 'B'.repeat(61);
    expect(one('TO', `SHIP TO: ${long}X`)).toBeUndefined();
    // 61 characters in all are still taken (then cut at 40 by the final clean-up).
    expect(one('TO', `SHIP TO: ${'A' + 'B'.repeat(60)}`)).toBe(('A' + 'B'.repeat(60)).slice(0, 40));
  });

  it('the first label that gives a match decides; later labels are tried when one fails', () => {
    expect(one('TO', 'SHIP TO: ACME-X BILL TO: BETA LTD')).toBe('BETA LTD');
  });

  it('the clean-up: leading dot, post-office box with a zero, company cut, five words', () => {
    expect(cleanToValue('. ACME LTD')).toBe('ACME LTD');
    expect(cleanToValue('ACME SUPPLIES PO BOX 12')).toBe('ACME SUPPLIES');
    expect(cleanToValue('ACME SUPPLIES p0box 12')).toBe('ACME SUPPLIES');
    expect(cleanToValue('ACME SUPPLIESPOBOX 12')).toBe('ACME SUPPLIESPOBOX 12'); // no white space before
    expect(cleanToValue('ACME SUPPLIES P0.BOX 12')).toBe('ACME SUPPLIES');
    expect(cleanToValue('ACME INCORPORATED TRADING HOUSE OF EAST')).toBe('ACME INCORPORATED TRADING HOUSE OF');
    expect(cleanToValue('ACME SERVICES LTD NAIROBI')).toBe('ACME SERVICES LTD');
    expect(cleanToValue('ACME AGENCY NAIROBI')).toBe('ACME AGENCY');
  });
});

describe('INVOICE rule', () => {
  it.each<[string, string, string | undefined]>([
    ['INVOICE', 'INVOICE DATE 12/05/2024', 'DATE'],
    ['INV', 'INV#77', '77'],
    ['INV', 'INVOICE NO: 2024/118', '2024/118'],
    ['invoice', 'inv no. A7', 'A7'],
    ['INVOICE', 'NOTHING HERE', undefined],
    ['INVOICE', 'INVOICE', 'OICE'], // the INV form takes the label word itself
  ])('%s in «%s» → %s', (field, text, expected) => {
    expect(one(field, text)).toBe(expected);
  });
});

describe('generic label rule', () => {
  it.each<[string, string, string | undefined]>([
    ['REF', 'YOUR REFERENCE: AB-12 DATE 12/05/2024 TOTAL 500 SHILLINGS ONLY', 'ERENCE: AB-12 DATE 12/05/2024 TOTAL 500'],
    ['REF', 'REF: AB-12', 'AB-12'],
    ['REF', 'REF: ref', undefined], // equal to F when both are upper-cased
    ['REF', 'REF: #- X', undefined], // one character left
    ['REF', 'REF', undefined],
    ['DATE', 'DATE :- 12/05/2024', '12/05/2024'],
    ['A.B', 'AXB 12 A.B 34', '34'], // the dot is escaped
    ['C++', 'C++ = 12', '= 12'],
    ['REF', 'REF: —— ——', undefined], // no ASCII letter or digit
  ])('%s in «%s» → %s', (field, text, expected) => {
    expect(one(field, text)).toBe(expected);
  });

  it('escapes . * + ? ^ $ { } ( ) | [ ] \\ and leaves - and / alone', () => {
    expect(escapeLabel('A.B*C+D?E^F$G{H}I(J)K|L[M]N\\O-P/Q')).toBe(
      'A\\.B\\*C\\+D\\?E\\^F\\$G\\{H\\}I\\(J\\)K\\|L\\[M\\]N\\\\O-P/Q',
    );
  });
});

describe('final clean-up and the field list', () => {
  it('no rule value is longer than 40 characters; a one-character value is dropped', () => {
    const values = extractWithRules(`NOTE: ${'X'.repeat(80)} SHIP TO: ${'Y'.repeat(50)} ORDER NO 7`, ['NOTE', 'TO', 'ORDER', 'Q']);
    expect(values.NOTE).toBe('X'.repeat(40));
    expect(values.TO).toBe('Y'.repeat(40));
    expect(values.ORDER).toBeUndefined(); // ORDER NO 7: the code needs 3 characters
    expect('Q' in values).toBe(false);
  });

  it('leading quotes, colons and hyphens go; a cut may end in a blank', () => {
    expect(one('NOTE', `NOTE ${'"'}'- ABC`)).toBe('ABC');
    expect(one('TO', `SHIP TO: ${'A'.repeat(39)} BB LTD`)).toBe(`${'A'.repeat(39)} `);
  });

  it('fields are independent: two fields may receive the same text', () => {
    expect(extractWithRules('REF: AB-12', ['REF', 'RE'])).toEqual({ REF: 'AB-12', RE: 'F: AB-12' });
  });

  it('an empty text or list gives an empty map', () => {
    expect(extractWithRules('', ['ORDER', 'TO', 'INV', 'REF'])).toEqual({});
    expect(extractWithRules('ORDER NO 778', [])).toEqual({});
  });
});

describe('next-line fallbacks (only for text with line breaks)', () => {
  it('ORDER: a bare label followed by a line with a digit gives its first word', () => {
    expect(one('ORDER', 'ORDER NO\n  PO-4521 dated\n')).toBe('PO-4521');
    expect(one('ORDER', 'P.O.\nnone\nPO\n7781')).toBe('7781');
  });

  it('TO: a bare label followed by a line of at least 3 characters, through the TO clean-up', () => {
    expect(one('TO', 'Ship To\nAcme Traders Ltd PO BOX 5\n')).toBe('Acme Traders Ltd');
    // The label searches fail (the hyphen), the first bare label's next line is too short.
    expect(one('TO', 'SHIP TO\nAB\nBILL TO\nBeta-Holdings Ltd Kampala')).toBe('Beta-Holdings Ltd');
  });

  it('generic: a bare label line followed by a line that differs from the name', () => {
    // The label search captures REF (the name itself); REF: is followed by REF, REF by AB-12.
    expect(one('REF', 'REF:\nREF\nAB-12')).toBe('AB-12');
    expect(one('SITE', 'SITE -\nKampala Road 12')).toBe('Kampala Road 12');
  });

  it('the INVOICE rule has no fallback', () => {
    expect(one('INV', 'nothing\nhere')).toBeUndefined();
  });

  it('on the one-line cleaned text no fallback acts', () => {
    expect(one('ORDER', 'ORDER NO nothing')).toBeUndefined();
    expect(one('TO', 'SHIP TO')).toBeUndefined();
  });
});
