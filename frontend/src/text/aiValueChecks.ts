/**
 * AI value checks: which fields to ask the language
 * model for (`fieldsForAI`, with the company test `isNotCompany`), and how its
 * answer is accepted, cleaned and merged (`cleanAIValue` inside `mergeAI`).
 *
 * Pure: no state; `mergeAI` writes one console line per field that it changes
 * or rejects. Lengths and cuts count UTF-16 code units.
 */
import type { ValuesMap } from './fieldRules';

const COMPANY_WORD = /\b(LIMITED|LTD\.?|INC\.?|CORP\.?|LLC|COMPANY)\b/i;

const EDGE_QUOTES = /^['"]+|['"]+$/g;
const CONTROL_CHARS = /[\x00-\x1F\x7F]+/g;
const WHITE_SPACE_RUNS = /\s+/g;
const DIGIT = /[0-9]/;
const ORDER_MARK = /PO|JQZ|PO-?/i;
const NOT_ASCII_LETTER = /[^A-Za-z]/g;
const ASCII_ALNUM = /[A-Za-z0-9]/;

const hasOwn = (object: object, key: string): boolean => Object.prototype.hasOwnProperty.call(object, key);

/** The value of `field` in the map, or undefined. */
function valueOf(values: ValuesMap, field: string): string | undefined {
  return hasOwn(values, field) ? values[field] : undefined;
}

/** An absent value and the empty text both count as no value. */
function isEmptyValue(value: string | null | undefined): boolean {
  return value === undefined || value === null || value === '';
}

const isToField = (field: string): boolean => field.toUpperCase() === 'TO';

/** True when the value is empty or holds none of the company words. */
export function isNotCompany(value: string | null | undefined): boolean {
  if (isEmptyValue(value)) return true;
  return !COMPANY_WORD.test(value!);
}

/** The fields, in list order, that the language model is to be asked for. */
export function fieldsForAI(values: ValuesMap, fields: readonly string[]): string[] {
  return fields.filter((field) => {
    const value = valueOf(values, field);
    return isToField(field) ? isEmptyValue(value) || isNotCompany(value) : isEmptyValue(value);
  });
}

/** The accepted, cleaned value text of an AI answer member, or null. */
export function cleanAIValue(value: unknown, field: string): string | null {
  if (typeof value !== 'string' || value === '') return null;
  const text = value
    .trim()
    .replace(EDGE_QUOTES, '')
    .replace(CONTROL_CHARS, '')
    .replace(WHITE_SPACE_RUNS, ' ');
  if (text === '') return null;
  switch (field.toUpperCase()) {
    case 'ORDER':
      if (!DIGIT.test(text) && !ORDER_MARK.test(text)) return null;
      return text.slice(0, 60);
    case 'TO':
      if (text.replace(NOT_ASCII_LETTER, '').length < 3) return null;
      return text.slice(0, 80);
    default:
      if (!ASCII_ALNUM.test(text)) return null;
      return text.slice(0, 60);
  }
}

/** A rejected raw value that is worth a log line (not absent, null, false, 0 or ""). */
function isLoggableRaw(raw: unknown): boolean {
  if (typeof raw === 'string') return raw !== '';
  if (typeof raw === 'number') return raw !== 0; // NaN cannot come from JSON
  if (typeof raw === 'boolean') return raw;
  return typeof raw === 'object' && raw !== null;
}

/** The raw value in its text form, as a template literal writes it. */
function textForm(raw: unknown): string {
  try {
    return String(raw);
  } catch {
    // An object whose toString/valueOf members are not functions (possible in
    // a JSON answer such as {"toString": "x"}) cannot be converted.
    try {
      return JSON.stringify(raw) ?? typeof raw;
    } catch {
      return typeof raw;
    }
  }
}

/**
 * A new values map: the AI answer's values for the fields that had none (and,
 * for TO, for a value that is not company-like). The input map is not changed;
 * a member counts for a field only when its name equals the field name exactly.
 */
export function mergeAI(values: ValuesMap, aiFields: unknown, fields: readonly string[]): ValuesMap {
  const result: ValuesMap = { ...values };
  const answer = typeof aiFields === 'object' && aiFields !== null ? (aiFields as Record<string, unknown>) : {};
  for (const field of fields) {
    const current = valueOf(values, field);
    const raw = hasOwn(answer, field) ? answer[field] : undefined;
    const clean = cleanAIValue(raw, field);
    if (isToField(field)) {
      if (!(isEmptyValue(current) || isNotCompany(current))) continue;
      if (clean !== null) {
        result[field] = clean;
        console.log(`[mergeAI] TO replaced by AI value: ${clean}`);
      } else {
        console.log(`[mergeAI] TO AI value rejected: ${textForm(raw)}`);
      }
    } else {
      if (!isEmptyValue(current)) continue;
      if (clean !== null) {
        result[field] = clean;
        console.log(`[mergeAI] ${field} set from AI: ${clean}`);
      } else if (isLoggableRaw(raw)) {
        console.log(`[mergeAI] ${field} AI value rejected: ${textForm(raw)}`);
      }
    }
  }
  return result;
}
