/** The proposed file name of a record's values. */
import type { ValuesMap } from '../text/fieldRules';

const NOT_NAME_CHAR = /[^a-zA-Z0-9\-_.]/g;
const DASH_RUN = /-+/g;
const EDGE_DASH = /^-|-$/g;

/**
 * The values in field-list order, each cleaned to A-Z, a-z, 0-9, "-", "_" and
 * "." (per UTF-16 code unit), joined by "_", then ".pdf"; without any value,
 * "unnamed_" and the UTC time of `now`.
 */
export function buildFileName(values: ValuesMap, fields: readonly string[], now: Date = new Date()): string {
  const parts: string[] = [];
  for (const field of fields) {
    const value = Object.prototype.hasOwnProperty.call(values, field) ? values[field] : undefined;
    const trimmed = typeof value === 'string' ? value.trim() : '';
    if (trimmed === '') continue;
    parts.push(trimmed.replace(NOT_NAME_CHAR, '-').replace(DASH_RUN, '-').replace(EDGE_DASH, ''));
  }
  const stem = parts.length > 0 ? parts.join('_') : `unnamed_${now.toISOString().replace(/[:.]/g, '-')}`;
  return `${stem}.pdf`;
}
