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
