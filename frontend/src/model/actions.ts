/**
 * The actions that manage the application state: records, toasts, the field
 * list and the file source. Every change of the record list maps the list
 * current at that moment, so a change after a wait keeps what happened
 * meanwhile and never brings back a removed record.
 */
import { batch } from '@preact/signals';
import { invokeCommand, tellCardsCleared, tellLossMessageClosed } from '../bridge/bridge';
import { isFileBytes, toByteArray } from '../bridge/fileBytes';
import { releaseCanvas } from '../pdf/canvas';
import { closePdfDocument, documentEnded, endDocument, openPdfDocument, type PDFDocumentProxy } from '../pdf/pdfjs';
import { FULL_PAGE_SCALE, renderPagePreview } from '../pdf/preview';
import { drawingPassedLimits, noteDrawingPastLimits } from '../pdf/documentsPastLimits';
import { holdsBytes, newReadToken } from './bytesOnDisk';
import { documentLife } from './documentLife';
import { PAGE_LOSS_KEYS, readNativeWatch, readPageLoss, type PageLoss } from './pageLoss';
import { leaveRemoteBrowsers } from './remoteBrowser';
import { remoteWatchesEndedWithPage } from './remoteWatchNotes';
import { readOrTooLarge, TooLarge } from './tooLarge';
import {
  fileRecords,
  nextRecordId,
  pageLoss,
  remoteConnection,
  remoteHost,
  remoteMode,
  renamedCount,
  renameFields,
  showStartup,
  toastMessage,
  toastType,
  TOAST_DURATION_MS,
  watchFolder,
  watching,
  type FileRecord,
  type RecordChanges,
} from './state';

export { renderPagePreview } from '../pdf/preview';

/** The text after the last "/" or "\" (the whole text when it has neither). */
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/** Documents of records: destroyed once their record has left the list and nobody uses them. */
const documents = documentLife<PDFDocumentProxy>((doc) => closePdfDocument(doc));

/**
 * Opens under way in `loadFile`, by record id: an extraction meanwhile waits
 * for the same document. `waiting` counts those extractions; the document is
 * held for each of them the moment it opens, so that a Clear before their
 * turn does not end it under them.
 */
interface Opening {
  document: Promise<PDFDocumentProxy>;
  waiting: number;
}
const opening = new Map<number, Opening>();

/**
 * Replaces the record with `id` by a new record with `changes` written over it.
 * A document given to a record that is gone, and one that a new document
 * replaces, is destroyed (once nothing uses it).
 */
export function updateRecord(id: number, changes: RecordChanges): void {
  const records = fileRecords.value;
  const at = records.findIndex((r) => r.id === id);
  const replaced = at < 0 ? null : records[at].pdfDoc;
  if ('pdfDoc' in changes && changes.pdfDoc !== replaced) {
    if (replaced) documents.retire(replaced);
    if (at < 0 && changes.pdfDoc) documents.retire(changes.pdfDoc);
  }
  // A picture replaced, or drawn for a record that is gone, is shown nowhere.
  if ('previewCanvas' in changes) {
    const shown = at < 0 ? null : records[at].previewCanvas;
    if (changes.previewCanvas !== shown) {
      releaseCanvas(shown);
      if (at < 0) releaseCanvas(changes.previewCanvas);
    }
  }
  if (at < 0) return;
  const next = records.slice();
  next[at] = { ...records[at], ...changes, id };
  fileRecords.value = next;
}

