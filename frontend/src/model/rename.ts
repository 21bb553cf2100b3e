/** Renaming processed files, locally or on the remote machine. */
import { invokeCommand } from '../bridge/bridge';
import { holdsBytes, readFileOnce, sameBytes, settledAlready, settleFile, type FileRead } from './bytesOnDisk';
import { extractOne } from './extraction';
import { buildFileName } from './fileName';
import type { FlowContext, FlowRecord } from './flowContext';

interface RenameAnswer {
  ok?: unknown;
  error?: unknown;
}

/** The rename, checked by the native side against the read `token` names. */
function sendRename(record: FlowRecord, name: string, readToken: string): Promise<RenameAnswer | null> {
  if (record.isRemote) {
    return invokeCommand('ssh_rename_file', { oldPath: record.filePath, newFilename: name, readToken }) as Promise<RenameAnswer | null>;
  }
  return invokeCommand('rename_file', { sourcePath: record.filePath, newFilename: name, readToken }) as Promise<RenameAnswer | null>;
}

/** Whether `onDisk` (null: unreadable) shows the file written anew since the record's bytes were read. */
const writtenAnew = (record: FlowRecord, onDisk: FileRead | null): boolean =>
  onDisk !== null && !sameBytes(onDisk.bytes, record.buffer);

/**
 * Nothing was renamed: the file no longer holds the bytes whose values name
 * it (a file written anew is announced by the watch only a second later, and
 * never when its folder is not watched or it is remote), or the record was
 * given other bytes meanwhile. The record takes what the file holds, once
 * its writing has ended, as for a file the watch announces again, and it is
 * extracted.
 */
async function takeChangedFile<Doc>(ctx: FlowContext<Doc>, record: FlowRecord, onDisk: FileRead | null): Promise<void> {
  console.log('[renameOne] file changed on disk, not renamed:', record.filePath);
  const current = ctx.records().find((r) => r.id === record.id);
  const takeNew = current !== undefined && onDisk !== null && !sameBytes(onDisk.bytes, current.buffer);
  ctx.showToast(`⚠ Not renamed: ${record.name} changed on disk${takeNew ? ' — extracting…' : ''}`, 'warn');
  if (!takeNew) {
    ctx.updateRecord(record.id, { renaming: false });
    return;
  }
  // Taken once the writing has ended; a file that never settles leaves the record as it was.
  // The card stays busy meanwhile: each further click would start a wait of its own, reading the file again and again.
  let settled: Awaited<ReturnType<typeof settleFile>>;
  try {
    settled = await settleFile(record.filePath, record.isRemote, { first: onDisk });
  } finally {
    ctx.updateRecord(record.id, { renaming: false });
  }
  if (settled.read === null) {
    console.warn(`[renameOne] new content not taken, ${settled.failure}:`, record.filePath);
    return;
  }
  // Another read may have given the record newer bytes while this one waited.
  if (!holdsBytes(ctx.records(), current.id, current.buffer) || sameBytes(settled.read.bytes, current.buffer)) return;
  ctx.updateRecord(record.id, { fields: {}, rawText: '', processed: false, suggestedName: undefined });
  await ctx.replaceFile(record.id, settled.read.bytes);
  await extractOne(ctx, record.id, false, true);
}

/** Rename stops with the record kept: its rename enabled again, and why in a toast. */
function stopRename<Doc>(ctx: FlowContext<Doc>, record: FlowRecord, text: string, type: 'warn' | 'error'): void {
  ctx.updateRecord(record.id, { renaming: false });
  ctx.showToast(text, type);
}

/**
 * Renames one processed record to its proposed name (as typed, or built from
 * its values when empty); on success the record leaves the list. The file is
 * read first and must still hold the record's bytes, and they must be
 * settled: bytes that look whole, or bytes the settle rule took; otherwise
 * Rename waits for the writer to end, and a file that keeps changing is not
 * renamed. The native side then refuses a file that is no longer the one
 * this very read saw, so that a file replaced between the check and the
 * rename is not named after the old content. A file that cannot be read is
 * not renamed.
 */
export async function renameOne<Doc>(ctx: FlowContext<Doc>, id: number): Promise<void> {
  const record = ctx.records().find((r) => r.id === id);
  if (!record || !record.processed) return;
  const name = record.suggestedName ? record.suggestedName : buildFileName(record.fields, ctx.renameFields());
  if (name === 'unnamed.pdf') {
    ctx.showToast('⚠ No valid filename generated', 'warn');
    return;
  }
  ctx.updateRecord(id, { renaming: true });
  if (!record.isRemote && !record.filePath) {
    ctx.updateRecord(id, { renaming: false });
    ctx.showToast('⚠ No file path — cannot rename', 'warn');
    return;
  }
  let checked = await readFileOnce(record.filePath, record.isRemote);
  const left = () => {
    if (ctx.records().some((r) => r.id === id)) return false;
    console.log('[renameOne] record left the list meanwhile, not renamed:', record.filePath);
    return true;
  };
  if (left()) return;
  if (writtenAnew(record, checked) || !holdsBytes(ctx.records(), id, record.buffer)) {
    await takeChangedFile(ctx, record, checked);
    return;
  }
  if (checked === null) {
    stopRename(ctx, record, `❌ Rename failed: ${record.name} could not be read`, 'error');
    return;
  }
  if (!settledAlready(checked.bytes, record.buffer)) {
    // The same bytes as the card's, but the writer may only have paused: renaming now could split the file.
    console.log('[renameOne] file may still be written, waiting for it:', record.filePath);
    ctx.showToast(`⏳ ${record.name} is still being written — renaming once it is done`, 'info');
    const settled = await settleFile(record.filePath, record.isRemote, { first: checked });
    if (left()) return;
    if (settled.read === null) {
      if (settled.failure === 'unreadable') stopRename(ctx, record, `❌ Rename failed: ${record.name} could not be read`, 'error');
      else stopRename(ctx, record, `⚠ Not renamed: ${record.name} is still being written`, 'warn');
      return;
    }
    if (writtenAnew(record, settled.read) || !holdsBytes(ctx.records(), id, record.buffer)) {
      await takeChangedFile(ctx, record, settled.read);
      return;
    }
    checked = settled.read;
  }
  const answer = await sendRename(record, name, checked.token);
  if (typeof answer === 'object' && answer !== null && answer.ok === true) {
    ctx.countRename();
    ctx.removeRecord(id);
    ctx.showToast(record.isRemote ? `✅ Remote renamed → ${name}` : `✅ Renamed → ${name}`, 'success');
    return;
  }
  // A refusal may be the native side's for a file replaced since the check.
  const again = await readFileOnce(record.filePath, record.isRemote);
  if (writtenAnew(record, again) && ctx.records().some((r) => r.id === id)) {
    await takeChangedFile(ctx, record, again);
    return;
  }
  const error = typeof answer?.error === 'string' && answer.error !== '' ? answer.error : 'unknown error';
  stopRename(ctx, record, `❌ Rename failed: ${error}`, 'error');
}

/** Renames every processed record that has a path and no rename running, one after another. */
export async function renameAll<Doc>(ctx: FlowContext<Doc>): Promise<void> {
  const batch = ctx
    .records()
    .filter((r) => r.processed && r.filePath !== '' && r.renaming !== true)
    .map((r) => r.id);
  if (batch.length === 0) {
    ctx.showToast('No files ready to rename', 'warn');
    return;
  }
  for (const id of batch) await renameOne(ctx, id);
}
