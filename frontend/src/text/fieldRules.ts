/**
 * Field rules: `extractWithRules` finds values for the
 * field list in the noise-cleaned text with the built-in rules for ORDER, TO and
 * INV/INVOICE and one generic label rule for every other field name.
 *
 * Pure: no state, no output. Lengths and cuts count UTF-16 code units.
 */

/** Field name → value text; a field without a value has no member. */
export type ValuesMap = Record<string, string>;

const ORDER_NAME = /^ORDER$/i;
const TO_NAME = /^TO$/i;
const INVOICE_NAME = /^INV(OICE)?$/i;

// ORDER rule.
const ORDER_LABEL = /(?:ORDER\s*(?:NO\.?|NUMBER|#|REF\.?)?|P\.?O\.?\s*(?:NO\.?|#)?)\s*[:\-#]?\s*([A-Z0-9][A-Z0-9\-\/]{2,20})/i;
const HAS_DIGIT = /\d/;

// TO rule: the label search, then the line search.
const TO_LABEL =
  /(?:SHIP\s+TO|BILL\s+TO|SOLD\s+TO|CONSIGNEE)\s*[:\-]?\s*([A-Z][A-Za-z0-9\s\(\)&,.']{3,60}?)(?=\s*(?:FROM|DATE|DELIVERY|TOTAL|\n\n|$))/i;
const TO_LINE = /^TO\s*[:\-]\s*\.?\s*([A-Z][A-Za-z0-9\s\(\)&,.']{3,60}?)(?=\s*(?:FROM|DATE|DELIVERY|TOTAL|$))/im;
// TO clean-up.
const LEADING_DOT = /^\.\s*/;
const PO_BOX_TO_END = /\s+P\.?[O0]\.?\s*BOX.*/i;
const COMPANY_CUT = /^(.*?\b(?:LTD\.?|LIMITED|CO\.?|INC\.?|CORP\.?|SERVICES?\s*LTD\.?|AGENCIES?\s*LTD\.?|AGENCY))\b/i;
const WHITE_SPACE_RUN = /\s+/;

// INVOICE rule.
const INVOICE_LABEL = /(?:INVOICE\s*(?:NO\.?|#)?|INV\s*(?:NO\.?|#)?)\s*[:\-]?\s*([A-Z0-9][A-Z0-9\-\/]{1,20})/i;

// Generic label rule.
const GENERIC_SPECIALS = /[.*+?^${}()|[\]\\]/g;
const GENERIC_VALUE = String.raw`\s*[:\-]?\s*([^\n]{2,40})`;
const GENERIC_LEAD = /^[\s:#\-]+/;

// Final clean-up of every candidate.
const FINAL_LEAD = /^['":\-\s]+/;
const ASCII_ALNUM = /[a-zA-Z0-9]/;

// Next-line fallbacks (they act only on text with line breaks).
const LINE_BREAK = /\r\n|\n|\r/;
const ORDER_BARE_LABEL = /^(?:ORDER\s*(?:NO\.?|NUMBER|#)?|P\.?O\.?\s*(?:NO\.?)?)$/i;
const TO_BARE_LABEL = /^(?:SHIP\s+TO|BILL\s+TO|SOLD\s+TO|TO\s*:?)$/i;

/** F with a backslash before each of . * + ? ^ $ { } ( ) | [ ] \ ("-" and "/" stay). */
export function escapeLabel(field: string): string {
  return field.replace(GENERIC_SPECIALS, '\\$&');
}

interface GenericPatterns {
  label: RegExp;
  bareLine: RegExp;
}

// Field names come from a short user list; each name's expressions are built once.
const genericPatterns = new Map<string, GenericPatterns>();

function genericPatternsFor(field: string): GenericPatterns {
  let patterns = genericPatterns.get(field);
  if (!patterns) {
    const escaped = escapeLabel(field);
    patterns = {
      label: new RegExp(escaped + GENERIC_VALUE, 'i'),
      bareLine: new RegExp('^' + escaped + String.raw`\s*[:\-]?$`, 'i'),
    };
    genericPatterns.set(field, patterns);
  }
  return patterns;
}

/** The text's lines, each trimmed, empty ones dropped. */
function linesOf(text: string): string[] {
  return text
    .split(LINE_BREAK)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

/**
 * Goes down the lines that are a bare label (`isLabel`) until the line after
 * one qualifies, and yields what `take` makes of that line.
 */
function nextLineFallback(
  text: string,
  isLabel: (line: string) => boolean,
  qualifies: (line: string) => boolean,
  take: (line: string) => string,
): string | null {
  const lines = linesOf(text);
  for (let i = 0; i + 1 < lines.length; i++) {
    const next = lines[i + 1]!;
    if (isLabel(lines[i]!) && qualifies(next)) return take(next);
  }
  return null;
}

function orderRule(text: string): string | null {
  const match = ORDER_LABEL.exec(text);
  if (match) {
    const code = match[1]!.trim();
    if (HAS_DIGIT.test(code)) return code;
  }
  return nextLineFallback(
    text,
    (line) => ORDER_BARE_LABEL.test(line),
    (line) => HAS_DIGIT.test(line),
    (line) => line.split(WHITE_SPACE_RUN)[0]!.slice(0, 40),
  );
}

/** The TO clean-up: leading dot, post-office box, company cut or five words. */
export function cleanToValue(candidate: string): string {
  const text = candidate.replace(LEADING_DOT, '').replace(PO_BOX_TO_END, '').trim();
  const company = COMPANY_CUT.exec(text);
  if (company) return company[1]!.trim();
  return text.split(WHITE_SPACE_RUN).filter(Boolean).slice(0, 5).join(' ');
}

function toRule(text: string): string | null {
  const match = TO_LABEL.exec(text) ?? TO_LINE.exec(text);
  if (match) return cleanToValue(match[1]!.trim());
  const fallback = nextLineFallback(
    text,
    (line) => TO_BARE_LABEL.test(line),
    (line) => line.length >= 3,
    (line) => line.slice(0, 60),
  );
  return fallback === null ? null : cleanToValue(fallback);
}

function invoiceRule(text: string): string | null {
  const match = INVOICE_LABEL.exec(text);
  return match ? match[1]!.trim() : null;
}

function genericRule(text: string, field: string): string | null {
  const patterns = genericPatternsFor(field);
  const upperField = field.toUpperCase();
  const match = patterns.label.exec(text);
  if (match) {
    const value = match[1]!.replace(GENERIC_LEAD, '').trim();
    if (value !== '' && value.toUpperCase() !== upperField) return value.slice(0, 40);
  }
  return nextLineFallback(
    text,
    (line) => patterns.bareLine.test(line),
    (line) => line.toUpperCase() !== upperField,
    (line) => line.slice(0, 40),
  );
}

/** The final clean-up: the stored value, or null when the candidate does not qualify. */
function finalCleanUp(candidate: string): string | null {
  const value = candidate.replace(FINAL_LEAD, '').trimEnd().slice(0, 40);
  return value.length >= 2 && ASCII_ALNUM.test(value) ? value : null;
}

/** The candidate of the rule that the field name chooses, before the final clean-up. */
function ruleCandidate(text: string, field: string): string | null {
  if (ORDER_NAME.test(field)) return orderRule(text);
  if (TO_NAME.test(field)) return toRule(text);
  if (INVOICE_NAME.test(field)) return invoiceRule(text);
  return genericRule(text, field);
}

/**
 * Values for the fields of the list, each by its own rule, independently of
 * the others: one member per field whose rule found a value.
 */
export function extractWithRules(text: string | null | undefined, fields: readonly string[]): ValuesMap {
  const values: ValuesMap = {};
  const source = text ?? '';
  for (const field of fields) {
    const candidate = ruleCandidate(source, field);
    if (candidate === null) continue;
    const value = finalCleanUp(candidate);
    if (value !== null) values[field] = value;
  }
  return values;
}