/** Takes the record out of the list; its document is destroyed once nothing uses it. */
export function removeRecord(id: number): void {
  const records = fileRecords.value;
  const gone = records.find((r) => r.id === id);
  if (!gone) return;
  fileRecords.value = records.filter((r) => r.id !== id);
  if (gone.pdfDoc) documents.retire(gone.pdfDoc);
  releaseCanvas(gone.previewCanvas);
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
export async function loadFile(
  name: string,
  filePath: string,
  bytes: Uint8Array,
  isRemote = false,
  readToken?: string,
): Promise<number> {
  const id = nextRecordId();
  const record: FileRecord = {
    id,
    name,
    filePath,
    buffer: bytes,
    ...(readToken === undefined ? {} : { readToken }),
    fields: {},
    processed: false,
    selected: false,
    isRemote,
    rawText: '',
    pdfDoc: null,
    previewCanvas: null,
  };
  fileRecords.value = [...fileRecords.value, record];
  await openIntoRecord(id, bytes);
  return id;
}

/** Whether the listed record with `id` still holds these very bytes. */
function holdsOwnBytes(id: number, bytes: Uint8Array): boolean {
  return holdsBytes(fileRecords.value, id, bytes);
}

/**
 * Opens `bytes` as the listed record's document and draws its preview. A
 * record cleared meanwhile gets neither: its document goes at once.
 */
async function openIntoRecord(id: number, bytes: Uint8Array): Promise<void> {
  const entry: Opening = { document: openPdfDocument(bytes), waiting: 0 };
  opening.set(id, entry);
  let doc: PDFDocumentProxy;
  try {
    doc = await entry.document;
  } catch (error) {
    console.error('PDF load error:', error);
    return;
  } finally {
    // A later open of newer bytes for the same record has its own entry.
    if (opening.get(id) === entry) opening.delete(id);
  }
  // Once for this load, once for each extraction that waited for the open.
  for (let i = 0; i <= entry.waiting; i++) documents.hold(doc);
  try {
    // Bytes the record no longer holds name nothing: their document and picture are not its own.
    if (!holdsOwnBytes(id, bytes)) {
      documents.retire(doc);
      return;
    }
    updateRecord(id, { pdfDoc: doc });
    if (!findRecord(id)) return;
    const preview = await renderPagePreview(doc);
    if (!holdsOwnBytes(id, bytes)) {
      releaseCanvas(preview);
      return;
    }
    updateRecord(id, { previewCanvas: preview });
  } finally {
    releaseDocument(doc);
  }
}

/**
 * A document whose page passed the drawing limits is ended as soon as
 * nothing holds it, and with it whatever its worker decoded for the page:
 * listed, it would keep that memory (and a worker of its own) for as long as
 * its record is. The record keeps it until its next use, which opens a fresh
 * one from the record's bytes (`holdRecordDocument`).
 */
function restIfPastLimits(doc: PDFDocumentProxy): void {
  if (!drawingPassedLimits(doc) || documents.held(doc)) return;
  if (fileRecords.value.some((r) => r.pdfDoc === doc)) endDocument(doc);
}

/** Fresh documents being opened for records whose document was ended, by record id. */
const reopening = new Map<number, Promise<PDFDocumentProxy>>();

/**
 * A fresh document from the record's bytes in place of its ended one, held
 * for the caller. One whose page passed the drawing limits gets a worker of
 * its own, so that reading a flood's text never holds up the other
 * documents and can be stopped; recognition stays left out for it, as for
 * the old.
 */
async function reopenRecordDocument(record: FileRecord, ended: PDFDocumentProxy): Promise<PDFDocumentProxy> {
  let pending = reopening.get(record.id);
  if (!pending) {
    const passed = drawingPassedLimits(ended);
    pending = openPdfDocument(record.buffer, { ownWorker: passed }).then((fresh) => {
      if (passed) noteDrawingPastLimits(fresh);
      return fresh;
    });
    const opened = pending;
    reopening.set(record.id, opened);
    opened
      .then((fresh) => {
        // Held until every caller waiting for it has taken its own hold.
        documents.hold(fresh);
        if (findRecord(record.id)?.pdfDoc === ended) updateRecord(record.id, { pdfDoc: fresh });
        else documents.retire(fresh);
        queueMicrotask(() => releaseDocument(fresh));
      })
      .catch(() => {})
      .finally(() => {
        if (reopening.get(record.id) === opened) reopening.delete(record.id);
      });
  }
  const fresh = await pending;
  documents.hold(fresh);
  return fresh;
}

/**
 * Gives a listed record new bytes (a file read again), opens them as its
 * document and renders its preview. The document it held is released; bytes
 * that do not open leave the record without document and picture, as
 * `loadFile` does.
 */
export async function replaceFile(id: number, bytes: Uint8Array, readToken?: string): Promise<void> {
  if (!findRecord(id)) return;
  updateRecord(id, { buffer: bytes, readToken, pdfDoc: null, previewCanvas: null, tooLarge: undefined });
  await openIntoRecord(id, bytes);
}

/**
 * Lists a file too large for the window as a record without bytes that shows
 * `text`, or turns the listed record `id` into one (its file grew past the
 * bound): what its old bytes gave names nothing. Yields the record's id.
 */
export function listTooLarge(name: string, filePath: string, isRemote: boolean, text: string, id?: number): number {
  const unread = { buffer: new Uint8Array(0), readToken: undefined, pdfDoc: null, previewCanvas: null, tooLarge: text };
  if (id !== undefined && findRecord(id)) {
    updateRecord(id, { ...unread, fields: {}, rawText: '', processed: false, suggestedName: undefined });
    return id;
  }
  const record: FileRecord = {
    id: nextRecordId(),
    name,
    filePath,
    fields: {},
    processed: false,
    selected: false,
    isRemote,
    rawText: '',
    ...unread,
  };
  fileRecords.value = [...fileRecords.value, record];
  return record.id;
}

/**
 * The record's open document as `ensureDocument` yields it, held for the
 * caller: it stays open, also if the record leaves the list meanwhile, until
 * the caller hands it back with `releaseDocument`.
 */
export async function holdRecordDocument(record: FileRecord): Promise<PDFDocumentProxy | null> {
  // A document ended by a limit costs the record nothing more than that use.
  const listed = findRecord(record.id);
  if (listed?.pdfDoc && holdsOwnBytes(record.id, record.buffer) && documentEnded(listed.pdfDoc)) {
    return reopenRecordDocument(listed, listed.pdfDoc);
  }
  if (record.pdfDoc) {
    documents.hold(record.pdfDoc);
    return record.pdfDoc;
  }
  if (!record.buffer) return null;
  const loading = opening.get(record.id);
  if (loading) {
    // Held for this caller by the load the moment it opens.
    loading.waiting += 1;
    return await loading.document;
  }
  const doc = await openPdfDocument(record.buffer);
  documents.hold(doc);
  // The caller reads the bytes it asked for; the record keeps only a document of its current ones.
  if (holdsOwnBytes(record.id, record.buffer)) updateRecord(record.id, { pdfDoc: doc });
  else documents.retire(doc);
  return doc;
}

/** Ends a hold of `holdRecordDocument`. */
export function releaseDocument(doc: PDFDocumentProxy): void {
  documents.release(doc);
  restIfPastLimits(doc);
}

/**
 * The record's open document, opened from a copy of its bytes and stored
 * when not yet open; null when it has neither. A failure to open reaches the
 * caller. The caller keeps no hold, so the document is handed back open: one
 * past the drawing limits is ended at the record's next use, which ends its
 * hold with `releaseDocument`, instead of before this caller could read it.
 */
export async function ensureDocument(record: FileRecord): Promise<PDFDocumentProxy | null> {
  const doc = await holdRecordDocument(record);
  if (doc) documents.release(doc);
  return doc;
}

/**
 * The card's full-page picture; the document stays open while it is drawn.
 * None when the record got other bytes (or left the list) meanwhile.
 */
export async function renderFullPage(record: FileRecord): Promise<HTMLCanvasElement | null> {
  if (!record.pdfDoc) return null;
  let doc: PDFDocumentProxy | null;
  try {
    doc = await holdRecordDocument(record);
  } catch (error) {
    console.error('PDF load error:', error);
    return null;
  }
  if (!doc) return null;
  try {
    const image = await renderPagePreview(doc, FULL_PAGE_SCALE);
    // The file was written anew while its page was drawn: that page is not the record's any more.
    if (!holdsOwnBytes(record.id, record.buffer)) {
      releaseCanvas(image);
      return null;
    }
    return image;
  } finally {
    releaseDocument(doc);
  }
}

/** Empties the list and the Renamed counter; nothing when the list is empty. */
export function clearAll(): void {
  const records = fileRecords.value;
  if (records.length === 0) return;
  batch(() => {
    fileRecords.value = [];
    renamedCount.value = 0;
  });
  for (const record of records) {
    if (record.pdfDoc) documents.retire(record.pdfDoc);
    releaseCanvas(record.previewCanvas);
  }
  void tellCardsCleared(records.map((r) => r.filePath));
  showToast('🗑 Cleared all files', 'info');
}

/**
 * Picks local PDF files and loads them one after another; unreadable ones are
 * skipped, one too large to open is listed with its refusal.
 */
export async function browseFiles(): Promise<void> {
  const paths = await invokeCommand('pick_files');
  if (!Array.isArray(paths) || paths.length === 0) return;
  for (const path of paths) {
    // The token lets a later Rename check the file against this read.
    const readToken = newReadToken();
    const bytes = await readOrTooLarge('read_file', { path, readToken });
    if (bytes instanceof TooLarge) listTooLarge(baseName(path), path, false, bytes.text);
    if (!isFileBytes(bytes)) continue;
    await loadFile(baseName(path), path, toByteArray(bytes), false, readToken);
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
    remoteConnection.value += 1;
    showStartup.value = false;
  });
}

