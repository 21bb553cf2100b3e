// Orders whose proposed names are known, files replaced under a card, the
// page's command holds, and the check that every order on disk is named after
// what it holds. Shared by the tests of files that change around Extract and Rename.

import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { LETTER, letterOrderLines, stream, textPdf, writePdf } from './ocr-fixtures.mjs';

const execFileP = promisify(execFile);

/** The name the app proposes for an order with the default fields. */
export const nameOf = (order, customer) => `${order}_${customer.replace(/ /g, '-')}.pdf`;

/** A one-page order with its number and customer on the top half (enough text for no recognition). */
export function orderPdf(order, customer) {
  const lines = letterOrderLines(order, customer);
  lines.push({ x: 72, y: 200, size: 12, text: 'Bottom half words that are never read' });
  return textPdf(LETTER, lines);
}

const pdfString = (text) => '(' + text.replace(/[\\()]/g, (c) => '\\' + c) + ')';

/**
 * The same order, `bytes` large: a stream no page uses comes before the page's
 * text, so two such orders differ only near their end and a comparison reads
 * almost all of them.
 */
export function bigOrderPdf(order, customer, bytes) {
  const lines = letterOrderLines(order, customer);
  const content = lines.map(({ x, y, size, text }) => `BT /F1 ${size} Tf ${x} ${y} Td ${pdfString(text)} Tj ET`).join('\n');
  const filler = Buffer.alloc(bytes, 'unused filler bytes of a large attachment\n', 'latin1');
  return writePdf([
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${LETTER.width} ${LETTER.height}] /Resources << /Font << /F1 6 0 R >> >> /Contents 5 0 R >>`,
    stream('', filler),
    stream('', content),
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
  ]);
}

/**
 * Writes `bigOrderPdf(order, customer, bytes)` to `file` a piece at a time, so
 * that a file of hundreds of megabytes never sits in this process whole.
 */
export function writeBigOrder(file, order, customer, bytes) {
  const pattern = 'unused filler bytes of a large attachment\n';
  // The smallest order of this kind, cut where its filler goes; offsets after it move by the filler's size.
  const small = bigOrderPdf(order, customer, pattern.length).toString('latin1');
  const at = small.indexOf(pattern);
  const head = small.slice(0, at).replace(`/Length ${pattern.length} >>`, `/Length ${bytes} >>`);
  const grow = head.length - at + bytes - pattern.length;
  const rest = small.slice(at + pattern.length);
  const xrefAt = rest.indexOf('xref\n');
  const table = rest
    .slice(xrefAt)
    .replace(/^(\d{10}) 00000 n $/gm, (line, offset) => (Number(offset) > at ? String(Number(offset) + grow).padStart(10, '0') + ' 00000 n ' : line))
    .replace(/startxref\n(\d+)/, (_, offset) => `startxref\n${Number(offset) + grow}`);
  const fd = fs.openSync(file, 'w');
  try {
    fs.writeSync(fd, head, null, 'latin1');
    const chunk = Buffer.from(pattern.repeat(Math.ceil((8 << 20) / pattern.length)), 'latin1');
    const whole = Math.floor(bytes / chunk.length) * chunk.length;
    for (let done = 0; done < whole; done += chunk.length) fs.writeSync(fd, chunk);
    fs.writeSync(fd, chunk.subarray(0, bytes - whole));
    fs.writeSync(fd, rest.slice(0, xrefAt) + table, null, 'latin1');
  } finally {
    fs.closeSync(fd);
  }
}

/** Puts `bytes` at `file` as a scanner that writes a new file and renames it over the old one. */
export function replaceByRename(file, bytes, owner) {
  const part = `${file}.part`;
  fs.writeFileSync(part, bytes);
  if (owner) fs.chownSync(part, owner.uid, owner.gid);
  fs.renameSync(part, file);
}

/**
 * The PDFs of `folder` named like an order whose text (read with poppler's
 * pdftotext) names another order or customer: [{ file, holds }].
 */
export async function wronglyNamed(folder) {
  const wrong = [];
  for (const file of fs.readdirSync(folder).filter((f) => /^PO-.*\.pdf$/.test(f)).sort()) {
    const { stdout } = await execFileP('pdftotext', ['-l', '1', path.join(folder, file), '-'], { maxBuffer: 1 << 24 });
    const order = /ORDER NO: (\S+)/.exec(stdout)?.[1];
    const customer = /BILL TO: ([^\n]+)/.exec(stdout)?.[1]?.trim();
    const holds = order && customer ? nameOf(order, customer) : '(no order)';
    if (holds !== file) wrong.push({ file, holds });
  }
  return wrong;
}

/**
 * The page's command holds (window.__velcorFlows): a call of a command stopped
 * before it is sent ('send') or after its answer came ('answer'), until released.
 */
export function commandHolds(getApp) {
  const flows = (fn, ...args) => getApp().execute(fn, ...args);
  return {
    holdNext: (command, stage) => flows((c, s) => window.__velcorFlows.holdNext(c, s), command, stage),
    untilHeld: async (command, ms = 120000) => {
      try {
        return await getApp().executeAsyncWithin(ms, (c) => window.__velcorFlows.untilHeld(c), command);
      } catch (e) {
        const calls = await flows((c) => window.__velcorFlows.commandCalls()[c]?.count ?? 0, command);
        const toasts = await flows(() => window.__toasts ?? []);
        throw new Error(`no call of ${command} came to be held (${calls} sent so far; toasts ${JSON.stringify(toasts)}): ${e.message}`);
      }
    },
    release: (command) => flows((c) => window.__velcorFlows.release(c), command),
    releaseAll: () => flows(() => window.__velcorFlows.releaseAll()),
    /** Calls of `command` sent so far. */
    count: async (command) => (await flows((c) => window.__velcorFlows.commandCalls()[c]?.count ?? 0, command)),
    calls: () => flows(() => window.__velcorFlows.commandCalls()),
  };
}

/** The card of `name` proposes `proposal` and no extraction of it is running. */
export const cardProposes = (until, name, proposal, ms = 120000) =>
  until(
    ([n, p]) => {
      const card = [...document.querySelectorAll('.card')].find((c) => c.querySelector('.orig-name')?.textContent?.trim() === n);
      return card && !card.querySelector('.card-overlay') && card.querySelector('.fname-input')?.value === p;
    },
    [name, proposal],
    ms,
    `${name} proposing ${proposal}`,
  );

/**
 * The first toast a Rename ended with (renamed, not renamed, or failed) among
 * those recorded after the first `since`. A test that waited only for the one
 * it expects would wait out its limit on a fault.
 */
export const renameOutcome = (until, since, ms = 120000) =>
  until(
    (from) => (window.__toasts ?? []).slice(from).find((t) => /Not renamed|[Rr]enamed →|Rename failed/.test(t)),
    since,
    ms,
    'the end of a Rename',
  );

/**
 * Starts a test's list of toasts: the one still shown from the test before
 * is its first entry, so that it is not taken again for a new one.
 */
export const freshToasts = (app) =>
  app.execute(() => {
    const shown = document.querySelector('.toast')?.textContent ?? '';
    window.__toasts = shown ? [shown] : [];
  });

/** How many toasts were recorded so far. */
export const toastCount = (app) => app.execute(() => window.__toasts.length);

/**
 * An incremental update to `base` (a whole PDF from `orderPdf`) that gives
 * its page another order and customer: a new content stream in place of
 * object 4, a cross-reference section for it and a trailer pointing back at
 * the first revision's, with their own `startxref` and `%%EOF`.
 */
export function orderUpdate(base, order, customer) {
  const prev = /startxref\s+(\d+)\s+%%EOF\s*$/.exec(base.toString('latin1'))?.[1];
  if (prev === undefined) throw new Error('the base revision does not end with startxref and %%EOF');
  const lines = letterOrderLines(order, customer);
  lines.push({ x: 72, y: 200, size: 12, text: 'Bottom half words that are never read' });
  const content = lines.map(({ x, y, size, text }) => `BT /F1 ${size} Tf ${x} ${y} Td ${pdfString(text)} Tj ET`).join('\n');
  const object = Buffer.concat([Buffer.from('4 0 obj\n', 'latin1'), stream('', content), Buffer.from('\nendobj\n', 'latin1')]);
  const xrefAt = base.length + object.length;
  const tail =
    `xref\n0 1\n0000000000 65535 f \n4 1\n${String(base.length).padStart(10, '0')} 00000 n \n` +
    `trailer\n<< /Size 6 /Root 1 0 R /Prev ${prev} >>\nstartxref\n${xrefAt}\n%%EOF\n`;
  return Buffer.concat([object, Buffer.from(tail, 'latin1')]);
}

/** Starts the native folder watch on `folder` as the Watch Folder button does after its pick. */
export async function startWatch(app, folder) {
  const started = await app.executeAsync((f) => window.__VELCOR_IPC__.invoke('watch_start', { folder: f }), folder);
  if (started?.ok !== true) throw new Error(`watch_start: ${JSON.stringify(started)}`);
}

export const stopWatch = (app) => app.executeAsync(() => window.__VELCOR_IPC__.invoke('watch_stop'));

/**
 * For `ms`, clicks the card's Rename whenever the card offers it (a proposal,
 * no extraction running, no Rename running), as a user who sees a name would.
 * Gives the number of clicks.
 */
export async function renameWhileOffered(app, card, ms) {
  const end = Date.now() + ms;
  let clicks = 0;
  while (Date.now() < end) {
    const selector = await app.execute((n) => {
      const el = [...document.querySelectorAll('.card')].find((c) => c.querySelector('.orig-name')?.textContent?.trim() === n);
      if (!el || el.querySelector('.card-overlay') || !el.querySelector('.fname-input')?.value) return null;
      const button = [...el.querySelectorAll('button')].find((b) => b.textContent.trim() === '✏ Rename' && !b.disabled);
      if (!button) return null;
      const mark = String(Math.random()).slice(2);
      button.setAttribute('data-click', mark);
      return `button[data-click="${mark}"]`;
    }, card);
    if (selector) {
      try {
        await app.click(selector);
        clicks += 1;
      } catch {
        // The card changed between the look and the click.
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  return clicks;
}

/**
 * The cards that propose no name even after an Extract of their own (a card
 * stuck on bytes that do not open): their names.
 */
export async function unmendedCards(app, { until, clickButton }) {
  const unnamed = await app.execute(() =>
    [...document.querySelectorAll('.card')]
      .filter((c) => !c.querySelector('.fname-input')?.value)
      .map((c) => c.querySelector('.orig-name')?.textContent?.trim()),
  );
  const stuck = [];
  for (const name of unnamed) {
    const since = await toastCount(app);
    await clickButton('🔍 Extract', { card: name });
    await until(
      ([n, from]) => (window.__toasts ?? []).slice(from).some((t) => t.includes(`Extracted from ${n}`) || t.includes('Extraction failed')),
      [name, since],
      120000,
      `the end of ${name}'s Extract`,
    );
    const named = await app.execute(
      (n) => !![...document.querySelectorAll('.card')].find((c) => c.querySelector('.orig-name')?.textContent?.trim() === n)?.querySelector('.fname-input')?.value,
      name,
    );
    if (!named) stuck.push(name);
  }
  return stuck;
}

/**
 * Notes in the page, on its own clock (Date.now, the same as the test's),
 * when the card `card` first proposes `proposal` with no extraction running;
 * `shownAt` gives that time once it came.
 */
export async function timeProposal(app, card, proposal) {
  const key = await app.execute(
    ([n, p]) => {
      const k = String(Math.random()).slice(2);
      (window.__proposalTimes ??= {})[k] = 0;
      const timer = setInterval(() => {
        const el = [...document.querySelectorAll('.card')].find((c) => c.querySelector('.orig-name')?.textContent?.trim() === n);
        if (el && !el.querySelector('.card-overlay') && el.querySelector('.fname-input')?.value === p) {
          window.__proposalTimes[k] = Date.now();
          clearInterval(timer);
        }
      }, 10);
      return k;
    },
    [card, proposal],
  );
  return {
    /** Waits for the page's note: a poll of the card may see the name before the page's timer has run. */
    async shownAt(ms = 60000) {
      const limit = Date.now() + ms;
      for (;;) {
        const at = await app.execute((k) => window.__proposalTimes[k], key);
        if (at > 0) return at;
        if (Date.now() > limit) throw new Error(`${card} did not come to propose ${proposal}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    },
  };
}
