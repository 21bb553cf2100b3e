/**
 * A record's bytes against what its file holds now. A file can be written
 * anew under a card at any time (a scanner writing the same name again, a
 * colleague replacing it on the server, a copy still under way), and a name
 * on disk must come from the bytes it names.
 */
import { decodeBase64, isFileBytes, toByteArray } from '../bridge/fileBytes';
import { readOrTooLarge, TooLarge } from './tooLarge';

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

/** PDF white space, and NUL, which a writer may leave after the end. */
const isSpace = (b: number | undefined): boolean =>
  b === 0x20 || b === 0x0a || b === 0x0d || b === 0x09 || b === 0x0c || b === 0x00;
const isDigit = (b: number | undefined): boolean => b !== undefined && b >= 0x30 && b <= 0x39;
const ascii = (text: string): number[] => [...text].map((c) => c.charCodeAt(0));
const EOF_MARK = ascii('%%EOF');
const STARTXREF = ascii('startxref');
const XREF = ascii('xref');
const OBJ = ascii('obj');
const HEADER = ascii('%PDF-');
/** How far into the file its header may stand (some writers put a little before it). */
const HEADER_REACH = 1024;

function holdsAt(bytes: Uint8Array, at: number, mark: readonly number[]): boolean {
  if (at < 0 || at + mark.length > bytes.length) return false;
  for (let k = 0; k < mark.length; k++) if (bytes[at + k] !== mark[k]) return false;
  return true;
}

/** Where the digits that end just before `end` begin (`end` when there are none). */
function digitsBefore(bytes: Uint8Array, end: number): number {
  let at = end;
  while (at > 0 && isDigit(bytes[at - 1])) at--;
  return at;
}

/** The end of the digits from `at` (`at` when there are none). */
function digitsFrom(bytes: Uint8Array, at: number): number {
  while (isDigit(bytes[at])) at++;
  return at;
}

/**
 * Whether a cross-reference begins at `offset`: a table ("xref") or the
 * object of a cross-reference stream ("N G obj"), after a few line ends or
 * spaces that some writers count in. NULs do not count here: a hole of a file
 * whose tail was written first holds them.
 */
function crossReferenceAt(bytes: Uint8Array, offset: number): boolean {
  let at = offset;
  while (at < offset + 4 && isSpace(bytes[at]) && bytes[at] !== 0x00) at++;
  if (holdsAt(bytes, at, XREF)) return true;
  const number = digitsFrom(bytes, at);
  if (number === at || !isSpace(bytes[number])) return false;
  let gen = number;
  while (isSpace(bytes[gen])) gen++;
  const genEnd = digitsFrom(bytes, gen);
  if (genEnd === gen || !isSpace(bytes[genEnd])) return false;
  let obj = genEnd;
  while (isSpace(bytes[obj])) obj++;
  return holdsAt(bytes, obj, OBJ);
}

/**
 * Whether the bytes look like a whole PDF: a header near the start, the last
 * "%%EOF" followed by nothing but white space, and before it "startxref" with
 * an offset inside the file at which a cross-reference begins. A file still
 * being written has not reached its end yet; one whose incremental update is
 * half appended ends in the update's objects after the earlier "%%EOF"; one
 * written from its tail first holds a hole where the offset points.
 */
export function looksWhole(bytes: Uint8Array): boolean {
  let end = bytes.length;
  while (end > 0 && isSpace(bytes[end - 1])) end--;
  const eof = end - EOF_MARK.length;
  if (!holdsAt(bytes, eof, EOF_MARK)) return false;
  let numberEnd = eof;
  while (numberEnd > 0 && isSpace(bytes[numberEnd - 1])) numberEnd--;
  const numberStart = digitsBefore(bytes, numberEnd);
  if (numberStart === numberEnd || numberEnd - numberStart > 15) return false;
  let keywordEnd = numberStart;
  while (keywordEnd > 0 && isSpace(bytes[keywordEnd - 1])) keywordEnd--;
  if (keywordEnd === numberStart || !holdsAt(bytes, keywordEnd - STARTXREF.length, STARTXREF)) return false;
  const offset = Number(new TextDecoder().decode(bytes.subarray(numberStart, numberEnd)));
  if (offset >= keywordEnd - STARTXREF.length || !crossReferenceAt(bytes, offset)) return false;
  const reach = Math.min(bytes.length, HEADER_REACH + HEADER.length);
  for (let at = 0; at + HEADER.length <= reach; at++) if (holdsAt(bytes, at, HEADER)) return true;
  return false;
}

/** One read of a file: its bytes and the token the native side keeps what it saw under. */
export interface FileRead {
  bytes: Uint8Array;
  token: string;
}

