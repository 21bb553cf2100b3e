import { afterAll, beforeAll, expect, it } from 'vitest';
import { connectBrowser, openPage, stopBrowser } from './support';

// Its one test keeps a page of its own (the fake clock).
beforeAll(connectBrowser);
afterAll(stopBrowser);

/** A Letter page with text lines on its top half, enough of them that no recognition runs. */
function order(number: string, customer: string): Uint8Array {
  const lines = [
    'VELCOR TEST TRADING COMPANY',
    'Industrial Area Road 14 Nairobi',
    `ORDER NO: ${number}`,
    `BILL TO: ${customer}`,
    'DATE 2024-05-01 TERMS NET THIRTY',
  ];
  const content = lines.map((text, i) => `BT /F1 14 Tf 72 ${700 - i * 36} Td (${text}) Tj ET`).join('\n');
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) out += `${String(at).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return new TextEncoder().encode(out);
}

const base64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64');

it('remote source: browse, load, extract, rename on the remote side; the poll loads a new file', async () => {
  const folder: Record<string, Uint8Array> = { 'a.pdf': order('PO-4521', 'ACME TRADERS LTD') };
  const s = await openPage({
    clock: 'running',
    answers: {
      ssh_connect: () => ({ hostname: 'files.example', ok: true }),
      ssh_list_files: (args) => {
        if (args.remotePath !== '/data') throw 'No such file';
        return { ok: true, files: Object.entries(folder).map(([name, b]) => ({ name, path: `/data/${name}`, size: b.length })) };
      },
      ssh_read_file: (args) => ({ ok: true, buffer: base64(folder[String(args.remotePath).slice('/data/'.length)]!) }),
      ssh_rename_file: (args) => ({ ok: true, newPath: `/data/${String(args.newFilename)}` }),
      read_field_cache: () => ({ fields: {} }),
      write_field_cache: () => ({ ok: true }),
    },
  });
  try {
    const page = s.page;
    await page.getByRole('button', { name: /Remote Machine/ }).click();
    await page.getByPlaceholder('Host / IP address').fill('files.example');
    await page.getByRole('button', { name: '🔌 Connect via SSH' }).click();
    await page.locator('.startup-overlay').waitFor({ state: 'detached' });

    const browser = page.locator('.remote-browser');
    await browser.locator('input').fill('/nowhere');
    await browser.getByRole('button', { name: 'Browse' }).click();
    await expect.poll(() => page.locator('.toast').textContent()).toContain('❌ SSH: failed to list files — check connection');
    await browser.locator('input').fill('/data');
    await browser.getByRole('button', { name: 'Browse' }).click();
    await expect.poll(() => browser.locator('.remote-file-item').allTextContents()).toEqual(['📄 a.pdfLoad']);

    await browser.getByRole('button', { name: 'Load' }).click();
    const card = page.locator('.card');
    await expect.poll(() => card.count()).toBe(1);
    expect(await card.locator('.card-badge').textContent()).toBe('🌐 Remote');
    await card.getByRole('button', { name: '🔍 Extract' }).click();
    await expect.poll(() => card.locator('.fname-input').inputValue()).toBe('PO-4521_ACME-TRADERS-LTD.pdf');
    await card.getByRole('button', { name: '✏ Rename' }).click();
    await expect.poll(() => card.count()).toBe(0);
    // The rename names the read that gave the card its bytes.
    const readsOfA = s.calls.filter(([c, a]) => c === 'ssh_read_file' && a.remotePath === '/data/a.pdf');
    expect(s.calls.filter(([c]) => c === 'ssh_rename_file')).toEqual([
      ['ssh_rename_file', { oldPath: '/data/a.pdf', newFilename: 'PO-4521_ACME-TRADERS-LTD.pdf', readToken: readsOfA.at(-1)![1].readToken }],
    ]);
    expect(await page.locator('.toast').textContent()).toContain('✅ Remote renamed → PO-4521_ACME-TRADERS-LTD.pdf');

    // The poll: what is listed at its start counts as seen; a new file is loaded on a tick.
    await browser.getByRole('button', { name: '👁 Watch' }).click();
    await expect.poll(() => browser.locator('.remote-file-list').textContent()).toContain('👁 Watching for new PDFs every 5s…');
    folder['b.pdf'] = order('PO-7340', 'NORTH AGENCIES LTD');
    // The page's clock jumps to the next tick rather than waiting for it.
    await page.clock.fastForward(5000);
    await expect.poll(() => page.locator('.card .orig-name').allTextContents()).toEqual(['b.pdf']);
    await browser.getByRole('button', { name: '⏹ Stop Watch' }).click();
    await expect.poll(() => browser.locator('.remote-path-row button').allTextContents()).toEqual(['Browse', '👁 Watch']);
    // A file is read once when loaded, settled by the native side; Rename reads nothing: the native side checks the file against that read.
    expect(s.calls.filter(([c]) => c === 'ssh_read_file').map(([, a]) => [a.remotePath, a.settle])).toEqual([
      ['/data/a.pdf', 'read'],
      ['/data/b.pdf', 'read'],
    ]);
  } finally {
    await s.close();
  }
});

it('a server that does not answer: one toast, the watch stopped, Browse and Load work again on the same connection; an old connection\'s time-out leaves a new one alone', async () => {
  const folder: Record<string, Uint8Array> = { 'a.pdf': order('PO-4521', 'ACME TRADERS LTD') };
  let silent = true;
  let held: { reject: (why: string) => void } | null = null;
  const s = await openPage({
    clock: 'running',
    answers: {
      ssh_connect: () => ({ hostname: 'files.example', ok: true }),
      ssh_list_files: () => ({ ok: true, files: Object.entries(folder).map(([name, b]) => ({ name, path: `/data/${name}`, size: b.length })) }),
      ssh_read_file: (args) => {
        if (args.remotePath === '/data/held.pdf') return new Promise((_, reject) => (held = { reject }));
        // The native side fails each read waiting on the silent connection with this text.
        if (silent) throw 'Timeout';
        return { ok: true, buffer: base64(folder[String(args.remotePath).slice('/data/'.length)]!) };
      },
    },
  });
  try {
    const page = s.page;
    const connect = async () => {
      await page.getByRole('button', { name: /Remote Machine/ }).click();
      await page.getByPlaceholder('Host / IP address').fill('files.example');
      await page.getByRole('button', { name: '🔌 Connect via SSH' }).click();
      await page.locator('.startup-overlay').waitFor({ state: 'detached' });
    };
    await connect();
    const browser = page.locator('.remote-browser');
    await browser.locator('input').fill('/data');
    await browser.getByRole('button', { name: '👁 Watch' }).click();
    await expect.poll(() => browser.locator('.remote-file-list').textContent()).toContain('👁 Watching for new PDFs every 5s…');
    for (const n of ['b', 'c', 'd', 'e']) folder[`${n}.pdf`] = order('PO-1', 'X LTD');
    // Every toast shown from here on.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __toasts: string[] }).__toasts = seen;
      new MutationObserver(() => {
        const text = document.querySelector('.toast')?.textContent ?? '';
        if (text && seen[seen.length - 1] !== text) seen.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const toasts = () => page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts);
    await page.clock.fastForward(5000);
    await expect.poll(() => browser.locator('.remote-not-answering').textContent()).toBe('⏳ The server does not answer — Browse or Load tries again.');
    await page.clock.fastForward(15000);
    // The first read heard it and the watch stopped: nothing more was read, and no other toast came.
    expect(s.calls.filter(([c]) => c === 'ssh_read_file')).toHaveLength(1);
    const told = await toasts();
    expect(told).toHaveLength(1);
    expect(told[0]).toContain('❌ SSH: the server does not answer — the watch stopped, Watch again to go on');
    expect(await browser.locator('.remote-path-row button').evaluateAll((bs) => bs.map((b) => [b.textContent, (b as HTMLButtonElement).disabled]))).toEqual([
      ['Browse', false],
      ['👁 Watch', false],
    ]);

    // The server answers again: Browse and a Load on the same connection, no new log-in.
    silent = false;
    await browser.getByRole('button', { name: 'Browse' }).click();
    await expect.poll(() => browser.locator('.remote-not-answering').count()).toBe(0);
    await browser.locator('.remote-file-item', { hasText: 'c.pdf' }).getByRole('button', { name: 'Load' }).click();
    await expect.poll(() => page.locator('.card .orig-name').allTextContents()).toEqual(['c.pdf']);
    expect(s.calls.filter(([c]) => c === 'ssh_connect')).toHaveLength(1);
    expect(await toasts()).toHaveLength(1);

    // A Load waits on the server; Switch Source and a new connection; then the old read times out.
    folder['held.pdf'] = order('PO-2', 'Y LTD');
    await browser.getByRole('button', { name: 'Browse' }).click();
    await browser.locator('.remote-file-item', { hasText: 'held.pdf' }).getByRole('button', { name: 'Load' }).click();
    await expect.poll(() => held !== null).toBe(true);
    await page.getByRole('button', { name: /Switch Source/ }).click();
    await connect();
    held!.reject('Timeout');
    await page.clock.fastForward(1000);
    await page.locator('.remote-browser input').fill('/data');
    await page.locator('.remote-browser').getByRole('button', { name: 'Browse' }).click();
    await expect.poll(() => page.locator('.remote-file-item').count()).toBe(6);
    expect(await page.locator('.remote-not-answering').count()).toBe(0);
    expect(await toasts()).toHaveLength(1);
  } finally {
    await s.close();
  }
});
