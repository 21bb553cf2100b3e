/** Renaming processed files, locally or on the remote machine. */
import { invokeCommandOrRefusal } from '../bridge/bridge';
import { holdsBytes, settleFile, type FileRead, type Settled } from './bytesOnDisk';
import { extractOne } from './extraction';
import { buildFileName } from './fileName';
import type { FlowContext, FlowRecord } from './flowContext';

/** The native side's refusal of a file whose writer may only have paused. */
export const MAY_STILL_BE_WRITTEN = 'The file may still be being written';
/** The native side's refusal of a file that no longer holds the card's read. */
export const CHANGED_SINCE_READ = 'The file changed on disk since it was read';

/**
 * Whether reading the file again can mend the refusal: a file changed or
 * still written can; a name taken or a folder not writable cannot. A call
 * refused without a text is read again, as nothing says otherwise.
 */
function readCanMend(refusal: string | null): boolean {
  return refusal === null || refusal === MAY_STILL_BE_WRITTEN || refusal === CHANGED_SINCE_READ;
}

/**
 * The rename's outcome: done, or the native side's refusal text (null: none
 * came), which decides what follows, and the answer's own `error`, which
 * alone is shown (a refusal carries none).
 */
type RenameOutcome = { ok: true } | { ok: false; refusal: string | null; error: string | null };

/** The rename, checked by the native side against the read `readToken` names. */
async function sendRename(record: FlowRecord, name: string, readToken: string | undefined): Promise<RenameOutcome> {
  const token = readToken === undefined ? {} : { readToken };
  const sent = record.isRemote
    ? await invokeCommandOrRefusal('ssh_rename_file', { oldPath: record.filePath, newFilename: name, ...token })
    : await invokeCommandOrRefusal('rename_file', { sourcePath: record.filePath, newFilename: name, ...token });
  if (!('answer' in sent)) return { ok: false, refusal: sent.refusal, error: null };
  const answer: unknown = sent.answer;
  if (typeof answer === 'object' && answer !== null && (answer as { ok?: unknown }).ok === true) return { ok: true };
  const error = typeof answer === 'object' && answer !== null ? (answer as { error?: unknown }).error : undefined;
  const text = typeof error === 'string' && error !== '' ? error : null;
  return { ok: false, refusal: text, error: text };
}

/**
 * Nothing was renamed: the file no longer holds the content whose values
 * name it (a file written anew is announced by the watch only a second
 * later, and never when its folder is not watched or it is remote), or the
 * record was given other bytes meanwhile. With `onDisk` (the file's settled
 * new content) the record takes it, as for a file the watch announces again,
 * and it is extracted.
 */
async function takeChangedFile<Doc>(ctx: FlowContext<Doc>, record: FlowRecord, onDisk: FileRead | null): Promise<void> {
  console.log('[renameOne] file changed on disk, not renamed:', record.filePath);
  // A record given other bytes meanwhile has its own read to extract them.
  const takeNew = onDisk !== null && holdsBytes(ctx.records(), record.id, record.buffer);
  ctx.showToast(`⚠ Not renamed: ${record.name} changed on disk${takeNew ? ' — extracting…' : ''}`, 'warn');
  ctx.updateRecord(record.id, { renaming: false });
  if (!takeNew) return;
  ctx.updateRecord(record.id, { fields: {}, rawText: '', processed: false, suggestedName: undefined });
  await ctx.replaceFile(record.id, onDisk.bytes, onDisk.token);
  await extractOne(ctx, record.id, false, true);
}

/** Rename stops with the record kept: its rename enabled again, and why in a toast. */
function stopRename<Doc>(ctx: FlowContext<Doc>, record: FlowRecord, text: string, type: 'warn' | 'error'): void {
  ctx.updateRecord(record.id, { renaming: false });
  ctx.showToast(text, type);
}


/**
 * Renames one processed record to its proposed name (as typed, or built from
 * its values when empty); on success the record leaves the list. The native
 * side renames only a file that still holds the content of the read that
 * gave the record its bytes, and that content settled. A refusal no read can
 * mend shows at once. On another refusal the file is read once more,
 * settled, against that read: new content is the
 * record's and is extracted, a file that cannot be read or keeps changing is
 * not renamed, and the same content is renamed again under the new read (a
 * writer that only paused has ended, or the native side had forgotten the
 * old read); a second refusal is the end.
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
  const left = () => {
    if (ctx.records().some((r) => r.id === id)) return false;
    console.log('[renameOne] record left the list meanwhile, not renamed:', record.filePath);
    return true;
  };
  const renamed = () => {
    ctx.countRename();
    ctx.removeRecord(id);
    ctx.showToast(record.isRemote ? `✅ Remote renamed → ${name}` : `✅ Renamed → ${name}`, 'success');
  };
  const first = await sendRename(record, name, record.readToken);
  if (first.ok) {
    renamed();
    return;
  }
  if (left()) return;
  if (!readCanMend(first.refusal)) {
    stopRename(ctx, record, `❌ Rename failed: ${first.error ?? 'unknown error'}`, 'error');
    return;
  }
  if (first.refusal === MAY_STILL_BE_WRITTEN) {
    // The same content as the card's, but the writer may only have paused: renaming now could split the file.
    console.log('[renameOne] file may still be written, waiting for it:', record.filePath);
    ctx.showToast(`⏳ ${record.name} is still being written — renaming once it is done`, 'info');
  }
  const sameAs = record.readToken;
  // New content is opened and extracted in its turn, as a watched file's.
  const pass = ctx.gate.pass(record.filePath);
  let settled: Settled;
  try {
    settled = await settleFile(record.filePath, record.isRemote, {
      ...(sameAs === undefined ? {} : { sameAs }),
      admit: (size) => pass.enter(size),
    });
    if (left()) return;
    if (settled.read !== null) {
      await pass.enter(settled.read.bytes.length);
      await takeChangedFile(ctx, record, settled.read);
      return;
    }
  } finally {
    pass.leave();
  }
  if (!settled.same) {
    if (settled.failure === 'still being written') stopRename(ctx, record, `⚠ Not renamed: ${record.name} is still being written`, 'warn');
    else stopRename(ctx, record, `❌ Rename failed: ${record.name} could not be read`, 'error');
    return;
  }
  if (!holdsBytes(ctx.records(), id, record.buffer)) {
    await takeChangedFile(ctx, record, null);
    return;
  }
  // The newer read vouches for the same content from now on.
  ctx.updateRecord(id, { readToken: settled.token });
  const again = await sendRename(record, name, settled.token);
  if (again.ok) {
    renamed();
    return;
  }
  stopRename(ctx, record, `❌ Rename failed: ${again.error ?? 'unknown error'}`, 'error');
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
