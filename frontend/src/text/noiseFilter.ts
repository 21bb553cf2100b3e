/**
 * Noise filter: `AdvancedNoiseFilter.cleanText` removes the lines
 * that carry no field values, then drops every token that looks like
 * recognition noise, and yields the rest as one line.
 *
 * Pure: no DOM; its only output besides the result is one console line.
 */

/** The ten noise patterns, kept as their source texts. */
export const NOISE_PATTERNS: readonly { readonly pattern: string }[] = Object.freeze([
  { pattern: String.raw`(?m)^\s*page\s*\d+\b.*$` },
  { pattern: String.raw`https?://[^\s]+` },
  { pattern: String.raw`\S+@\S+` },
  { pattern: String.raw`(?m)^\s*(?:fax|tel|telephone|mobile|phone)[:\s]*[\d\-\(\) ]+.*$` },
  {
    pattern: String.raw`(?m)^\s*(?:subtotal|total|amount due|balance due|payment terms|due date|invoice total|tax|gst|vat)[:\s].*$`,
  },
  { pattern: String.raw`(?m)^\s*www\.[^\s]+.*$` },
  { pattern: String.raw`(?m)^\s*invoice\s+page\b.*$` },
  { pattern: String.raw`(?m)^\s*terms\s+and\s+conditions.*$` },
  { pattern: String.raw`(?m)^\s*\d+\s+[^\n]*\$\d{1,3}(?:[\.,]\d{2})?[^\n]*$` },
  { pattern: String.raw`(?m)^\s*(?:description|qty|quantity|unit price|amount|item|subtotal|total|tax)\b.*$` },
]);

/** Compiled once, when the module loads: "(?m)" removed, flags gim. */
const COMPILED_NOISE_PATTERNS: readonly RegExp[] = NOISE_PATTERNS.map(
  ({ pattern }) => new RegExp(pattern.split('(?m)').join(''), 'gim'),
);

export const KEYBOARD_ROWS: readonly string[] = Object.freeze([
  '1234567890',
  'qwertyuiop',
  'asdfghjkl',
  'zxcvbnm',
  'poiuytrewq',
  'lkjhgfdsa',
  'mnbvcxz',
]);

export type NoiseCategory = 'repeated' | 'alternation' | 'keyboard' | 'repeatedPairs' | 'lowEntropy';

/** Statistics of one `cleanText` call, members in this order. */
export interface NoiseStats {
  removedTokens: number;
  removedChars: number;
  categories: Record<NoiseCategory, number>;
}

const NOT_ASCII_ALNUM = /[^A-Za-z0-9]/g;
const WHITE_SPACE_RUN = /\s+/;

/** The token without every character but A-Z, a-z, 0-9, lower-cased. */
export function noiseKey(token: string): string {
  return token.replace(NOT_ASCII_ALNUM, '').toLowerCase();
}

function isRepeated(k: string): boolean {
  const first = k.charCodeAt(0);
  for (let i = 1; i < k.length; i++) if (k.charCodeAt(i) !== first) return false;
  return true;
}

function isAlternation(k: string): boolean {
  const n = k.length;
  for (const p of [2, 3]) {
    if (n % p !== 0) continue;
    let periodic = true;
    for (let i = p; i < n; i++) {
      if (k.charCodeAt(i) !== k.charCodeAt(i - p)) {
        periodic = false;
        break;
      }
    }
    if (periodic) return true;
  }
  return false;
}

function isKeyboardRun(k: string): boolean {
  const reversed = k.split('').reverse().join('');
  return KEYBOARD_ROWS.some((row) => row.includes(k) || row.includes(reversed));
}

function isRepeatedPairs(k: string): boolean {
  if (k.length % 2 !== 0) return false;
  for (let i = 0; i < k.length; i += 2) if (k.charCodeAt(i) !== k.charCodeAt(i + 1)) return false;
  return true;
}

// Keys hold only 0-9 and a-z, so one counter per ASCII code serves; the
// counters touched are set back to 0 after each test.
const charCounts = new Int32Array(128);

function isLowEntropy(k: string): boolean {
  const n = k.length;
  let distinct = 0;
  let most = 0;
  for (let i = 0; i < n; i++) {
    const c = k.charCodeAt(i);
    const count = ++charCounts[c]!;
    if (count === 1) distinct++;
    if (count > most) most = count;
  }
  for (let i = 0; i < n; i++) charCounts[k.charCodeAt(i)] = 0;
  return distinct / n < 0.2 || most / n > 0.6;
}

/** The first noise category that holds for the key, or null. */
export function noiseCategory(key: string): NoiseCategory | null {
  const n = key.length;
  if (n < 4) return null;
  if (isRepeated(key)) return 'repeated';
  if (isAlternation(key)) return 'alternation';
  if (isKeyboardRun(key)) return 'keyboard';
  if (n >= 8 && isRepeatedPairs(key)) return 'repeatedPairs';
  if (n >= 6 && isLowEntropy(key)) return 'lowEntropy';
  return null;
}

function emptyStats(): NoiseStats {
  return {
    removedTokens: 0,
    removedChars: 0,
    categories: { repeated: 0, alternation: 0, keyboard: 0, repeatedPairs: 0, lowEntropy: 0 },
  };
}

/** Like `cleanText`, but also yields the statistics and writes no log line. */
export function cleanTextWithStats(text: string): { text: string; stats: NoiseStats } {
  const stats = emptyStats();
  let rest = text;
  for (const re of COMPILED_NOISE_PATTERNS) rest = rest.replace(re, ' ');

  const kept: string[] = [];
  for (const token of rest.split(WHITE_SPACE_RUN)) {
    if (token === '') continue;
    const key = noiseKey(token);
    if (key === '') continue; // no ASCII letter or digit: dropped, not counted
    const category = noiseCategory(key);
    if (category === null) {
      kept.push(token);
    } else {
      stats.removedTokens += 1;
      stats.removedChars += token.length;
      stats.categories[category] += 1;
    }
  }
  return { text: kept.join(' '), stats };
}

export class AdvancedNoiseFilter {
  /**
   * Cleans a document text (lines separated by line feeds) into one line.
   * A missing or empty text yields "" without a log line.
   */
  static cleanText(text: string | null | undefined): string {
    if (!text) return '';
    const { text: cleaned, stats } = cleanTextWithStats(text);
    console.log('AdvancedNoiseFilter removed text stats:', stats);
    return cleaned;
  }
}
