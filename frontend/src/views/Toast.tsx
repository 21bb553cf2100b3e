import { toastIcon } from '../model/viewRules';

/**
 * The message box in the corner. While it shows, a new message replaces the
 * text and icon in place, so the bar runs on from where it was.
 */
export function Toast({ message, type }: { message: string | null; type: string }) {
  if (message === null) return null;
  return (
    <div class="toast" role="status">
      <span class="toast-icon">{toastIcon(type)}</span>
      <span class="toast-text" style={{ flex: '1' }}>
        {message}
      </span>
      <div class="toast-bar" />
    </div>
  );
}
