/**
 * The remote browser's actions: list a remote folder, load single files, and
 * poll the folder every 5 s for PDFs not seen before. Each shown browser has
 * its own state; leaving it ends its poll and the loads the poll has not yet
 * begun, and no failure of what it started is reported after that.
 */
import { signal, type Signal } from '@preact/signals';
import { currentSshConnection, invokeCommand, listenCallEnds, type CommandName, type RemoteFileEntry } from '../bridge/bridge';
import { settleFile } from './bytesOnDisk';
import { SEEN_CHARS_KEPT, noteRemoteWatch, seenBefore } from './remoteWatchNotes';
import { pageGate } from './workGate';

export const REMOTE_POLL_MS = 5000;

/**
 * The native refusal of a request the server left unanswered for 10 s; the
 * requests waiting behind it on the connection fail at once with it too.
 */
export const TIMEOUT_TEXT = 'Timeout';

/** The one message of a burst of time-outs, and the one of a watch it stopped. */
export const SILENT_SERVER_TOAST = '❌ SSH: the server does not answer — try again in a moment';
export const SILENT_SERVER_WATCH_TOAST = '❌ SSH: the server does not answer — the watch stopped, Watch again to go on';

/** Shown in the browser from a time-out until the server answers again. */
export const NOT_ANSWERING_NOTE = '⏳ The server does not answer — Browse or Load tries again.';

/** The commands that go to the connection's server (not those that make or end it). */
function asksTheServer(command: CommandName): boolean {
  return command.startsWith('ssh_') && command !== 'ssh_connect' && command !== 'ssh_disconnect' && command !== 'ssh_is_connected';
}

export interface RemoteBrowserProps {
  /** `loadFile` of the shell. */
  onLoadFile: (name: string, filePath: string, bytes: Uint8Array, isRemote: boolean, readToken?: string) => Promise<unknown>;
  /** Shows the text as an error toast. */
  onError: (text: string) => void;
  /** `listTooLarge` of the shell: lists a file too large to open with its refusal. */
  onTooLarge: (name: string, filePath: string, isRemote: boolean, text: string) => unknown;
  /** The connected host: an earlier watch's note holds for the same folder on the same host. */
  host?: string;
}

