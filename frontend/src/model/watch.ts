/**
 * The local folder watch: starting and stopping it, and the handling of each
 * announced file (wait until its writer is done, load it, extract it).
 */
import { invokeCommand } from '../bridge/bridge';
import { settleFile, type SettleOptions, type Settled } from './bytesOnDisk';
import { extractOne } from './extraction';
import { baseName, type FlowContext, type FlowRecord } from './flowContext';
import { whileReading } from './reading';

interface WatchStartAnswer {
  ok?: unknown;
  error?: unknown;
}

/** Starts the watch on a picked folder, or stops the running one. */
export async function toggleWatch<Doc>(ctx: FlowContext<Doc>): Promise<void> {
  if (ctx.watchState().watching) {
    console.log('[watch] stopping watch');
    await invokeCommand('watch_stop');
    ctx.setWatchState(false, null);
    ctx.showToast('Stopped watching', 'info');
    return;
  }
  console.log('[watch] starting watch: picking folder');
  const folder: unknown = await invokeCommand('pick_folder');
  console.log('[watch] pick_folder result:', folder);
  if (typeof folder !== 'string' || folder === '') {
    console.log('[watch] pick_folder returned empty/cancelled');
    return;
  }
  const answer = (await invokeCommand('watch_start', { folder })) as WatchStartAnswer | null;
  console.log('[watch] watch_start result:', answer);
  if (typeof answer !== 'object' || answer === null || answer.ok === false) {
    const error = typeof answer?.error === 'string' && answer.error !== '' ? answer.error : 'Could not start folder watch';
    ctx.showToast(`❌ Watch failed: ${error}`, 'error');
    return;
  }
  ctx.setWatchState(true, folder);
  ctx.showToast(`👁 Watching for new PDFs: ${baseName(folder)}`, 'success');
}

/**
 * The file's bytes once its writer is done, as the native side's settle rule
 * takes them for an announced file, with the read that gave them; none when
 * no look found a byte after 12 attempts, or when the file kept changing.
 * With `sameAs`, content equal to that read's comes as `same`, without bytes.
 */
export function waitForReadableFile(path: string, options: Omit<SettleOptions, 'watch'> = {}): Promise<Settled> {
  return settleFile(path, false, { ...options, watch: true });
}

/** Whether the record is a local one whose document could not be opened. */
function unopened<Doc>(ctx: FlowContext<Doc>, record: FlowRecord | undefined): record is FlowRecord {
  return record !== undefined && !record.isRemote && !ctx.hasDocument(record);
}

/**
 * Loads and extracts one announced file, unless it is a remote record's path
 * or already being handled. A file is announced while it may still be written
 * (a scanner writing over the network), and again when it is written anew (a
 * scanner writing `scan.pdf` once more): a listed local record is read again,
 * and when its document could not be opened, or the file no longer holds the
 * bytes that were read, the record gets the new bytes and is extracted. An
 * announcement that comes while the path is handled is kept for the end of
 * that handling, since it may be the last one.
 */
export async function handleWatchedFile<Doc>(ctx: FlowContext<Doc>, path: string): Promise<void> {
  console.log('[watch] event received for path:', path);
  if (typeof path !== 'string' || path === '' || !path.toLowerCase().endsWith('.pdf')) {
    console.log('[watch] ignored non-pdf or empty path:', path);
    return;
  }
  const listed = ctx.records().find((r) => r.filePath === path);
  if (listed?.isRemote) {
    console.log('[watch] file already tracked:', path);
    return;
  }
  if (ctx.pendingPaths.has(path)) {
    console.log('[watch] file pending already:', path);
    ctx.announcedAgain.add(path);
    return;
  }
  ctx.pendingPaths.add(path);
  try {
    await readLoadAndExtract(ctx, path, listed);
  } finally {
    ctx.pendingPaths.delete(path);
  }
  // Also when nothing of the path is listed now: the first handling may have
  // given up on a file still being written, which the kept one announces whole.
  const again = ctx.announcedAgain.delete(path);
  const now = ctx.records().find((r) => r.filePath === path);
  if (again && !now?.isRemote) await handleWatchedFile(ctx, path);
}

