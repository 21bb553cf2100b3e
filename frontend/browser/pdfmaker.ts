/**
 * Small PDF files for tests: one or more pages of a given size in points,
 * each with a line of text in a standard font. Written byte by byte, with a
 * correct cross-reference table.
 */
export interface PageSpec {
  width: number;
  height: number;
  text?: string;
}

function escapePdfText(text: string): string {
  return text.replace(/[\\()]/g, (c) => `\\${c}`);
}

/** A PDF whose pages have the given sizes; `padding` bytes of comment make it larger. */
export function makePdf(pages: PageSpec[], padding = 0): Uint8Array {
  const objects: string[] = [];
  const pageIds = pages.map((_, i) => 4 + i * 2);
  objects[1] = '<< /Type /Catalog /Pages 2 0 R >>';
  objects[2] = `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(' ')}] /Count ${pages.length} >>`;
  objects[3] = '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>';
  pages.forEach((page, i) => {
    const id = pageIds[i];
    const text = page.text ?? `Page ${i + 1}`;
    const content = `BT /F1 24 Tf 40 ${Math.max(page.height - 60, 10)} Td (${escapePdfText(text)}) Tj ET\n` +
      `0.2 0.4 0.9 RG 4 w 20 20 ${page.width - 40} ${page.height - 40} re S\n`;
    objects[id] =
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${page.width} ${page.height}] ` +
      `/Resources << /Font << /F1 3 0 R >> >> /Contents ${id + 1} 0 R >>`;
    objects[id + 1] = `<< /Length ${content.length} >>\nstream\n${content}endstream`;
  });

  let out = '%PDF-1.4\n';
  if (padding > 0) {
    const line = `%${'x'.repeat(98)}\n`;
    out += line.repeat(Math.ceil(padding / line.length));
  }
  const offsets: number[] = [];
  for (let id = 1; id < objects.length; id++) {
    offsets[id] = out.length;
    out += `${id} 0 obj\n${objects[id]}\nendobj\n`;
  }
  const xref = out.length;
  out += `xref\n0 ${objects.length}\n0000000000 65535 f \n`;
  for (let id = 1; id < objects.length; id++) out += `${String(offsets[id]).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return new TextEncoder().encode(out);
}

export const A4: PageSpec = { width: 595.28, height: 841.89 };
export const A4_LANDSCAPE: PageSpec = { width: 841.89, height: 595.28 };
export const LETTER: PageSpec = { width: 612, height: 792 };
