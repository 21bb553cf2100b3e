/**
 * A record's bytes against what its file holds now. A file can be written
 * anew under a card at any time (a scanner writing the same name again, a
 * colleague replacing it on the server, a copy still under way), and a name
 * on disk must come from the bytes it names.
 */
import { invokeCommand } from '../bridge/bridge';
import { decodeBase64, isFileBytes, toByteArray } from '../bridge/fileBytes';

export const READ_RETRY_COUNT = 12;

/** The wait before read attempt `attempt` (from 0): 250, 400, ... 1900 ms. */
export const READ_RETRY_DELAY = (attempt: number): number => 250 + 150 * attempt;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Whether the listed record `id` holds these very bytes. Every read of a file
 * gives a new array, so the array is the version; a record that left the list
 * holds none.
 */
export function holdsBytes(records: readonly { id: number; buffer: Uint8Array }[], id: number, bytes: Uint8Array): boolean {
  return records.find((r) => r.id === id)?.buffer === bytes;
}

export function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

const EOF_MARK = [0x25, 0x25, 0x45, 0x4f, 0x46]; // "%%EOF"
/** How far from its end a complete file may hold its last "%%EOF" (writers add line ends, some a little more). */
const EOF_REACH = 1024;

/** Whether the bytes end like a whole PDF: a file still being written has not reached its last "%%EOF". */
export function looksComplete(bytes: Uint8Array): boolean {
  const from = Math.max(0, bytes.length - EOF_REACH);
  outer: for (let i = bytes.length - EOF_MARK.length; i >= from; i--) {
    for (let k = 0; k < EOF_MARK.length; k++) if (bytes[i + k] !== EOF_MARK[k]) continue outer;
    return true;
  }
  return false;
}

/** One read of the file as its record names it, locally or on the remote machine; null when it cannot be read. */
export async function readFileOnce(filePath: string, isRemote: boolean): Promise<Uint8Array | null> {
  if (isRemote) {
    const answer = await invokeCommand('ssh_read_file', { remotePath: filePath });
    return answer ? decodeBase64(answer.buffer) : null;
  }
  const answer: unknown = await invokeCommand('read_file', { path: filePath });
  return isFileBytes(answer) ? toByteArray(answer) : null;
}

/**
 * The file's bytes once it has settled: two reads in a row that agree, hold
 * bytes and end like a whole PDF, or three that agree without that end (a
 * file that is no whole PDF, whose extraction then says so), with the folder
 * watch's waits between reads. `first` is a read already made. After
 * `READ_RETRY_COUNT` more reads it gives the last bytes read (a writer that
 * never ends); null as soon as a read fails (the file is gone, or the
 * connection), since waiting brings nothing then.
 */
export async function readSettled(filePath: string, isRemote: boolean, first: Uint8Array | null = null): Promise<Uint8Array | null> {
  let previous = first ?? (await readFileOnce(filePath, isRemote));
  if (previous === null) return null;
  let agreeing = 1;
  for (let attempt = 0; attempt < READ_RETRY_COUNT; attempt++) {
    await sleep(READ_RETRY_DELAY(attempt));
    const now = await readFileOnce(filePath, isRemote);
    if (now === null) return null;
    agreeing = now.length > 0 && sameBytes(now, previous) ? agreeing + 1 : 1;
    previous = now;
    if (agreeing >= 3 || (agreeing === 2 && looksComplete(now))) return now;
  }
  return previous;
}