/** The state of one shown remote browser; new each time it is shown. */
export interface RemoteBrowserState {
  currentPath: Signal<string>;
  remoteEntries: Signal<readonly RemoteFileEntry[]>;
  isListing: Signal<boolean>;
  remoteWatching: Signal<boolean>;
  knownPaths: Set<string>;
  /** The folder of the listing `knownPaths` was taken from. */
  knownFolder: string;
  /** Paths the poll found new and has not begun to load (a stopped poll leaves its rest here). */
  unloaded: Set<string>;
  /** Paths whose load by the poll is under way. */
  loading: Set<string>;
  pollTimer: ReturnType<typeof setInterval> | null;
  /** The running poll; its ticks and loads go on only while it is this one. */
  pollRun: object | null;
  /** The characters of the paths in `knownPaths`, about: past `SEEN_CHARS_KEPT` no note keeps them. */
  knownChars: number;
  /** The SSH connection the browser shows (the page's current one when it was made). */
  connection: number;
  /** A request of that connection timed out, and nothing has been answered since. */
  notAnswering: Signal<boolean>;
  /** The browser was removed: nothing it started reports any more. */
  left: boolean;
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
    knownFolder: '/',
    unloaded: new Set<string>(),
    loading: new Set<string>(),
    pollTimer: null,
    pollRun: null,
    knownChars: 0,
    connection: currentSshConnection(),
    notAnswering: signal(false),
    left: false,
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
    state.remoteEntries.value = await listRemoteFiles(reporting(state, props), state.currentPath.value);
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
 * The props the browser's own commands report through: a failure shows
 * unless the browser was left, the server is not answering (that showed
 * once), or it belongs to a poll that was stopped since. `failed` hears of it
 * all the same.
 */
export function reporting(
  state: RemoteBrowserState,
  props: RemoteBrowserProps,
  run: object | null = null,
  failed?: () => void,
): RemoteBrowserProps {
  return {
    ...props,
    onError: (text) => {
      failed?.();
      if (state.left || state.notAnswering.value || (run !== null && state.pollRun !== run)) return;
      props.onError(text);
    },
  };
}

/** The paths a later watch of the folder may count as seen: listed, and neither waiting for nor under a load. */
function seenNow(state: RemoteBrowserState): string[] {
  return [...state.knownPaths].filter((p) => !state.unloaded.has(p) && !state.loading.has(p));
}

/** Takes `paths` as the seen set. */
function know(state: RemoteBrowserState, paths: Set<string>, folder: string): void {
  state.knownPaths = paths;
  state.knownFolder = folder;
  let chars = 0;
  for (const path of paths) chars += path.length + 3;
  state.knownChars = chars;
}

/** Writes the watch's note: at its start, at each finding, as each of its loads ends, and at its stop. */
function keepNote(state: RemoteBrowserState, props: RemoteBrowserProps): void {
  const seen = state.knownChars <= SEEN_CHARS_KEPT ? seenNow(state) : null;
  noteRemoteWatch(props.host ?? '', state.knownFolder, state.pollRun !== null, seen);
}

/**
 * One tick of the poll: list the path as typed now, load what was not seen.
 * Ticks do not wait for an earlier tick's loads, but a folder that takes
 * longer than a period to list would otherwise queue listings without end on
 * the one SSH session, and every Load behind them; such a tick lists nothing.
 * A stopped poll begins no further load; the one under way may finish.
 */
async function pollTick(state: RemoteBrowserState, props: RemoteBrowserProps, run: object): Promise<void> {
  if (state.pollListing) return;
  state.pollListing = true;
  const folder = state.currentPath.value;
  let entries: RemoteFileEntry[];
  try {
    entries = await listRemoteFiles(reporting(state, props, run), folder);
  } finally {
    state.pollListing = false;
  }
  if (state.pollRun !== run) return;
  state.remoteEntries.value = entries;
  const fresh = entries.filter((e) => !state.knownPaths.has(e.path));
  if (fresh.length === 0) return;
  know(state, new Set(entries.map((e) => e.path)), folder);
  for (const entry of fresh) state.unloaded.add(entry.path);
  keepNote(state, props);
  for (const entry of fresh) {
    if (state.pollRun !== run) return;
    state.unloaded.delete(entry.path);
    state.loading.add(entry.path);
    let failed = false;
    try {
      await loadRemoteFile(state, reporting(state, props, run, () => (failed = true)), entry.path, entry.name);
    } finally {
      state.loading.delete(entry.path);
    }
    // Cut off by the stop or the lost connection rather than failed on its own: a later watch loads it.
    if (failed && state.pollRun !== run) state.unloaded.add(entry.path);
    keepNote(state, props);
  }
}

/**
 * The watch button: starts or stops the remote poll. A click while the first
 * listing of a start is under way cancels that start, so the poll never runs
 * beyond the user's reach. A folder watched before (on this host, in this
 * window) goes on from that watch's note: what it had not loaded is new; a
 * folder never watched counts what its first listing holds as seen.
 */
export async function toggleRemoteWatch(state: RemoteBrowserState, props: RemoteBrowserProps): Promise<void> {
  if (state.remoteWatching.value) {
    stopRemotePoll(state, props);
    return;
  }
  if (state.pendingStart !== null) {
    state.pendingStart = null;
    return;
  }
  if (state.left) return;
  const start = {};
  state.pendingStart = start;
  const folder = state.currentPath.value;
  const entries = await listRemoteFiles(reporting(state, props), folder);
  if (state.pendingStart !== start || state.left) return; // cancelled meanwhile
  state.pendingStart = null;
  const earlier = seenBefore(props.host ?? '', folder);
  // Loads a stopped poll still finishes are not begun again.
  know(state, earlier === null ? new Set(entries.map((e) => e.path)) : new Set([...earlier, ...state.loading]), folder);
  state.unloaded = new Set();
  state.remoteEntries.value = entries;
  state.remoteWatching.value = true;
  const run = {};
  state.pollRun = run;
  keepNote(state, props);
  // Ticks do not wait for one another.
  state.pollTimer = setInterval(() => void pollTick(state, props, run), REMOTE_POLL_MS);
}

/**
 * Stops a running poll (and a start under way): no load of it begins any
 * more. With the props, its note is written as stopped.
 */
export function stopRemotePoll(state: RemoteBrowserState, props?: RemoteBrowserProps): void {
  if (state.pollTimer !== null) clearInterval(state.pollTimer);
  const wasRunning = state.pollRun !== null;
  state.pollTimer = null;
  state.pollRun = null;
  state.pendingStart = null;
  state.remoteWatching.value = false;
  if (wasRunning && props) keepNote(state, props);
}

/** The browsers shown now, with what ends each. */
const shownBrowsers = new Map<RemoteBrowserState, () => void>();

/**
 * The browser is shown: it hears how the calls to its connection's server
 * end. The first time-out says once that the server does not answer (a
 * running watch stops with it); anything else the server answers ends that.
 * Calls of an earlier connection tell nothing of this one. Yields what removes it.
 */
export function showRemoteBrowser(state: RemoteBrowserState, props: RemoteBrowserProps): () => void {
  const unlisten = listenCallEnds(({ command, refusal, connection }) => {
    if (state.left || connection !== state.connection || !asksTheServer(command)) return;
    if (refusal !== TIMEOUT_TEXT) {
      state.notAnswering.value = false;
      return;
    }
    if (state.notAnswering.value) return;
    state.notAnswering.value = true;
    const watching = state.pollRun !== null || state.pendingStart !== null;
    stopRemotePoll(state, props);
    props.onError(watching ? SILENT_SERVER_WATCH_TOAST : SILENT_SERVER_TOAST);
  });
  const leave = () => {
    if (!shownBrowsers.delete(state)) return;
    unlisten();
    stopRemotePoll(state, props);
    state.left = true;
  };
  shownBrowsers.set(state, leave);
  return leave;
}

/** Leaves every shown browser: before the connection ends, so that nothing they started reports its failure. */
export function leaveRemoteBrowsers(): void {
  for (const leave of [...shownBrowsers.values()]) leave();
}
