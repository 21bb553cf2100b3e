/** Renaming processed files, locally or on the remote machine. */
import { invokeCommand } from '../bridge/bridge';
import { isFileBytes, toByteArray } from '../bridge/fileBytes';
import { extractOne } from './extraction';
import { buildFileName } from './fileName';
import type { FlowContext, FlowRecord } from './flowContext';
import { sameBytes } from './watch';

interface RenameAnswer {
  ok?: unknown;
  error?: unknown;
}

/**
 * Whether the local file still holds the bytes whose values name it: a file
 * written anew is announced by the watch only a second later (or never, when
 * its folder is not watched). When it does not, or the record was given other
 * bytes meanwhile, nothing is renamed: the record takes what the file holds
 * now, as for a file the watch announces again, and it is extracted. A file
 * that cannot be read is left to the rename, which says what is wrong.
 */
async function stillHoldsItsBytes<Doc>(ctx: FlowContext<Doc>, record: FlowRecord): Promise<boolean> {
  const answer: unknown = await invokeCommand('read_file', { path: record.filePath });
  const onDisk = isFileBytes(answer) ? toByteArray(answer) : null;
  const current = ctx.records().find((r) => r.id === record.id);
  const writtenAnew = onDisk !== null && !sameBytes(onDisk, record.buffer);
  const readAnew = current !== undefined && current.buffer !== record.buffer;
  if (!writtenAnew && !readAnew) return true;
  console.log('[renameOne] file changed on disk, not renamed:', record.filePath);
  ctx.updateRecord(record.id, { renaming: false });
  const takeNew = current !== undefined && onDisk !== null && !sameBytes(onDisk, current.buffer);
  ctx.showToast(`⚠ Not renamed: ${record.name} changed on disk${takeNew ? ' — extracting…' : ''}`, 'warn');
  if (takeNew) {
    ctx.updateRecord(record.id, { fields: {}, rawText: '', processed: false, suggestedName: undefined });
    await ctx.replaceFile(record.id, onDisk);
    await extractOne(ctx, record.id, false);
  }
  return false;
}

/**
 * Renames one processed record to its proposed name (as typed, or built from
 * its values when empty); on success the record leaves the list.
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
  let answer: RenameAnswer | null;
  if (record.isRemote) {
    answer = (await invokeCommand('ssh_rename_file', { oldPath: record.filePath, newFilename: name })) as RenameAnswer | null;
  } else if (record.filePath) {
    if (!(await stillHoldsItsBytes(ctx, record))) return;
    answer = (await invokeCommand('rename_file', { sourcePath: record.filePath, newFilename: name })) as RenameAnswer | null;
  } else {
    ctx.updateRecord(id, { renaming: false });
    ctx.showToast('⚠ No file path — cannot rename', 'warn');
    return;
  }
  if (typeof answer === 'object' && answer !== null && answer.ok === true) {
    ctx.countRename();
    ctx.removeRecord(id);
    ctx.showToast(record.isRemote ? `✅ Remote renamed → ${name}` : `✅ Renamed → ${name}`, 'success');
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
