/** Renaming processed files, locally or on the remote machine. */
import { invokeCommand } from '../bridge/bridge';
import { buildFileName } from './fileName';
import type { FlowContext } from './flowContext';

interface RenameAnswer {
  ok?: unknown;
  error?: unknown;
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
