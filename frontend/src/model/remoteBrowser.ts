/**
 * The remote browser's actions: list a remote folder, load single files, and
 * poll the folder every 5 s for PDFs not seen before. Each shown browser has
 * its own state; `stopRemotePoll` ends its poll when the browser goes away.
 */
import { signal, type Signal } from '@preact/signals';
import { invokeCommand, type RemoteFileEntry } from '../bridge/bridge';
import { settleFile } from './bytesOnDisk';
import { pageGate } from './workGate';

export const REMOTE_POLL_MS = 5000;

export interface RemoteBrowserProps {
  /** `loadFile` of the shell. */
  onLoadFile: (name: string, filePath: string, bytes: Uint8Array, isRemote: boolean, readToken?: string) => Promise<unknown>;
  /** Shows the text as an error toast. */
  onError: (text: string) => void;
  /** `listTooLarge` of the shell: lists a file too large to open with its refusal. */
  onTooLarge: (name: string, filePath: string, isRemote: boolean, text: string) => unknown;
}

/** The state of one shown remote browser; new each time it is shown. */
export interface RemoteBrowserState {
  currentPath: Signal<string>;
  remoteEntries: Signal<readonly RemoteFileEntry[]>;
  isListing: Signal<boolean>;
  remoteWatching: Signal<boolean>;
  knownPaths: Set<string>;
  pollTimer: ReturnType<typeof setInterval> | null;
  /** The start of the poll whose first listing is under way, if any. */
  pendingStart: object | null;
  /** A tick's listing is under way: the next ticks list nothing until it answers. */
  pollListing: boolean;
}

export function createRemoteBrowserState(): RemoteBrowserState {
  return {
    currentPath: signal('/'),
    remoteEntries: signal<readonly RemoteFileEntry[]>([]),
    isListing: signal(false),
    remoteWatching: signal(false),
    knownPaths: new Set<string>(),
    pollTimer: null,
    pendingStart: null,
    pollListing: false,
  };
}

/** The PDF entries of a remote folder; empty (after an error toast) on failure. */
export async function listRemoteFiles(props: RemoteBrowserProps, remotePath: string): Promise<RemoteFileEntry[]> {
  const answer = await invokeCommand('ssh_list_files', { remotePath });
  if (answer === null || answer === undefined) {
    props.onError('❌ SSH: failed to list files — check connection');
    return [];
  }
  return Array.isArray(answer.files) ? answer.files : [];
}

/** The Browse button. */
export async function browseRemote(state: RemoteBrowserState, props: RemoteBrowserProps): Promise<void> {
  state.isListing.value = true;
  try {
    state.remoteEntries.value = await listRemoteFiles(props, state.currentPath.value);
  } finally {
    state.isListing.value = false;
  }
}

/**
 * A Load button, and each fresh entry of the poll; no extraction follows. A
 * file too large to open is listed with its refusal, unread.
 */
export async function loadRemoteFile(
  _state: RemoteBrowserState,
  props: RemoteBrowserProps,
  remotePath: string,
  name: string,
): Promise<void> {
  // A file still being uploaded is listed already: the native side answers once its writer is done.
  // Its opening and drawing take their turn in the page's gate; a large answer's bytes cross at that turn.
  const pass = pageGate.pass(remotePath);
  try {
    const settled = await settleFile(remotePath, true, { admit: (size) => pass.enter(size) });
    if (settled.read === null) {
      if (settled.failure === 'too large') {
        props.onTooLarge(name, remotePath, true, settled.text);
        return;
      }
      // An answer without readable Base64 is as useless as none.
      props.onError(
        settled.failure === 'still being written'
          ? `⚠ Not loaded: ${name} is still being written`
          : `❌ SSH: could not read ${name} — connection lost?`,
      );
      return;
    }
    await pass.enter(settled.read.bytes.length);
    await props.onLoadFile(name, remotePath, settled.read.bytes, true, settled.read.token);
  } finally {
    pass.leave();
  }
}

/**
 * One tick of the poll: list the path as typed now, load what was not seen.
 * Ticks do not wait for an earlier tick's loads, but a folder that takes
 * longer than a period to list would otherwise queue listings without end on
 * the one SSH session, and every Load behind them; such a tick lists nothing.
 */
async function pollTick(state: RemoteBrowserState, props: RemoteBrowserProps): Promise<void> {
  if (state.pollListing) return;
  state.pollListing = true;
  let entries: RemoteFileEntry[];
  try {
    entries = await listRemoteFiles(props, state.currentPath.value);
  } finally {
    state.pollListing = false;
  }
  state.remoteEntries.value = entries;
  const fresh = entries.filter((e) => !state.knownPaths.has(e.path));
  if (fresh.length === 0) return;
  state.knownPaths = new Set(entries.map((e) => e.path));
  for (const entry of fresh) await loadRemoteFile(state, props, entry.path, entry.name);
}

/**
 * The watch button: starts or stops the remote poll. A click while the first
 * listing of a start is under way cancels that start, so the poll never runs
 * beyond the user's reach.
 */
export async function toggleRemoteWatch(state: RemoteBrowserState, props: RemoteBrowserProps): Promise<void> {
  if (state.remoteWatching.value) {
    stopRemotePoll(state);
    return;
  }
  if (state.pendingStart !== null) {
    state.pendingStart = null;
    return;
  }
  const start = {};
  state.pendingStart = start;
  const entries = await listRemoteFiles(props, state.currentPath.value);
  if (state.pendingStart !== start) return; // cancelled meanwhile
  state.pendingStart = null;
  state.knownPaths = new Set(entries.map((e) => e.path));
  state.remoteEntries.value = entries;
  state.remoteWatching.value = true;
  // Ticks do not wait for one another.
  state.pollTimer = setInterval(() => void pollTick(state, props), REMOTE_POLL_MS);
}

/** Stops a running poll (and a start under way); also when the browser is removed. */
export function stopRemotePoll(state: RemoteBrowserState): void {
  if (state.pollTimer !== null) clearInterval(state.pollTimer);
  state.pollTimer = null;
  state.pendingStart = null;
  state.remoteWatching.value = false;
}
