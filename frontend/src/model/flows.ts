/**
 * The flows that work on records (extraction, AI enhancement, renaming, the
 * folder watch) bound to the application state, and the remote browser's
 * actions. The views call these names.
 */
import { extractDocumentText, type OcrDocument } from '../ocr/ocrService';
import { endDocument, type PDFDocumentProxy } from '../pdf/pdfjs';
import { drawingPassedLimits } from '../pdf/documentsPastLimits';
import { holdRecordDocument, listTooLarge, loadFile, releaseDocument, removeRecord, replaceFile, showToast, updateRecord } from './actions';
import * as extraction from './extraction';
import type { FlowContext, FlowRecord } from './flowContext';
import * as rename from './rename';
import {
  announcedAgain,
  fileRecords,
  pendingPaths,
  renamedCount,
  renameFields,
  watchFolder,
  watching,
  type FileRecord,
} from './state';
import * as watch from './watch';
import { pageGate } from './workGate';

export {
  NOT_ANSWERING_NOTE,
  REMOTE_POLL_MS,
  browseRemote,
  createRemoteBrowserState,
  listRemoteFiles,
  loadRemoteFile,
  reporting,
  showRemoteBrowser,
  stopRemotePoll,
  toggleRemoteWatch,
  type RemoteBrowserProps,
  type RemoteBrowserState,
} from './remoteBrowser';
export { buildFileName } from './fileName';

/**
 * How long the text of a page past the drawing limits may take to read: far
 * longer than a real page needs (a drawing of 1.2 million lines about 3 s on
 * a loaded machine), far shorter than reading a gigabyte of content.
 */
export const FLOOD_TEXT_TIME_LIMIT_MS = 30_000;

/**
 * The text of a document, as `extractDocumentText` gives it. A document whose
 * page passed the drawing limits is read within `FLOOD_TEXT_TIME_LIMIT_MS`;
 * past it, the document and its own worker end and its text is "".
 */
export async function readDocumentText(document: PDFDocumentProxy): Promise<string> {
  const reading = extractDocumentText(document as unknown as OcrDocument);
  if (!drawingPassedLimits(document)) return reading;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const overrun = new Promise<string>((resolve) => {
    timer = setTimeout(() => {
      console.warn(`Reading the text took longer than ${FLOOD_TEXT_TIME_LIMIT_MS / 1000} s; the document is closed`);
      endDocument(document);
      resolve('');
    }, FLOOD_TEXT_TIME_LIMIT_MS);
  });
  try {
    return await Promise.race([reading, overrun]);
  } finally {
    clearTimeout(timer);
  }
}

/** The application as the flows see it. */
export const appContext: FlowContext<PDFDocumentProxy> = {
  records: () => fileRecords.value,
  renameFields: () => renameFields.value,
  updateRecord,
  removeRecord,
  showToast,
  countRename: () => {
    renamedCount.value += 1;
  },
  // The flows only hand back records they got from the list.
  ensureDocument: (record: FlowRecord) => holdRecordDocument(record as FileRecord),
  releaseDocument,
  extractDocumentText: readDocumentText,
  loadFile,
  hasDocument: (record: FlowRecord) => Boolean((record as FileRecord).pdfDoc),
  replaceFile,
  listTooLarge,
  gate: pageGate,
  watchState: () => ({ watching: watching.value, watchFolder: watchFolder.value }),
  setWatchState: (on, folder) => {
    watching.value = on;
    watchFolder.value = folder;
  },
  pendingPaths,
  announcedAgain,
};

/** Extraction of one record; `silent` reports to the console only. */
export async function extractOne(id: number, silent = false): Promise<void> {
  await extraction.extractOne(appContext, id, silent);
}

/** `extractOne` (silent) for every record not processed and not being extracted. */
export function extractAll(): Promise<void> {
  return extraction.extractAll(appContext);
}

/** A record whose bytes did not open reads its file again (it may have been still being written). */
export function reopenFromFile(id: number): Promise<boolean> {
  return extraction.reopenFromFile(appContext, id);
}

/** Asks the language model for all fields of one record. */
export function enhanceOne(id: number): Promise<void> {
  return extraction.enhanceOne(appContext, id);
}

/** Renames one processed record's file, locally or remotely. */
export function renameOne(id: number): Promise<void> {
  return rename.renameOne(appContext, id);
}

/** `renameOne` for every processed record with a path and no rename running. */
export function renameAll(): Promise<void> {
  return rename.renameAll(appContext);
}

/** The settings bar's watch button: starts or stops the local folder watch. */
export function toggleWatch(): Promise<void> {
  return watch.toggleWatch(appContext);
}

/** One "watch-new-file" event: waits until the file reads, loads and extracts it. */
export function handleWatchedFile(path: string): Promise<void> {
  return watch.handleWatchedFile(appContext, path);
}