/**
 * Waits until the file reads, then gives its bytes to a new record, or to the
 * listed one when they are not the content it holds, and extracts it. Its
 * opening, drawing and extraction wait for the file's turn in the gate; a
 * large answer's bytes cross only once the turn has come.
 */
async function readLoadAndExtract<Doc>(ctx: FlowContext<Doc>, path: string, listed: FlowRecord | undefined): Promise<void> {
  if (unopened(ctx, listed)) console.log('[watch] reading again, its document did not open:', path);
  else if (listed) console.log('[watch] reading again, it may have been written anew:', path);
  console.log('[watch] waiting for readable pdf:', path);
  let basis = listed;
  for (;;) {
    const pass = ctx.gate.pass(path);
    try {
      // Bytes that did not open are taken again even when the file holds them still.
      const sameAs = basis && ctx.hasDocument(basis) ? basis.readToken : undefined;
      const settled = await whileReading(
        path,
        waitForReadableFile(path, { ...(sameAs === undefined ? {} : { sameAs }), admit: (size) => pass.enter(size) }),
      );
      // The record took other bytes while this read ran (a Rename that found the file changed): whether
      // these are new is asked of the native side against the read that gave them, not found by comparing here.
      const current = basis && ctx.records().find((r) => r.id === basis!.id);
      if (settled.read !== null && basis && current && current.buffer !== basis.buffer && current.readToken !== undefined) {
        console.log('[watch] its record was given other bytes meanwhile, reading again against them:', path);
        basis = current;
        continue;
      }
      await takeSettled(ctx, path, basis, settled, pass.enter.bind(pass));
      return;
    } finally {
      pass.leave();
    }
  }
}

async function takeSettled<Doc>(
  ctx: FlowContext<Doc>,
  path: string,
  listed: FlowRecord | undefined,
  settled: Settled,
  enter: (size: number) => Promise<void>,
): Promise<void> {
  const name = baseName(path);
  if (settled.same) {
    // Also when the record was cleared meanwhile: the same content brings nothing new.
    console.log('[watch] file already tracked:', path);
    return;
  }
  if (settled.read === null) {
    if (settled.failure === 'too large') {
      console.warn('[watch] file too large to open:', path, settled.text);
      const listedNow = listed && ctx.records().find((r) => r.id === listed.id);
      ctx.listTooLarge(name, path, false, settled.text, listedNow?.id);
      return;
    }
    if (settled.failure === 'still being written') {
      // The writer goes on: its next writes announce the file again.
      console.warn('[watch] file still being written, not loaded:', path);
      ctx.showToast(`⚠ Not loaded: ${name} is still being written`, 'warn');
      return;
    }
    console.warn('[watch] could not read file after retries:', path);
    ctx.showToast(`⚠ Could not read watched file: ${name}`, 'warn');
    return;
  }
  const { bytes, token } = settled.read;
  // The bytes are in the page: a small answer takes its turn now.
  await enter(bytes.length);
  const current = listed && ctx.records().find((r) => r.id === listed.id);
  let id: number;
  // A record cleared meanwhile is not brought back: new bytes then load as a new file.
  if (current) {
    // What the old content gave must not name the new one, even if its extraction fails.
    if (ctx.hasDocument(current)) {
      ctx.updateRecord(current.id, { fields: {}, rawText: '', processed: false, suggestedName: undefined });
    }
    id = current.id;
    await ctx.replaceFile(id, bytes, token);
  } else {
    id = await ctx.loadFile(name, path, bytes, false, token);
  }
  ctx.showToast(`📥 New: ${name} — extracting…`, 'info');
  await extractOne(ctx, id, false, true);
}
