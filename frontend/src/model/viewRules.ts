/** The small text rules of the views, apart from the components so they can be tested alone. */
import { baseName } from './actions';

/** How many UTF-16 code units of the raw text a card's box shows. */
export const RAW_TEXT_PREVIEW_LENGTH = 800;

/**
 * The port text read as a leading integer: leading blanks skipped, an
 * optional sign, then digits (hexadecimal after "0x"); null when that gives
 * no number.
 */
export function parsePortText(text: string): number | null {
  const value = Number.parseInt(text);
  return Number.isNaN(value) ? null : value;
}

/** The name that the add box adds for `text`, or null when it adds nothing. */
export function fieldToAdd(text: string, fields: readonly string[]): string | null {
  const name = text.trim().toUpperCase();
  return name !== '' && !fields.includes(name) ? name : null;
}

/** The first 800 code units of the raw text, with "…" when it is longer. */
export function rawTextPreview(rawText: string): string {
  return rawText.length > RAW_TEXT_PREVIEW_LENGTH ? `${rawText.slice(0, RAW_TEXT_PREVIEW_LENGTH)}…` : rawText;
}

export function watchStatusText(watching: boolean, folder: string | null): string {
  if (!watching) return 'Not watching';
  return `Watching ${baseName(folder ?? '') || 'folder'}`;
}

const TOAST_ICONS: Readonly<Record<string, string>> = Object.freeze({
  success: '✅',
  error: '❌',
  warn: '⚠️',
  info: 'ℹ️',
});

export function toastIcon(type: string): string {
  return Object.hasOwn(TOAST_ICONS, type) ? TOAST_ICONS[type] : TOAST_ICONS.info;
}

/** The start-up overlay's machine line: host, " · ", then the addresses or "N/A". */
export function machineLine(hostname: string, ips: readonly string[]): string {
  return `${hostname} \u00a0·\u00a0 ${ips.length > 0 ? ips.join(', ') : 'N/A'}`;
}

/** The alert text of a failed SSH connection. */
export function sshFailureText(answer: { ok?: boolean; error?: unknown } | null): string {
  const error = answer?.error;
  return `SSH Connection failed: ${typeof error === 'string' && error !== '' ? error : 'Connection error — check host/credentials'}`;
}
