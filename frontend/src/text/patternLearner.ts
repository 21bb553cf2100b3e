/**
 * Learned patterns: `FieldPatternLearner` turns
 * each value found for a field into a regular expression that generalises its
 * digits and separators, counts how often each was learned and how often the
 * language model found nothing, finds values with those expressions and
 * predicts which fields are usually absent.
 *
 * Pure apart from console warnings for a stored expression that does not
 * compile or that the bounded matcher does not take (see boundedRegex.ts).
 * Its content is saved as the cache file's `field_patterns`.
 */
import { compileBounded, execBounded, type BoundedRegex } from './boundedRegex';

export interface LearnedPattern {
  regex: string;
  count: number;
}

export interface NullPattern {
  pattern: '__NULL__';
  count: number;
}

/** One field's learned content. */
export interface FieldPatternEntry {
  patterns: LearnedPattern[];
  nullPatterns: NullPattern[];
}

/** Field name → entry: the content saved as `field_patterns`. */
export type FieldPatterns = Record<string, FieldPatternEntry>;

export const NULL_PATTERN = '__NULL__';
/** A share of null observations equal to it predicts absence. */
export const NULL_RATIO_THRESHOLD = 0.7;
/** Largest distance between a pattern match and the end of the field's anchor. */
export const ANCHOR_WINDOW = 120;

