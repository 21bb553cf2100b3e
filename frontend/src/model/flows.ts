/**
 * The flows that work on records: extraction, AI enhancement, renaming, the
 * folder watch and the remote browser's listing, loading and poll.
 *
 * Placeholders for now: each does nothing visible; the views are wired to
 * these names and signatures.
 */
import { signal, type Signal } from '@preact/signals';
import type { RemoteFileEntry } from '../bridge/commands';

/** Extraction of one record; `silent` reports to the console only. */
export async function extractOne(id: number, silent = false): Promise<void> {
  void id;
  void silent;
}

/** `extractOne` (silent) for every record not processed and not being extracted. */
export async function extractAll(): Promise<void> {}

/** Asks the language model for all fields of one record. */
export async function enhanceOne(id: number): Promise<void> {
  void id;
}

/** Renames one processed record's file, locally or remotely. */
export async function renameOne(id: number): Promise<void> {
  void id;
}

/** `renameOne` for every processed record with a path and no rename running. */
export async function renameAll(): Promise<void> {}

/** The settings bar's watch button: starts or stops the local folder watch. */
export async function toggleWatch(): Promise<void> {}

/** One "watch-new-file" event: waits until the file reads, loads and extracts it. */
export async function handleWatchedFile(path: string): Promise<void> {
  void path;
}

// ---- remote browser ------------------------------------------------------------------

export interface RemoteBrowserProps {
  /** `loadFile` of the shell. */
  onLoadFile: (name: string, filePath: string, bytes: Uint8Array, isRemote: boolean) => Promise<unknown>;
  /** Shows the text as an error toast. */
  onError: (text: string) => void;
}

/** The state of one shown remote browser; new each time it is shown. */
export interface RemoteBrowserState {
  currentPath: Signal<string>;
  remoteEntries: Signal<readonly RemoteFileEntry[]>;
  isListing: Signal<boolean>;
  remoteWatching: Signal<boolean>;
  knownPaths: Set<string>;
  pollTimer: ReturnType<typeof setInterval> | null;
}

export const REMOTE_POLL_MS = 5000;

export function createRemoteBrowserState(): RemoteBrowserState {
  return {
    currentPath: signal('/'),
    remoteEntries: signal<readonly RemoteFileEntry[]>([]),
    isListing: signal(false),
    remoteWatching: signal(false),
    knownPaths: new Set<string>(),
    pollTimer: null,
  };
}

/** The PDF entries of a remote folder; empty (after an error toast) on failure. */
export async function listRemoteFiles(props: RemoteBrowserProps, remotePath: string): Promise<RemoteFileEntry[]> {
  void props;
  void remotePath;
  return [];
}

/** The Browse button. */
export async function browseRemote(state: RemoteBrowserState, props: RemoteBrowserProps): Promise<void> {
  void state;
  void props;
}

/** A Load button, and each fresh entry of the poll. */
export async function loadRemoteFile(
  state: RemoteBrowserState,
  props: RemoteBrowserProps,
  remotePath: string,
  name: string,
): Promise<void> {
  void state;
  void props;
  void remotePath;
  void name;
}

/** The watch button: starts or stops the remote poll. */
export async function toggleRemoteWatch(state: RemoteBrowserState, props: RemoteBrowserProps): Promise<void> {
  void state;
  void props;
}

/** Stops a running poll; the browser calls it when it is removed. */
export function stopRemotePoll(state: RemoteBrowserState): void {
  if (state.pollTimer !== null) clearInterval(state.pollTimer);
  state.pollTimer = null;
}
