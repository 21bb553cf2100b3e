/**
 * A record's bytes against what its file holds now. A file can be written
 * anew under a card at any time (a scanner writing the same name again, a
 * colleague replacing it on the server, a copy still under way), and a name
 * on disk must come from the bytes it names. The native side waits for the
 * writer and compares contents; the page gets a file's bytes once.
 */
import { invokeCommandOrRefusal, type InvokeOptions, type SettleMode } from '../bridge/bridge';
import { decodeBase64, isFileBytes, toByteArray } from '../bridge/fileBytes';
import { isTooLargeText } from './tooLarge';

/**
 * Whether the listed record `id` holds these very bytes. Every read of a file
 * gives a new array, so the array is the version; a record that left the list
 * holds none.
 */
export function holdsBytes(records: readonly { id: number; buffer: Uint8Array }[], id: number, bytes: Uint8Array): boolean {
  return records.find((r) => r.id === id)?.buffer === bytes;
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

/** The native side's text for a file whose writer did not end within its wait. */
export const STILL_BEING_WRITTEN_TEXT = 'The file is still being written';

export type SettleFailure = 'unreadable' | 'still being written' | 'too large';

/** The file's settled bytes with the read that gave them, the news that they are the `sameAs` read's, or why there are none. */
export type Settled =
  | { read: FileRead; same?: undefined; failure?: undefined }
  /** The content is that of the `sameAs` read: no bytes crossed; `token` names this read. */
  | { read: null; same: true; token: string; failure?: undefined }
  | { read: null; same?: undefined; failure: Exclude<SettleFailure, 'too large'> }
  /** `text` is the native refusal ("too large to open: 1.0 GB"): waiting brings nothing. */
  | { read: null; same?: undefined; failure: 'too large'; text: string };

export interface SettleOptions {
  /** The watch's take of an announced file (see `SettleMode`). */
  watch?: boolean;
  /** The token of an earlier read: when the settled content is that read's, no bytes cross. */
  sameAs?: string;
  /** Awaited before a large answer's bytes cross (the page's gate). */
  admit?: InvokeOptions['admit'];
}

/** What a refusal of a settled read means for the page. */
export function settleFailure(refusal: string | null): Exclude<Settled, { read: FileRead } | { same: true }> {
  if (isTooLargeText(refusal)) return { read: null, failure: 'too large', text: refusal };
  if (refusal === STILL_BEING_WRITTEN_TEXT) return { read: null, failure: 'still being written' };
  return { read: null, failure: 'unreadable' };
}

const isSame = (answer: unknown): boolean =>
  typeof answer === 'object' && answer !== null && (answer as { same?: unknown }).same === true;

/**
 * The file's bytes once its writer is done, in one call: the native side
 * looks at the file (its identity, head and tail) until it has settled, reads
 * it whole once and answers those bytes, or `{same: true}` when they are the
 * `sameAs` read's content. A partial read is never handed back.
 */
export async function settleFile(filePath: string, isRemote: boolean, options: SettleOptions = {}): Promise<Settled> {
  const readToken = newReadToken();
  const settle: SettleMode = options.watch ? 'watch' : 'read';
  const extra = options.sameAs === undefined ? {} : { sameAs: options.sameAs };
  const transport = options.admit ? { admit: options.admit } : undefined;
  if (isRemote) {
    const got = await invokeCommandOrRefusal('ssh_read_file', { remotePath: filePath, readToken, settle, ...extra }, transport);
    if (!('answer' in got)) return settleFailure(got.refusal);
    if (isSame(got.answer)) return { read: null, same: true, token: readToken };
    const bytes = got.answer?.ok === false ? null : decodeBase64(got.answer?.buffer);
    // An answer without readable Base64 is as useless as none.
    return bytes === null ? settleFailure(typeof got.answer?.error === 'string' ? got.answer.error : null) : { read: { bytes, token: readToken } };
  }
  const got = await invokeCommandOrRefusal('read_file', { path: filePath, readToken, settle, ...extra }, transport);
  if (!('answer' in got)) return settleFailure(got.refusal);
  if (isSame(got.answer)) return { read: null, same: true, token: readToken };
  return isFileBytes(got.answer) ? { read: { bytes: toByteArray(got.answer), token: readToken } } : { read: null, failure: 'unreadable' };
}