/** The anchors, by upper-cased field name; applied case-insensitively. */
const ANCHORS: Readonly<Record<string, RegExp>> = Object.freeze({
  ORDER: /(?:order\s*(?:no|number|#|ref)?|p\.?o\.?)\s*[:\-#]?\s*/i,
  TO: /(?:ship\s+to|bill\s+to|sold\s+to|consignee|to\s*:)\s*/i,
  INVOICE: /(?:invoice\s*(?:no|#)?|inv\s*(?:no|#)?)\s*[:\-]?\s*/i,
});

const REGEX_SPECIALS = /[\/\\^$*+?.()|[\]{}]/g;
const DIGIT_RUNS = /[0-9]+/g;
const SEPARATOR_RUNS = /[\s\-_]+/g;
const HASH_RUNS = /#+/g;

/** The text with a backslash before each of / \ ^ $ * + ? . ( ) | [ ] { }. */
export function escapeRegex(text: string): string {
  return text.replace(REGEX_SPECIALS, '\\$&');
}

/**
 * The value as a regular-expression text: escaped, digit runs as \d+, runs of
 * white space, "-" and "_" as [\s_-]*, runs of "#" as #?, between \b and \b;
 * null when the value is blank.
 */
export function valueToRegex(value: string): string | null {
  const trimmed = value.trim();
  if (trimmed === '') return null;
  const body = escapeRegex(trimmed)
    .replace(DIGIT_RUNS, '\\d+')
    .replace(SEPARATOR_RUNS, '[\\s_-]*')
    .replace(HASH_RUNS, '#?');
  return `\\b${body}\\b`;
}

const hasOwn = (object: object, key: string): boolean => Object.prototype.hasOwnProperty.call(object, key);

/** A count as stored; a missing or malformed one counts 0. */
function countOf(element: unknown): number {
  const count = (element as { count?: unknown } | null)?.count;
  return typeof count === 'number' && Number.isFinite(count) ? count : 0;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

export class FieldPatternLearner {
  fieldPatterns: FieldPatterns;

  /** `initial`: the cache's `field_patterns`; copied shallowly, its entries shared. */
  constructor(initial?: FieldPatterns | null) {
    this.fieldPatterns = { ...(isObject(initial) ? initial : {}) };
  }

  /**
   * The stored entry of the field, or else a new entry with both arrays empty
   * that is not stored. A stored entry that lacks one of its arrays (a file
   * edited by hand) is given as a new entry with that array empty.
   */
  getFieldPatterns(field: string): FieldPatternEntry {
    const stored: unknown = hasOwn(this.fieldPatterns, field) ? this.fieldPatterns[field] : undefined;
    if (!isObject(stored)) return { patterns: [], nullPatterns: [] };
    if (Array.isArray(stored.patterns) && Array.isArray(stored.nullPatterns)) return stored as unknown as FieldPatternEntry;
    return {
      ...stored,
      patterns: Array.isArray(stored.patterns) ? (stored.patterns as LearnedPattern[]) : [],
      nullPatterns: Array.isArray(stored.nullPatterns) ? (stored.nullPatterns as NullPattern[]) : [],
    };
  }

  /**
   * Learns one observation: with `isNull`, one more null observation;
   * otherwise the value's expression, counted once more.
   */
  learnPattern(field: string, value?: string | null, isNull = false): void {
    const entry = this.getFieldPatterns(field);
    if (isNull) {
      const element = entry.nullPatterns.find((p) => isObject(p) && p.pattern === NULL_PATTERN);
      if (element) element.count = countOf(element) + 1;
      else entry.nullPatterns.push({ pattern: NULL_PATTERN, count: 1 });
    } else if (typeof value === 'string' && value !== '') {
      const regex = valueToRegex(value);
      if (regex === null) return; // blanks only: nothing is stored
      const element = entry.patterns.find((p) => isObject(p) && p.regex === regex);
      if (element) element.count = countOf(element) + 1;
      else entry.patterns.push({ regex, count: 1 });
    }
    this.fieldPatterns[field] = entry;
  }

  /**
   * A value found by the field's learned expressions (most counted first; for
   * ORDER, TO and INVOICE only a first match within 120 characters of the end
   * of the anchor's first match), or null.
   */
  tryExtractWithPattern(field: string, text: string | null | undefined): string | null {
    if (!text) return null;
    const { patterns } = this.getFieldPatterns(field);
    if (patterns.length === 0) return null;

    const anchor = hasOwn(ANCHORS, field.toUpperCase()) ? ANCHORS[field.toUpperCase()]! : null;
    let anchorEnd: number | null | undefined; // found lazily, once
    const ordered = [...patterns].sort((a, b) => countOf(b) - countOf(a)); // stable: equal counts keep their order

    for (const element of ordered) {
      const source = isObject(element) ? element.regex : undefined;
      let re: BoundedRegex | null;
      try {
        if (typeof source !== 'string') throw new TypeError('regex is not a text');
        new RegExp(source, 'i'); // only to report a text that does not compile
        re = compileBounded(source, 'i');
      } catch (error) {
        console.warn('Invalid learned pattern regex:', source, error);
        continue;
      }
      // The built-in engine can take exponential time on learned patterns;
      // an expression outside what the bounded matcher takes is not run at all.
      if (re === null) {
        console.warn('Unsupported learned pattern regex:', source);
        continue;
      }
      const match = execBounded(re, text);
      if (!match || match.text === '') continue;
      const value = match.text.trim();
      if (value === '') continue; // white space alone counts as an empty match

      if (anchor) {
        if (anchorEnd === undefined) {
          const found = anchor.exec(text);
          anchorEnd = found ? found.index + found[0].length : null;
        }
        if (anchorEnd === null || Math.abs(match.index - anchorEnd) > ANCHOR_WINDOW) continue;
      }
      return value;
    }
    return null;
  }

  /** False once null observations make up 70 % or more of all observations. */
  predictFieldExistence(field: string): boolean {
    const { patterns, nullPatterns } = this.getFieldPatterns(field);
    const present = patterns.reduce((sum, p) => sum + countOf(p), 0);
    const absent = nullPatterns.reduce((sum, p) => sum + countOf(p), 0);
    if (present === 0 && absent === 0) return true;
    return absent / Math.max(1, present + absent) < NULL_RATIO_THRESHOLD;
  }

  /** Whether to leave the field out of the language-model request. */
  shouldSkipAI(field: string, text: string | null | undefined, currentValue?: string | null): boolean {
    if (currentValue) return false;
    return !this.predictFieldExistence(field) || this.tryExtractWithPattern(field, text) !== null;
  }

  /** The object to save as `field_patterns`: a shallow copy. */
  toJSON(): FieldPatterns {
    return { ...this.fieldPatterns };
  }
}
