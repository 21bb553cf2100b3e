/**
 * The application state of the page: reactive values and what is derived
 * from them. Held in memory for the life of the page; views only read it,
 * actions and flows change it.
 */
import { computed, signal } from '@preact/signals';
import type { PDFDocumentProxy } from '../pdf/pdfjs';
import type { ValuesMap } from '../text/fieldRules';
import type { PageLoss } from './pageLoss';

/** One loaded PDF. A record is a value: every change puts a new record in its place. */
export interface FileRecord {
  readonly id: number;
  /** Display name: the base name of a local path, or a remote entry's name. */
  readonly name: string;
  /** Local path or remote path; the source of a rename. */
  readonly filePath: string;
  /** The whole file; pdf.js only ever gets a copy. */
  readonly buffer: Uint8Array;
  /** The token of the read that gave `buffer`, if it had one. */
  readonly readToken?: string;
  readonly fields: Readonly<ValuesMap>;
  readonly processed: boolean;
  readonly selected: boolean;
  readonly isRemote: boolean;
  /** Page-1 text as acquired, before noise filtering. */
  readonly rawText: string;
  readonly pdfDoc: PDFDocumentProxy | null;
  readonly previewCanvas: HTMLCanvasElement | null;
  readonly extracting?: boolean;
  readonly enhancing?: boolean;
  readonly renaming?: boolean;
  readonly suggestedName?: string;
  /** Set for a file too large for the window: the refusal its card shows ("too large to open: 1.0 GB"); no bytes then. */
  readonly tooLarge?: string;
}

/** The keys `updateRecord` may change (the id stays). */
export type RecordChanges = Partial<Omit<FileRecord, 'id'>>;

export type ToastType = 'success' | 'error' | 'warn' | 'info';

export const DEFAULT_RENAME_FIELDS: readonly string[] = Object.freeze(['ORDER', 'TO']);

export const TOAST_DURATION_MS = 3700;
export const SPLASH_FADE_MS = 4400;
export const SPLASH_DONE_MS = 5000;

/** The loaded files, in load order. */
export const fileRecords = signal<readonly FileRecord[]>([]);
/** Field names, in the order their values make up a file name. */
export const renameFields = signal<readonly string[]>(DEFAULT_RENAME_FIELDS);
export const remoteMode = signal(false);
/** The SSH host as typed in the start-up overlay. */
export const remoteHost = signal('');
/** Counts the connections made: each gets a remote browser of its own. */
export const remoteConnection = signal(0);
export const showStartup = signal(true);
export const watching = signal(false);
export const watchFolder = signal<string | null>(null);
export const toastMessage = signal<string | null>(null);
/** The loss of the page's process this page was loaded after, until its message is closed. */
export const pageLoss = signal<PageLoss | null>(null);
export const toastType = signal<string>('info');
/** Successful renames since the page opened or the last Clear. */
export const renamedCount = signal(0);
/** Watched paths being waited for, loaded and extracted. */
export const pendingPaths = new Set<string>();
/** Pending watched paths announced once more while they were handled. */
export const announcedAgain = new Set<string>();

export interface Stats {
  total: number;
  processed: number;
  renamed: number;
  selected: number;
}

export const stats = computed<Stats>(() => {
  const records = fileRecords.value;
  return {
    total: records.length,
    processed: records.filter((r) => r.processed).length,
    renamed: renamedCount.value,
    selected: records.filter((r) => r.selected).length,
  };
});

export const canClear = computed(() => stats.value.total > 0);
export const canProcess = computed(() => stats.value.total > 0 && stats.value.processed < stats.value.total);
export const canRename = computed(() => stats.value.processed > 0);

/** Page-wide record id counter: first id 1, never reused, not reset by Clear. */
let lastRecordId = 0;

export function nextRecordId(): number {
  lastRecordId += 1;
  return lastRecordId;
}

/** Back to the state of a fresh page, the id counter included (tests only). */
export function resetAppState(): void {
  fileRecords.value = [];
  renameFields.value = DEFAULT_RENAME_FIELDS;
  remoteMode.value = false;
  remoteHost.value = '';
  remoteConnection.value = 0;
  showStartup.value = true;
  watching.value = false;
  watchFolder.value = null;
  toastMessage.value = null;
  pageLoss.value = null;
  toastType.value = 'info';
  renamedCount.value = 0;
  pendingPaths.clear();
  announcedAgain.clear();
  lastRecordId = 0;
}
