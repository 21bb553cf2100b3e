/** Renaming processed files, locally or on the remote machine. */
import { invokeCommand } from '../bridge/bridge';
import { holdsBytes, looksComplete, readFileOnce, readSettled, sameBytes } from './bytesOnDisk';
import { extractOne } from './extraction';
import { buildFileName } from './fileName';
import type { FlowContext, FlowRecord } from './flowContext';

interface RenameAnswer {
  ok?: unknown;
  error?: unknown;
}

function sendRename(record: FlowRecord, name: string): Promise<RenameAnswer | null> {
  if (record.isRemote) {
    return invokeCommand('ssh_rename_file', { oldPath: record.filePath, newFilename: name }) as Promise<RenameAnswer | null>;
  }
  return invokeCommand('rename_file', { sourcePath: record.filePath, newFilename: name }) as Promise<RenameAnswer | null>;
}

/** Whether `onDisk` (null: unreadable) shows the file written anew since the record's bytes were read. */
const writtenAnew = (record: FlowRecord, onDisk: Uint8Array | null): onDisk is Uint8Array =>
  onDisk !== null && !sameBytes(onDisk, record.buffer);

/**
 * Nothing was renamed: the file no longer holds the bytes whose values name
 * it (a file written anew is announced by the watch only a second later, and
 * never when its folder is not watched or it is remote), or the record was
 * given other bytes meanwhile. The record takes what the file holds, once
 * its writing has ended, as for a file the watch announces again, and it is
 * extracted.
 */
async function takeChangedFile<Doc>(ctx: FlowContext<Doc>, record: FlowRecord, onDisk: Uint8Array | null): Promise<void> {
  console.log('[renameOne] file changed on disk, not renamed:', record.filePath);
  ctx.updateRecord(record.id, { renaming: false });
  const current = ctx.records().find((r) => r.id === record.id);
  const takeNew = current !== undefined && onDisk !== null && !sameBytes(onDisk, current.buffer);
  ctx.showToast(`⚠ Not renamed: ${record.name} changed on disk${takeNew ? ' — extracting…' : ''}`, 'warn');
  if (!takeNew) return;
  // A file still being written (it does not end like a whole PDF yet) is taken once it has settled.
  const settled = looksComplete(onDisk) ? onDisk : ((await readSettled(record.filePath, record.isRemote, onDisk)) ?? onDisk);
  // Another read may have given the record newer bytes while this one waited.
  if (!holdsBytes(ctx.records(), current.id, current.buffer) || sameBytes(settled, current.buffer)) return;
  ctx.updateRecord(record.id, { fields: {}, rawText: '', processed: false, suggestedName: undefined });
  await ctx.replaceFile(record.id, settled);
  await extractOne(ctx, record.id, false, true);
}

/**
 * Renames one processed record to its proposed name (as typed, or built from
 * its values when empty); on success the record leaves the list. The file is
 * read first and must still hold the record's bytes; the native side then
 * refuses a file that is no longer the one it read, so that a file replaced
 * between the check and the rename is not named after the old content. A
 * file that cannot be read is left to the rename, which says what is wrong.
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
  const onDisk = await readFileOnce(record.filePath, record.isRemote);
  if (!ctx.records().some((r) => r.id === id)) {
    console.log('[renameOne] record left the list meanwhile, not renamed:', record.filePath);
    return;
  }
  if (writtenAnew(record, onDisk) || !holdsBytes(ctx.records(), id, record.buffer)) {
    await takeChangedFile(ctx, record, onDisk);
    return;
  }
  const answer = await sendRename(record, name);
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
  ctx.updateRecord(id, { renaming: false });
  const error = typeof answer?.error === 'string' && answer.error !== '' ? answer.error : 'unknown error';
  ctx.showToast(`❌ Rename failed: ${error}`, 'error');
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
