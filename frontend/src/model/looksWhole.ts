/**
 * Whether bytes look like a whole PDF. The native side decides this for the
 * settle rule now, on the file's head and tail; the page keeps the same
 * check for its fake native side in tests, so both agree on the same table.
 */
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

