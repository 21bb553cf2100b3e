/**
 * What the extraction, rename and folder-watch flows need of the application:
 * the current records and field list, the record actions and the document
 * services. `flows.ts` binds it to the application state; tests pass fakes.
 */
import type { ValuesMap } from '../text/fieldRules';
import type { WorkGate } from './workGate';

export type ToastType = 'success' | 'error' | 'warn' | 'info';

/** The members of a file record that the flows read or write. */
export interface FlowRecord {
  id: number;
  name: string;
  filePath: string;
  isRemote: boolean;
  /** The file's bytes as they were read. */
  buffer: Uint8Array;
  /** The token of the read that gave `buffer`: the native side compares the file with what it saw. */
  readToken?: string;
  fields: ValuesMap;
  processed: boolean;
  rawText: string;
  suggestedName?: string;
  extracting?: boolean;
  enhancing?: boolean;
  renaming?: boolean;
  /** The refusal of a file too large to open; its record holds no bytes. */
  tooLarge?: string;
}

export type RecordPatch = Partial<Omit<FlowRecord, 'id'>>;

export interface FlowContext<Doc = unknown> {
  /** The current list of records, in list order. */
  records(): readonly FlowRecord[];
  /** The current field list. */
  renameFields(): readonly string[];
  updateRecord(id: number, patch: RecordPatch): void;
  removeRecord(id: number): void;
  showToast(text: string, type?: ToastType): void;
  /** One more successful rename. */
  countRename(): void;
  /**
   * The record's open document, or none; a failure to open is thrown. The
   * document is held for the caller until `releaseDocument`.
   */
  ensureDocument(record: FlowRecord): Promise<Doc | null | undefined>;
  releaseDocument(document: Doc): void;
  /** The text of the top half of page 1, or "". */
  extractDocumentText(document: Doc): Promise<string>;
  /** Appends a record, opens it and renders its preview; yields its id. */
  loadFile(name: string, filePath: string, bytes: Uint8Array, isRemote?: boolean, readToken?: string): Promise<number>;
  /** Whether the record's document is open (false after its bytes failed to open). */
  hasDocument(record: FlowRecord): boolean;
  /** Gives the record new bytes, opens them as its document and renders its preview. */
  replaceFile(id: number, bytes: Uint8Array, readToken?: string): Promise<void>;
  /**
   * Lists a file too large to open as a record without bytes that shows
   * `text`; with `id`, that listed record becomes it. Yields its id.
   */
  listTooLarge(name: string, filePath: string, isRemote: boolean, text: string, id?: number): number;
  /** The local folder-watch state. */
  watchState(): { watching: boolean; watchFolder: string | null };
  setWatchState(watching: boolean, watchFolder: string | null): void;
  /** The files being opened, drawn, recognised and extracted, in turn. */
  gate: WorkGate;
  /** Paths of announced files being waited for, loaded or extracted. */
  pendingPaths: Set<string>;
  /** Pending paths announced once more while they were handled. */
  announcedAgain: Set<string>;
}

/** The error's message text (the value itself when it is not an error). */
export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return String(error);
}

/** The text after the last "/" or "\\" (the whole text when it has neither). */
export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(cut + 1);
}