/** A token no other read of this page, nor of an earlier page of this run, has used. */
export function newReadToken(): string {
  const random = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(random, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** One read of the file as its record names it; `TooLarge` when it is too large to open, null for any other failure. */
async function readOnce(filePath: string, isRemote: boolean): Promise<FileRead | TooLarge | null> {
  const readToken = newReadToken();
  if (isRemote) {
    const answer = await readOrTooLarge('ssh_read_file', { remotePath: filePath, readToken });
    if (answer instanceof TooLarge) return answer;
    const bytes = answer ? decodeBase64(answer.buffer) : null;
    return bytes === null ? null : { bytes, token: readToken };
  }
  const answer: unknown = await readOrTooLarge('read_file', { path: filePath, readToken });
  if (answer instanceof TooLarge) return answer;
  return isFileBytes(answer) ? { bytes: toByteArray(answer), token: readToken } : null;
}

/** One read of the file as its record names it, locally or on the remote machine; null when it cannot be read. */
export async function readFileOnce(filePath: string, isRemote: boolean): Promise<FileRead | null> {
  const read = await readOnce(filePath, isRemote);
  return read instanceof TooLarge ? null : read;
}

/** How long bytes that do not look whole must stay the same: a writer may pause for up to 10 s. */
export const QUIET_SPAN_MS = 10_500;
/**
 * How long a file that keeps changing is waited for. An order is written in
 * seconds; five minutes still cover a large file copied over a slow share,
 * and a writer that goes on longer announces its file again.
 */
export const STILL_WRITTEN_AFTER_MS = 300_000;

export type SettleFailure = 'unreadable' | 'still being written' | 'too large';

/** The file's settled bytes with the read that gave them, or why there are none. */
export type Settled =
  | { read: FileRead; failure?: undefined }
  | { read: null; failure: Exclude<SettleFailure, 'too large'> }
  /** `text` is the native refusal ("too large to open: 1.0 GB"): waiting brings nothing. */
  | { read: null; failure: 'too large'; text: string };

export interface SettleOptions {
  /** A read already made, which counts as the first. */
  first?: FileRead | null;
  /**
   * The watch's take of an announced file: it waits before its first read,
   * and a read that fails counts like an empty one until the file has held
   * bytes (a writer may hold it locked at first).
   */
  watch?: boolean;
}

/** The arrays the settle rule handed out: a record holding one needs no further wait. */
const settledBytes = new WeakSet<Uint8Array>();

/** Whether these very bytes were taken by the settle rule. */
export function knownSettled(bytes: Uint8Array): boolean {
  return settledBytes.has(bytes);
}

/** Whether a read of these bytes, equal to what a record holds, needs no wait. */
export function settledAlready(onDisk: Uint8Array, held: Uint8Array): boolean {
  return looksWhole(onDisk) || knownSettled(held);
}

/**
 * The file's bytes once its writer is done, with the read that gave them:
 * two reads in a row that agree and look whole, or reads that agree over at
 * least `QUIET_SPAN_MS` (bytes that are no whole PDF, or a writer that keeps
 * its file open through a pause). Reads follow the watch's waits (250, 400,
 * ... 1900 ms, then 1900 ms), but bytes that look whole are read again after
 * the first wait only, so a whole file is taken as fast as before. No bytes
 * after `READ_RETRY_COUNT` attempts: unreadable; a read that fails once the
 * file held bytes (or at all, outside the watch): unreadable, since waiting
 * brings nothing then; bytes still changing after `STILL_WRITTEN_AFTER_MS`:
 * still being written. A partial read is never handed back. A first read
 * that the rule took already is taken as it is.
 */
export async function settleFile(filePath: string, isRemote: boolean, options: SettleOptions = {}): Promise<Settled> {
  if (options.first && knownSettled(options.first.bytes)) return { read: options.first };
  const started = Date.now();
  let step = 0;
  const nextWait = () => READ_RETRY_DELAY(Math.min(step++, READ_RETRY_COUNT - 1));
  let attempts = 0;
  let sawBytes = false;
  /** The first read of the run of agreeing reads, and when its answer came. */
  let run: FileRead | null = null;
  let quietFrom = started;
  let read: FileRead | null;
  let sentAt = started;
  /** The next read; a file too large to open ends the wait at once. */
  const take = async (): Promise<FileRead | null | TooLarge> => {
    sentAt = Date.now();
    return readOnce(filePath, isRemote);
  };
  const tooLarge = (got: TooLarge): Settled => ({ read: null, failure: 'too large', text: got.text });
  if (options.first !== undefined) {
    read = options.first;
  } else {
    if (options.watch) await sleep(nextWait());
    const got = await take();
    if (got instanceof TooLarge) return tooLarge(got);
    read = got;
  }
  for (;;) {
    attempts++;
    if (read === null) {
      if (sawBytes || !options.watch) return { read: null, failure: 'unreadable' };
      run = null;
    } else if (read.bytes.length === 0) {
      run = null;
    } else {
      sawBytes = true;
      if (run !== null && sameBytes(read.bytes, run.bytes)) {
        if (looksWhole(read.bytes) || sentAt - quietFrom >= QUIET_SPAN_MS) {
          settledBytes.add(read.bytes);
          return { read };
        }
      } else {
        run = read;
        quietFrom = options.first === read ? started : Date.now();
      }
    }
    if (!sawBytes && attempts >= READ_RETRY_COUNT) return { read: null, failure: 'unreadable' };
    if (Date.now() - started >= STILL_WRITTEN_AFTER_MS) return { read: null, failure: 'still being written' };
    // Bytes that look whole are only confirmed, at once.
    const confirming = run !== null && run === read && looksWhole(read.bytes);
    await sleep(confirming ? READ_RETRY_DELAY(0) : nextWait());
    const got = await take();
    if (got instanceof TooLarge) return tooLarge(got);
    read = got;
  }
}
