// Test PDFs made on the spot: a tiny writer for documents with a text layer
// (Helvetica) or with one full-page JPEG and no text at all, and the scanned
// kind made from the first by poppler's rasteriser.

import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);

export const A4 = { width: 595.276, height: 841.89 };
export const LETTER = { width: 612, height: 792 };

function pdfString(text) {
  return '(' + text.replace(/[\\()]/g, (c) => '\\' + c) + ')';
}

// Objects are Buffers or strings, numbered from 1; object 1 is the catalog.
// `padding` bytes of comment lines make a file as large as a test needs.
export function writePdf(objects, { padding = 0 } = {}) {
  let header = '%PDF-1.4\n%\xe2\xe3\xcf\xd3\n';
  if (padding > 0) header += `%${'x'.repeat(98)}\n`.repeat(Math.ceil(padding / 100));
  const chunks = [Buffer.from(header, 'latin1')];
  let offset = chunks[0].length;
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(offset);
    const head = Buffer.from(`${i + 1} 0 obj\n`, 'latin1');
    const data = Buffer.isBuffer(body) ? body : Buffer.from(body, 'latin1');
    const tail = Buffer.from('\nendobj\n', 'latin1');
    chunks.push(head, data, tail);
    offset += head.length + data.length + tail.length;
  });
  const xref = [`xref\n0 ${objects.length + 1}\n`, '0000000000 65535 f \n'];
  for (const o of offsets) xref.push(String(o).padStart(10, '0') + ' 00000 n \n');
  xref.push(`trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${offset}\n%%EOF\n`);
  chunks.push(Buffer.from(xref.join(''), 'latin1'));
  return Buffer.concat(chunks);
}

export function stream(dictionary, data) {
  const bytes = Buffer.isBuffer(data) ? data : Buffer.from(data, 'latin1');
  return Buffer.concat([
    Buffer.from(`<< ${dictionary} /Length ${bytes.length} >>\nstream\n`, 'latin1'),
    bytes,
    Buffer.from('\nendstream', 'latin1'),
  ]);
}

/** One page with text lines `{ x, y, size, text }` (y: the baseline, from the bottom). */
export function textPdf({ width, height }, lines) {
  const content = lines
    .map(({ x, y, size, text }) => `BT /F1 ${size} Tf ${x} ${y} Td ${pdfString(text)} Tj ET`)
    .join('\n');
  return writePdf([
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>`,
    stream('', content),
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
  ]);
}

/**
 * Pages of given sizes in points, each with one line of text (`text`, by
 * default "Page N") and a frame; `padding` as for the writer.
 */
export function makePdf(pages = [A4], { padding = 0 } = {}) {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    `<< /Type /Pages /Kids [${pages.map((_, i) => `${4 + i * 2} 0 R`).join(' ')}] /Count ${pages.length} >>`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  pages.forEach((page, i) => {
    const content =
      `BT /F1 24 Tf 40 ${Math.max(page.height - 60, 10)} Td ${pdfString(page.text ?? `Page ${i + 1}`)} Tj ET\n` +
      `0.2 0.4 0.9 RG 4 w 20 20 ${page.width - 40} ${page.height - 40} re S`;
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${page.width} ${page.height}] /Resources << /Font << /F1 3 0 R >> >> /Contents ${5 + i * 2} 0 R >>`,
      stream('', content),
    );
  });
  return writePdf(objects, { padding });
}

function jpegSize(jpeg) {
  for (let i = 2; i + 9 < jpeg.length; ) {
    if (jpeg[i] !== 0xff) throw new Error('not a JPEG');
    const marker = jpeg[i + 1];
    const length = jpeg.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { height: jpeg.readUInt16BE(i + 5), width: jpeg.readUInt16BE(i + 7), components: jpeg[i + 9] };
    }
    i += 2 + length;
  }
  throw new Error('JPEG without a frame header');
}

/** Writes the files ({ name: bytes }) into a new folder; gives their paths in that order. */
export function writeFolder(folder, files) {
  fs.mkdirSync(folder);
  return Object.entries(files).map(([name, bytes]) => {
    const file = path.join(folder, name);
    fs.writeFileSync(file, bytes);
    return file;
  });
}

/** One page covered by a JPEG image: no text layer. */
export function imagePdf({ width, height }, jpeg) {
  const image = jpegSize(jpeg);
  const colour = image.components === 1 ? '/DeviceGray' : '/DeviceRGB';
  return writePdf([
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] /Resources << /XObject << /Im1 5 0 R >> >> /Contents 4 0 R >>`,
    stream('', `q ${width} 0 0 ${height} 0 0 cm /Im1 Do Q`),
    stream(
      `/Type /XObject /Subtype /Image /Width ${image.width} /Height ${image.height} /ColorSpace ${colour} /BitsPerComponent 8 /Filter /DCTDecode`,
      jpeg,
    ),
  ]);
}

/** Page 1 of `pdfFile` rendered at `dpi` (grey), optionally only a region; returns the image file. */
export async function rasterise(pdfFile, outPrefix, { dpi, format = 'jpeg', crop } = {}) {
  const args = ['-f', '1', '-l', '1', '-r', String(dpi), '-gray', '-singlefile', `-${format}`];
  if (crop) args.push('-x', String(crop.x), '-y', String(crop.y), '-W', String(crop.width), '-H', String(crop.height));
  await execFileP('pdftoppm', [...args, pdfFile, outPrefix]);
  return `${outPrefix}.${format === 'jpeg' ? 'jpg' : format}`;
}

/**
 * A scan: the text page rendered at 200 dpi and wrapped as an image-only
 * PDF of the same size. Writes both PDFs into `dir`; returns their paths.
 */
export async function scannedPdf(dir, name, size, lines) {
  const source = path.join(dir, `${name}-source.pdf`);
  fs.writeFileSync(source, textPdf(size, lines));
  const jpeg = await rasterise(source, path.join(dir, `${name}-scan`), { dpi: 200 });
  const scanned = path.join(dir, `${name}.pdf`);
  fs.writeFileSync(scanned, imagePdf(size, fs.readFileSync(jpeg)));
  return { source, scanned };
}

/** What a purchase order's page holds: words on the top half and others, never repeated, on the bottom half. */
export function orderLines(size, fontSize = 16) {
  const top = [
    'PURCHASE ORDER',
    'Order Number PO-48213',
    'Ship To Harbour Supplies Limited',
    'Attention Receiving Department',
  ];
  const bottom = ['Zebra Quartz Mulberry', 'Saffron Walrus Tangerine', 'Pelican Juniper Obsidian'];
  const lines = [];
  top.forEach((text, i) => lines.push({ x: 72, y: size.height - 90 - i * 40, size: fontSize, text }));
  bottom.forEach((text, i) => lines.push({ x: 72, y: size.height / 2 - 80 - i * 40, size: fontSize, text }));
  return { lines, top, bottom };
}

/** Text lines for the top half of a Letter order with its number and customer. */
export function letterOrderLines(order, customer) {
  const top = [
    'VELCOR TEST TRADING COMPANY',
    'Industrial Area Road 14 Nairobi',
    `ORDER NO: ${order}`,
    `BILL TO: ${customer}`,
    'DATE 2024-05-01 TERMS NET THIRTY',
  ];
  return top.map((text, i) => ({ x: 72, y: LETTER.height - 90 - i * 36, size: 14, text }));
}