/** "Continue with Local →": ends the SSH connection first when the source is remote. */
export async function onLocal(): Promise<void> {
  if (remoteMode.value) {
    // What the remote browser started ends first: its reads would fail as the connection goes.
    leaveRemoteBrowsers();
    await invokeCommand('ssh_disconnect');
    remoteHost.value = '';
  }
  batch(() => {
    remoteMode.value = false;
    showStartup.value = false;
  });
}

/**
 * The page was loaded again after its process was lost: its message shows, and
 * a folder the native watch goes on watching is shown as watched, on the local
 * source, so that the files it brings are handled as before.
 */
export function takePageLoss(loss: PageLoss): void {
  batch(() => {
    pageLoss.value = loss;
    if (loss.watchFolder !== null) showNativeWatch(loss.watchFolder);
  });
}

function showNativeWatch(folder: string): void {
  batch(() => {
    watching.value = true;
    watchFolder.value = folder;
    remoteMode.value = false;
    showStartup.value = false;
  });
}

/**
 * At the page's start: the native watch goes on across reloads of the page, so
 * a page loaded while it runs shows it as watched, on the local source.
 */
export function takeNativeWatch(): void {
  const folder = readNativeWatch((globalThis as { __VELCOR_WATCH__?: unknown }).__VELCOR_WATCH__);
  if (folder !== null) showNativeWatch(folder);
}

/**
 * At the page's start: a page the native side loaded again after a loss says
 * so in its address's query, once; the query is taken off so that a later
 * reload of this page is an ordinary one.
 */
export function takePageLossFromAddress(): void {
  const loss = readPageLoss(location.search);
  // A remote watch ends with its page, lost or reloaded.
  const remoteWatches = remoteWatchesEndedWithPage();
  if (!loss) return;
  if (remoteWatches.length > 0) loss.remoteWatches = remoteWatches;
  const query = new URLSearchParams(location.search);
  for (const key of PAGE_LOSS_KEYS) query.delete(key);
  const rest = query.toString();
  history.replaceState(history.state, '', location.pathname + (rest ? `?${rest}` : '') + location.hash);
  takePageLoss(loss);
}

/** The loss's message closed by the user. */
export function closePageLoss(): void {
  pageLoss.value = null;
  void tellLossMessageClosed();
}
