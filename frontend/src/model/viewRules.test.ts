import { describe, expect, it } from 'vitest';
import { fieldToAdd, machineLine, parsePortText, rawTextPreview, sshFailureText, toastIcon, watchStatusText } from './viewRules';

describe('parsePortText', () => {
  it.each([
    [' 2222', 2222],
    ['22abc', 22],
    ['0x16', 22],
    ['-5', -5],
    ['+22', 22],
    ['abc', null],
    ['', null],
    ['   ', null],
  ])('%j is sent as %j', (text, port) => {
    expect(parsePortText(text)).toBe(port);
  });
});

describe('fieldToAdd', () => {
  const fields = ['ORDER', 'TO'];
  it.each([
    [' ref ', 'REF'],
    ['order', null],
    ['TO', null],
    ['   ', null],
    ['', null],
    ['Ünit', 'ÜNIT'],
  ])('%j adds %j', (text, added) => {
    expect(fieldToAdd(text, fields)).toBe(added);
  });
});

describe('rawTextPreview', () => {
  it('cuts after 800 code units and marks the cut', () => {
    expect(rawTextPreview('a'.repeat(800))).toBe('a'.repeat(800));
    expect(rawTextPreview('a'.repeat(801))).toBe(`${'a'.repeat(800)}…`);
    // Counted in UTF-16 units: 400 emoji are 800 units.
    expect(rawTextPreview('😀'.repeat(400))).toBe('😀'.repeat(400));
  });
});

describe('texts of the views', () => {
  it.each([
    [false, '/home/u/in', 'Not watching'],
    [true, '/home/u/inbox', 'Watching inbox'],
    [true, 'C:\\scans\\po', 'Watching po'],
    [true, 'D:\\', 'Watching folder'],
    [true, null, 'Watching folder'],
  ])('watch status (%j, %j) reads %j', (on, folder, text) => {
    expect(watchStatusText(on, folder)).toBe(text);
  });

  it.each([
    ['success', '✅'],
    ['error', '❌'],
    ['warn', '⚠️'],
    ['info', 'ℹ️'],
    ['other', 'ℹ️'],
    ['toString', 'ℹ️'],
  ])('toast type %j shows %j', (type, icon) => {
    expect(toastIcon(type)).toBe(icon);
  });

  it('machine line: host, the separator with no-break spaces, addresses or N/A', () => {
    expect(machineLine('box', ['192.168.1.20'])).toBe('box \u00a0·\u00a0 192.168.1.20');
    expect(machineLine('box', ['10.0.0.1', '10.0.0.2'])).toBe('box \u00a0·\u00a0 10.0.0.1, 10.0.0.2');
    expect(machineLine('', [])).toBe(' \u00a0·\u00a0 N/A');
  });

  it.each([
    [null, 'SSH Connection failed: Connection error — check host/credentials'],
    [{ ok: false }, 'SSH Connection failed: Connection error — check host/credentials'],
    [{ ok: false, error: 'Password required' }, 'SSH Connection failed: Password required'],
  ])('SSH failure alert for %j', (answer, text) => {
    expect(sshFailureText(answer)).toBe(text);
  });
});
