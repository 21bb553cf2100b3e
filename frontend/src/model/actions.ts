/**
 * The actions that manage the application state: records, toasts, the field
 * list and the file source. Every change of the record list maps the list
 * current at that moment, so a change after a wait keeps what happened
 * meanwhile and never brings back a removed record.
 */
import { batch } from '@preact/signals';
import { invokeCommand } from '../bridge/bridge';
import { toByteArray } from '../bridge/fileBytes';
import { openPdfDocument, type PDFDocumentProxy } from '../pdf/pdfjs';
import { renderPagePreview } from '../pdf/preview';
import {
  fileRecords,
  nextRecordId,
  remoteHost,
  remoteMode,
  renamedCount,
  renameFields,
  showStartup,
  toastMessage,
  toastType,
  TOAST_DURATION_MS,
  type FileRecord,
  type RecordChanges,
} from './state';

export { renderPagePreview } from '../pdf/preview';

/** The text after the last "/" or "\" (the whole text when it has neither). */
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/** Replaces the record with `id` by a new record with `changes` written over it. */
export function updateRecord(id: number, changes: RecordChanges): void {
  const records = fileRecords.value;
  const at = records.findIndex((r) => r.id === id);
  if (at < 0) return;
  const next = records.slice();
  next[at] = { ...records[at], ...changes, id };
  fileRecords.value = next;
}

export function removeRecord(id: number): void {
  const records = fileRecords.value;
  if (!records.some((r) => r.id === id)) return;
  fileRecords.value = records.filter((r) => r.id !== id);
}

/** The record with `id` as it is now, or undefined. */
export function findRecord(id: number): FileRecord | undefined {
  return fileRecords.value.find((r) => r.id === id);
}

/** Shows a toast; each call's own timer hides whatever toast shows when it ends. */
export function showToast(text: string, type = 'info'): void {
  batch(() => {
    toastMessage.value = text;
    toastType.value = type;
  });
  setTimeout(() => {
    toastMessage.value = null;
  }, TOAST_DURATION_MS);
}

/**
 * Appends a record for the file, opens its document and renders its preview;
 * yields the id once both are done or either has failed.
 */
export async function loadFile(name: string, filePath: string, bytes: Uint8Array, isRemote = false): Promise<number> {
  const id = nextRecordId();
  const record: FileRecord = {
    id,
    name,
    filePath,
    buffer: bytes,
    fields: {},
    processed: false,
    selected: false,
    isRemote,
    rawText: '',
    pdfDoc: null,
    previewCanvas: null,
  };
  fileRecords.value = [...fileRecords.value, record];
  let doc: PDFDocumentProxy;
  try {
    doc = await openPdfDocument(bytes);
  } catch (error) {
    console.error('PDF load error:', error);
    return id;
  }
  updateRecord(id, { pdfDoc: doc });
  const preview = await renderPagePreview(doc);
  updateRecord(id, { previewCanvas: preview });
  return id;
}

/** Stores `doc` as the record's document and releases the one it held before. */
export function setRecordDocument(id: number, doc: PDFDocumentProxy | null): void {
  const old = findRecord(id)?.pdfDoc ?? null;
  updateRecord(id, { pdfDoc: doc });
  if (old !== null && old !== doc) {
    old.loadingTask.destroy().catch((error: unknown) => console.error('PDF release error:', error));
  }
}

/**
 * Gives a listed record new bytes (a file read again), opens them as its
 * document and renders its preview. Bytes that do not open leave the record
 * without document and picture, as `loadFile` does.
 */
export async function replaceFile(id: number, bytes: Uint8Array): Promise<void> {
  if (!findRecord(id)) return;
  updateRecord(id, { buffer: bytes, previewCanvas: null });
  setRecordDocument(id, null);
  let doc: PDFDocumentProxy;
  try {
    doc = await openPdfDocument(bytes);
  } catch (error) {
    console.error('PDF load error:', error);
    return;
  }
  if (!findRecord(id)) {
    // Cleared while it opened: nobody holds the document.
    await doc.loadingTask.destroy().catch(() => {});
    return;
  }
  setRecordDocument(id, doc);
  const preview = await renderPagePreview(doc);
  updateRecord(id, { previewCanvas: preview });
}

/**
 * The record's open document, opened from a copy of its bytes and stored
 * when not yet open; null when it has neither. A failure to open reaches the
 * caller.
 */
export async function ensureDocument(record: FileRecord): Promise<PDFDocumentProxy | null> {
  if (record.pdfDoc) return record.pdfDoc;
  if (!record.buffer) return null;
  const doc = await openPdfDocument(record.buffer);
  updateRecord(record.id, { pdfDoc: doc });
  return doc;
}

/** Empties the list and the Renamed counter; nothing when the list is empty. */
export function clearAll(): void {
  if (fileRecords.value.length === 0) return;
  batch(() => {
    fileRecords.value = [];
    renamedCount.value = 0;
  });
  showToast('🗑 Cleared all files', 'info');
}

/** Picks local PDF files and loads them one after another; unreadable ones are skipped. */
export async function browseFiles(): Promise<void> {
  const paths = await invokeCommand('pick_files');
  if (!Array.isArray(paths) || paths.length === 0) return;
  for (const path of paths) {
    const bytes = await invokeCommand('read_file', { path });
    if (bytes === null) continue;
    await loadFile(baseName(path), path, toByteArray(bytes), false);
  }
}

// ---- the small handlers the views get ----------------------------------------------

export function onSelect(id: number): void {
  const record = findRecord(id);
  if (record) updateRecord(id, { selected: !record.selected });
}

/** The card's name input, as typed: not trimmed, not checked. */
export function onFilenameChange(id: number, text: string): void {
  updateRecord(id, { suggestedName: text });
}

export function onAddField(name: string): void {
  renameFields.value = [...renameFields.value, name];
}

export function onRemoveField(position: number): void {
  const fields = renameFields.value;
  if (position < 0 || position >= fields.length) return;
  renameFields.value = fields.filter((_, i) => i !== position);
}

/** Opens the start-up overlay again, built anew. */
export function onSwitchSource(): void {
  showStartup.value = true;
}

export function onRemoteConnect(host: string): void {
  batch(() => {
    remoteMode.value = true;
    remoteHost.value = host;
    showStartup.value = false;
  });
}

/** "Continue with Local →": ends the SSH connection first when the source is remote. */
export async function onLocal(): Promise<void> {
  if (remoteMode.value) {
    await invokeCommand('ssh_disconnect');
    remoteHost.value = '';
  }
  batch(() => {
    remoteMode.value = false;
    showStartup.value = false;
  });
}
