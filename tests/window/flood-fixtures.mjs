// Small PDFs that cost the page far more than their size: a glyph of tens of
// thousands of path operations drawn again and again, a show-text array of
// millions of strings, a string of tens of millions of characters, white
// space that inflates to a gigabyte, a mesh shading of tens of thousands of
// triangles, a text layer of hundreds of thousands of items. Shared by the window test and the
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

// ---- orders with one heavy drawing below them -------------------------------------------

const escapeText = (text) => `(${text.replace(/[\\()]/g, (c) => '\\' + c)})`;

/** The content that writes `lines` ({ x, y, size, text }) in F1. */
const textContent = (lines) => lines.map(({ x, y, size, text }) => `BT /F1 ${size} Tf ${x} ${y} Td ${escapeText(text)} Tj ET`).join('\n');

/**
 * An order (`lines` in Helvetica on the top half) whose lower half is one
 * free-form mesh shading of `triangles` triangles, each over half of that
 * half: a few KB of file, a few seconds of drawing per thousand triangles.
 */
export function meshOrderPdf(lines, { triangles = 30_000 } = {}) {
  const vertex = (x, y, rgb) => Buffer.from([0, x >> 8, x & 255, y >> 8, y & 255, ...rgb]);
  // Coordinates 0..65535 map onto the lower half of the page.
  const triangle = Buffer.concat([vertex(0, 0, [200, 30, 30]), vertex(65535, 0, [30, 200, 30]), vertex(0, 65535, [30, 30, 200])]);
  const perChunk = Math.min(triangles, 1000);
  const mesh = repeatedDeflateParts([
    { chunk: Buffer.concat(Array(perChunk).fill(triangle)), times: Math.floor(triangles / perChunk) },
    { chunk: Buffer.concat(Array(triangles % perChunk).fill(triangle)), times: triangles % perChunk ? 1 : 0 },
  ]);
  return writePdf([
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${LETTER.width} ${LETTER.height}] ` +
      '/Resources << /Font << /F1 4 0 R >> /Shading << /Sh0 6 0 R >> >> /Contents 5 0 R >>',
    HELVETICA,
    stream('', `${textContent(lines)}\nq 0 0 ${LETTER.width} ${LETTER.height / 2} re W n /Sh0 sh Q`),
    stream(
      '/ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 16 /BitsPerComponent 8 /BitsPerFlag 8 ' +
        `/Decode [0 ${LETTER.width} 0 ${LETTER.height / 2} 0 1 0 1 0 1] /Filter /FlateDecode`,
      mesh,
    ),
  ]);
}

/**
 * An order (`lines` on the top half), then `items` four-letter words, each
 * placed on its own, on the lower half: a text layer far past the read
 * limit, whose top comes first.
 */
export function textFloodOrderPdf(lines, { items = 250_000 } = {}) {
  const grid = [];
  for (let y = 380; y >= 40; y -= 10) for (let x = 72; x <= 522; x += 30) grid.push(`1 0 0 1 ${x} ${y} Tm (WXYZ) Tj\n`);
  const perChunk = 50;
  const block = latin1(`BT /F1 6 Tf\n${grid.join('')}ET\n`.repeat(perChunk));
  const content = repeatedDeflateParts([
    { chunk: latin1(`${textContent(lines)}\n`), times: 1 },
    { chunk: block, times: Math.ceil(items / grid.length / perChunk) },
  ]);
  return letterPage(content);
}

/**
 * The Type3 glyph flood of `type3FloodPdf`, its font set through the
 * graphics state (`/GS0 gs` with a /Font entry) instead of `Tf`.
 */
export function type3GraphicsStateFloodPdf({ lines = 50_000, times = 100 } = {}) {
  let glyph = '0 0 d0\n';
  for (let i = 0; i < lines; i++) glyph += `${i % 10} 0 m ${i % 10} 9 l S\n`;
  return writePdf([
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${LETTER.width} ${LETTER.height}] ` +
      '/Resources << /ExtGState << /GS0 6 0 R >> >> /Contents 4 0 R >>',
    stream('', `BT /GS0 gs 72 700 Td (${'a'.repeat(times)}) Tj ET`),
    '<< /Type /Font /Subtype /Type3 /FontBBox [0 0 10 10] /FontMatrix [0.1 0 0 0.1 0 0] /CharProcs << /a 7 0 R >> ' +
      '/Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 /LastChar 97 /Widths [10] >>',
    '<< /Type /ExtGState /Font [5 0 R 12] >>',
    stream('', glyph),
  ]);
}

/**
 * An order (`lines` on the top half) and below it one glyph of a Type3 font
 * whose glyph shows the one glyph of the next, `depth` fonts deep; the last
 * fills a square.
 */
export function nestedType3OrderPdf(lines, { depth = 6 } = {}) {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${LETTER.width} ${LETTER.height}] ` +
      '/Resources << /Font << /F1 4 0 R /T1 6 0 R >> >> /Contents 5 0 R >>',
    HELVETICA,
    stream('', `${textContent(lines)}\nBT /T1 200 Tf 200 100 Td (a) Tj ET`),
  ];
  // Font n is object 6 + 2(n - 1), its glyph the object after it.
  for (let level = 1; level <= depth; level++) {
    const font = 6 + 2 * (level - 1);
    const inner = level < depth ? `/Resources << /Font << /T${level + 1} ${font + 2} 0 R >> >> ` : '';
    objects.push(
      `<< /Type /Font /Subtype /Type3 /FontBBox [0 0 10 10] /FontMatrix [0.1 0 0 0.1 0 0] /CharProcs << /a ${font + 1} 0 R >> ` +
        `/Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 /LastChar 97 /Widths [10] ${inner}>>`,
      stream('', level < depth ? `10 0 d0 BT /T${level + 1} 10 Tf 0 0 Td (a) Tj ET` : '10 0 d0 0.1 0.3 0.8 rg 0 0 10 10 re f'),
    );
  }
  return writePdf(objects);
}
