import { describe, expect, it } from 'vitest';
import { looksWhole } from './looksWhole';

const bytes = (text: string) => new TextEncoder().encode(text);

/** A revision with a cross-reference table at the offset its trailer names. */
function revision(before: string, objects: string, trailer = '<< /Size 3 >>'): string {
  const head = before + objects;
  return `${head}xref\n0 1\n0000000000 65535 f \ntrailer\n${trailer}\nstartxref\n${head.length}\n%%EOF`;
}
const OBJECTS = '1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n';
const WHOLE = revision('%PDF-1.7\n', OBJECTS);
const UPDATED = revision(`${WHOLE}\n`, '3 0 obj\n(PO-31907)\nendobj\n', '<< /Size 4 /Prev 9 >>');
/** A cross-reference stream instead of a table. */
const XREF_STREAM = (() => {
  const head = `%PDF-1.7\n${OBJECTS}`;
  return `${head}7 0 obj\n<< /Type /XRef /Size 8 /W [1 2 1] /Length 4 >>\nstream\n\x01\x00\x0a\x00\nendstream\nendobj\nstartxref\n${head.length}\n%%EOF\n`;
})();

describe('looksWhole', () => {
  const hole = (tail: string) => `${'\0'.repeat(WHOLE.length - tail.length)}${tail}`;
  it.each<[string, string, boolean]>([
    ['a whole file', WHOLE, true],
    ['a line end after the mark', `${WHOLE}\r\n`, true],
    ['spaces and NULs after the mark', `${WHOLE} \n\0\0\0`, true],
    ['a cross-reference stream', XREF_STREAM, true],
    ['an offset at the line end before the table', WHOLE.replace(/startxref\n(\d+)/, (_m, n: string) => `startxref\n${Number(n) - 1}`), true],
    ['a whole incremental update', UPDATED, true],
    ['an update half appended after the first revision', UPDATED.slice(0, WHOLE.length + 20), false],
    ['an update appended but for its end', UPDATED.slice(0, -3), false],
    ['cut short', WHOLE.slice(0, 40), false],
    ['empty', '', false],
    ['the tail written first, after a hole', hole(WHOLE.slice(WHOLE.indexOf('startxref'))), false],
    ['the table and tail written first, after a hole at the head', hole(WHOLE.slice(WHOLE.indexOf('xref\n0 1'))), false],
    ['startxref pointing outside the file', WHOLE.replace(/startxref\n\d+/, 'startxref\n99999'), false],
    ['startxref pointing at junk', WHOLE.replace(/startxref\n\d+/, 'startxref\n12'), false],
    ['no startxref before the mark', `%PDF-1.7\n${OBJECTS}%%EOF\n`, false],
    ['something after the mark', `${WHOLE}\n3 0 obj`, false],
  ])('%s → %s', (_label, content, whole) => {
    expect(looksWhole(bytes(content))).toBe(whole);
  });
});
