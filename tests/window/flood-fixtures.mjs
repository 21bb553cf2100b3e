// Small PDFs that cost the page far more than their size: a glyph of tens of
// thousands of path operations drawn again and again, a show-text array of
// millions of strings, a string of tens of millions of characters, white
// space that inflates to a gigabyte. Shared by the window test and the
// benchmark.

import zlib from 'node:zlib';
import { LETTER, letterOrderLines, stream, writePdf } from './ocr-fixtures.mjs';

const ADLER = 65521;

const pdfString = (text) => '(' + text.replace(/[\\()]/g, (c) => '\\' + c) + ')';

/**
 * A Letter order whose text layer (the order's lines on the top half) is
 * followed by `drawing`, a content stream of its own, compressed.
 */
export function orderWithDrawing(order, customer, drawing) {
  const text = letterOrderLines(order, customer)
    .map(({ x, y, size, text: line }) => `BT /F1 ${size} Tf ${x} ${y} Td ${pdfString(line)} Tj ET`)
    .join('\n');
  return writePdf([
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${LETTER.width} ${LETTER.height}] /Resources << /Font << /F1 6 0 R >> >> /Contents [4 0 R 5 0 R] >>`,
    stream('', text),
    stream('/Filter /FlateDecode', zlib.deflateSync(Buffer.from(drawing, 'latin1'))),
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
  ]);
}

/** A technical drawing: `count` short stroked lines on the lower half, each its own path. */
export function pathLines(count) {
  const parts = ['0.2 w'];
  for (let i = 0; i < count; i++) {
    const x = 36 + (i % 540);
    const y = 36 + ((i * 7) % 300);
    parts.push(`${x} ${y} m ${x + 3} ${y + 2} l S`);
  }
  return parts.join('\n');
}

/**
 * One zlib stream of the `parts` ({ chunk, times }: `chunk` repeated `times`
 * times) in a row, in about the size of each chunk compressed once: each
 * copy is compressed alone and ends byte-aligned, so the copies can simply
 * follow one another.
 */
export function repeatedDeflateParts(parts) {
  let a = 1;
  let b = 0;
  const blocks = [];
  for (const { chunk, times } of parts) {
    const block = zlib.deflateRawSync(chunk, { level: 9, finishFlush: zlib.constants.Z_SYNC_FLUSH });
    let sum = 0;
    let weighted = 0;
    for (let j = 0; j < chunk.length; j++) {
      sum = (sum + chunk[j]) % ADLER;
      weighted = (weighted + (chunk.length - j) * chunk[j]) % ADLER;
    }
    for (let t = 0; t < times; t++) {
      b = (b + (chunk.length % ADLER) * a + weighted) % ADLER;
      a = (a + sum) % ADLER;
      blocks.push(block);
    }
  }
  const trailer = Buffer.alloc(4);
  trailer.writeUInt32BE(((b << 16) | a) >>> 0);
  // 78 DA: zlib header; 03 00: an empty final block.
  return Buffer.concat([Buffer.from([0x78, 0xda]), ...blocks, Buffer.from([0x03, 0x00]), trailer]);
}

/** A zlib stream that inflates to `chunk` repeated `times` times. */
export const repeatedDeflate = (chunk, times) => repeatedDeflateParts([{ chunk, times }]);

const latin1 = (text) => Buffer.from(text, 'latin1');

/** `before`, then `unit` repeated to about `bytes` bytes, then `after`, as one deflated content. */
function deflatedContent(before, unit, bytes, after = '') {
  const chunk = latin1(unit.repeat(Math.max(1, Math.floor((1 << 20) / unit.length))));
  const times = Math.max(1, Math.round(bytes / chunk.length));
  return repeatedDeflateParts([
    { chunk: latin1(before), times: 1 },
    { chunk, times },
    ...(after ? [{ chunk: latin1(after), times: 1 }] : []),
  ]);
}

const HELVETICA = '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>';

/** One Letter page with Helvetica as F1 and the deflated `content`. */
function letterPage(content) {
  return writePdf([
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${LETTER.width} ${LETTER.height}] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>`,
    HELVETICA,
    stream('/Filter /FlateDecode', content),
  ]);
}

/**
 * A Type3 font whose one glyph strokes `lines` separate lines, shown `times`
 * times on the top of a Letter page.
 */
export function type3FloodPdf({ lines = 50_000, times = 100 } = {}) {
  let glyph = '0 0 d0\n';
  for (let i = 0; i < lines; i++) glyph += `${i % 10} 0 m ${i % 10} 9 l S\n`;
  return writePdf([
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${LETTER.width} ${LETTER.height}] /Resources << /Font << /T3 5 0 R >> >> /Contents 4 0 R >>`,
    stream('', `BT /T3 12 Tf 72 700 Td (${'a'.repeat(times)}) Tj ET`),
    '<< /Type /Font /Subtype /Type3 /FontBBox [0 0 10 10] /FontMatrix [0.1 0 0 0.1 0 0] /CharProcs << /a 6 0 R >> ' +
      '/Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 /LastChar 97 /Widths [10] >>',
    stream('', glyph),
  ]);
}

/** One `TJ` whose array holds `strings` one-letter strings. */
export function showTextArrayPdf(strings, element = '(A)') {
  return letterPage(deflatedContent('BT /F1 12 Tf 72 700 Td [', element, strings * element.length, '] TJ ET'));
}

/** One `Tj` of a string of `characters` letters. */
export function longStringPdf(characters) {
  return letterPage(deflatedContent('BT /F1 12 Tf 72 700 Td (', 'A', characters, ') Tj ET'));
}

/** A line of text, then `bytes` of white space in the same content. */
export function whiteSpacePdf(bytes) {
  return letterPage(deflatedContent('BT /F1 12 Tf 72 700 Td (A line before the white space) Tj ET\n', ' ', bytes));
}

/** `unit` repeated to `bytes` bytes as the whole content (as the drawing-limit tests' floods of operations). */
export function repeatedContentPdf(unit, bytes) {
  return letterPage(deflatedContent('', unit, bytes));
}
