// Small PDF files for window tests, written by hand: pages of given sizes in
// points, each with a line of text in a standard font; `padding` bytes of
// comment lines make a file as large as a test needs.
export const A4 = { width: 595.28, height: 841.89 };

export function makePdf(pages = [A4], { padding = 0 } = {}) {
  const objects = [];
  const pageIds = pages.map((_, i) => 4 + i * 2);
  objects[1] = '<< /Type /Catalog /Pages 2 0 R >>';
  objects[2] = `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(' ')}] /Count ${pages.length} >>`;
  objects[3] = '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>';
  pages.forEach((page, i) => {
    const id = pageIds[i];
    const text = (page.text ?? `Page ${i + 1}`).replace(/[\\()]/g, (c) => `\\${c}`);
    const content =
      `BT /F1 24 Tf 40 ${Math.max(page.height - 60, 10)} Td (${text}) Tj ET\n` +
      `0.2 0.4 0.9 RG 4 w 20 20 ${page.width - 40} ${page.height - 40} re S\n`;
    objects[id] =
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${page.width} ${page.height}] ` +
      `/Resources << /Font << /F1 3 0 R >> >> /Contents ${id + 1} 0 R >>`;
    objects[id + 1] = `<< /Length ${content.length} >>\nstream\n${content}endstream`;
  });
  let out = '%PDF-1.4\n';
  if (padding > 0) out += `%${'x'.repeat(98)}\n`.repeat(Math.ceil(padding / 100));
  const offsets = [];
  for (let id = 1; id < objects.length; id++) {
    offsets[id] = out.length;
    out += `${id} 0 obj\n${objects[id]}\nendobj\n`;
  }
  const xref = out.length;
  out += `xref\n0 ${objects.length}\n0000000000 65535 f \n`;
  for (let id = 1; id < objects.length; id++) out += `${String(offsets[id]).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}
