/**
 * The remote browser's state and actions: list a remote folder, load single
 * files, and poll the folder every 5 s for PDFs not seen before. One
 * controller per shown browser; `dispose` stops its poll when the browser goes.
 */
import { signal, type Signal } from '@preact/signals';
import { invokeCommand } from '../bridge/bridge';

export const REMOTE_POLL_MS = 5000;

export interface RemoteFileEntry {
  name: string;
  path: string;
  size: number;
}

export interface RemoteBrowserProps {
  onLoadFile(name: string, filePath: string, bytes: Uint8Array, isRemote: boolean): unknown;
  onError(message: string): void;
}

export interface RemoteBrowserController {
  currentPath: Signal<string>;
  remoteEntries: Signal<readonly RemoteFileEntry[]>;
  isListing: Signal<boolean>;
  remoteWatching: Signal<boolean>;
  knownPaths: Signal<ReadonlySet<string>>;
  listRemoteFiles(path: string): Promise<RemoteFileEntry[]>;
  browseRemote(): Promise<void>;
  loadRemoteFile(path: string, name: string): Promise<void>;
  toggleRemoteWatch(): Promise<void>;
  dispose(): void;
}

/** Standard Base64 to bytes; null when the text is not Base64. */
function decodeBase64(text: unknown): Uint8Array | null {
  if (typeof text !== 'string') return null;
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function createRemoteBrowser(props: RemoteBrowserProps): RemoteBrowserController {
  const currentPath = signal('/');
  const remoteEntries = signal<readonly RemoteFileEntry[]>([]);
  const isListing = signal(false);
  const remoteWatching = signal(false);
  const knownPaths = signal<ReadonlySet<string>>(new Set());
  let pollTimer: ReturnType<typeof setInterval> | null = null;
  // The start whose first listing is under way; a click meanwhile cancels it.
  let pendingStart: object | null = null;
  let disposed = false;

  async function listRemoteFiles(path: string): Promise<RemoteFileEntry[]> {
    const answer = await invokeCommand<{ files?: unknown }>('ssh_list_files', { remotePath: path });
    if (answer === null || answer === undefined) {
      props.onError('❌ SSH: failed to list files — check connection');
      return [];
    }
    return Array.isArray(answer.files) ? (answer.files as RemoteFileEntry[]) : [];
  }

  async function browseRemote(): Promise<void> {
    isListing.value = true;
    try {
      remoteEntries.value = await listRemoteFiles(currentPath.value);
    } finally {
      isListing.value = false;
    }
  }

  async function loadRemoteFile(path: string, name: string): Promise<void> {
    const answer = await invokeCommand<{ buffer?: unknown }>('ssh_read_file', { remotePath: path });
    const bytes = answer ? decodeBase64(answer.buffer) : null;
    if (bytes === null) {
      props.onError(`❌ SSH: could not read ${name} — connection lost?`);
      return;
    }
    await props.onLoadFile(name, path, bytes, true);
  }

  async function tick(): Promise<void> {
    const entries = await listRemoteFiles(currentPath.value);
    remoteEntries.value = entries;
    const known = knownPaths.value;
    const fresh = entries.filter((e) => !known.has(e.path));
    if (fresh.length === 0) return;
    knownPaths.value = new Set(entries.map((e) => e.path));
    for (const entry of fresh) await loadRemoteFile(entry.path, entry.name);
  }

  function stopPoll(): void {
    if (pollTimer !== null) clearInterval(pollTimer);
    pollTimer = null;
    remoteWatching.value = false;
  }

  async function toggleRemoteWatch(): Promise<void> {
    if (remoteWatching.value) {
      stopPoll();
      return;
    }
    if (pendingStart !== null) {
      pendingStart = null; // a second click during the first listing: no poll
      return;
    }
    const start = {};
    pendingStart = start;
    const entries = await listRemoteFiles(currentPath.value);
    if (pendingStart !== start || disposed) return;
    pendingStart = null;
    knownPaths.value = new Set(entries.map((e) => e.path));
    remoteEntries.value = entries;
    remoteWatching.value = true;
    pollTimer = setInterval(() => {
      void tick();
    }, REMOTE_POLL_MS);
  }

  function dispose(): void {
    disposed = true;
    pendingStart = null;
    stopPoll();
  }

  return {
    currentPath,
    remoteEntries,
    isListing,
    remoteWatching,
    knownPaths,
    listRemoteFiles,
    browseRemote,
    loadRemoteFile,
    toggleRemoteWatch,
    dispose,
  };
}
