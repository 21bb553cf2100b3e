/**
 * A file's content as `read_file` answers it: the window's transport gives the
 * bytes themselves (a `Uint8Array` over the response's buffer), any other
 * transport the JSON array of byte values.
 */
export type FileBytes = Uint8Array | number[];

/** True for an answer that is a file's content: a byte array or an array of values. */
export function isFileBytes(answer: unknown): answer is FileBytes {
  return answer instanceof Uint8Array || Array.isArray(answer);
}

/**
 * The answer as 8-bit values. Bytes are taken as they are: copying a large
 * file's content here would hold it twice for nothing.
 */
export function toByteArray(answer: FileBytes): Uint8Array {
  return answer instanceof Uint8Array ? answer : Uint8Array.from(answer);
}

/** Standard Base64 (`ssh_read_file`'s `buffer`) to bytes; null when the text is not Base64. */
export function decodeBase64(text: unknown): Uint8Array | null {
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
