/**
 * What a remote watch leaves for the next watch of its folder: the paths it
 * counts as seen (there when it first started, or loaded by it) and whether it
 * is running. Kept in the window's session storage, which outlives the loss
 * of the page's process: a new watch of the folder goes on from there, so the
 * files that came while no watch ran, and those a stopped watch had found but
 * not loaded, are loaded instead of being taken as seen.
 */

export interface RemoteWatchNote {
  host: string;
  folder: string;
  running: boolean;
  /** Null when the folder held too many files to keep their paths. */
  seen: string[] | null;
}

const STORAGE_KEY = 'velcor.remoteWatches';
/** The most recently watched folders whose notes are kept. */
export const NOTES_KEPT = 4;
/**
 * Paths' characters kept for one folder: session storage holds about 5 MB
 * for the page, and the whole note is written again as the watch goes on.
 */
export const SEEN_CHARS_KEPT = 500_000;

/** The notes when no session storage is at hand (and in tests). */
let inMemory: RemoteWatchNote[] = [];

function storage(): Storage | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    return null; // storage refused to the page
  }
}

function readNotes(): RemoteWatchNote[] {
  const kept = storage()?.getItem(STORAGE_KEY);
  if (kept === null || kept === undefined) return inMemory;
  try {
    const notes: unknown = JSON.parse(kept);
    return Array.isArray(notes) ? (notes as RemoteWatchNote[]) : [];
  } catch {
    return [];
  }
}

function writeNotes(notes: RemoteWatchNote[]): void {
  inMemory = notes;
  try {
    storage()?.setItem(STORAGE_KEY, JSON.stringify(notes));
  } catch {
    // Full: the note of this page's memory still serves until a loss.
    storage()?.removeItem(STORAGE_KEY);
  }
}

/** The folder as a key: "/in/" and "/in" are one folder. */
export function folderKey(folder: string): string {
  const trimmed = folder.replace(/\/+$/, '');
  return trimmed === '' && folder.startsWith('/') ? '/' : trimmed;
}

const sameWatch = (note: RemoteWatchNote, host: string, folder: string) =>
  note.host === host && note.folder === folderKey(folder);

/** The paths an earlier watch of the folder counts as seen; null when none did (or they were not kept). */
export function seenBefore(host: string, folder: string): Set<string> | null {
  const note = readNotes().find((n) => sameWatch(n, host, folder));
  return note?.seen ? new Set(note.seen) : null;
}

/** Keeps the watch's state; `seen` null or past `SEEN_CHARS_KEPT` characters is not kept. */
export function noteRemoteWatch(host: string, folder: string, running: boolean, seen: readonly string[] | null): void {
  let chars = 0;
  for (const path of seen ?? []) chars += path.length + 3;
  const note: RemoteWatchNote = {
    host,
    folder: folderKey(folder),
    running,
    seen: seen !== null && chars <= SEEN_CHARS_KEPT ? [...seen] : null,
  };
  const others = readNotes().filter((n) => !sameWatch(n, host, folder));
  writeNotes([note, ...others].slice(0, NOTES_KEPT));
}

/**
 * At the page's start: the watches that ran when the page before this one
 * ended (lost or reloaded), now noted as stopped.
 */
export function remoteWatchesEndedWithPage(): RemoteWatchNote[] {
  const notes = readNotes();
  const ended = notes.filter((n) => n.running);
  if (ended.length > 0) writeNotes(notes.map((n) => ({ ...n, running: false })));
  return ended;
}

/** Forgets every note (tests). */
export function forgetRemoteWatches(): void {
  inMemory = [];
  storage()?.removeItem(STORAGE_KEY);
}
