/**
 * The page's process was lost (killed for memory, or crashed) and the native
 * side loaded the page again: what its address says about the loss, and the
 * message the window shows for it.
 */

export type PageLossReason = 'memory' | 'crashed' | 'stopped';

export interface PageLoss {
  reason: PageLossReason;
  /** Losses within the span the native side counts, this one included. */
  losses: number;
  /** The folder the native watch goes on watching. */
  watchFolder: string | null;
  /** Names of the files the lost page had read, the first few. */
  files: string[];
  /** How many more it had read. */
  moreFiles: number;
  /** The remote watches that ran in the lost page (they ended with it). */
  remoteWatches?: readonly { host: string; folder: string; seen: readonly string[] | null }[];
}

const REASONS: readonly PageLossReason[] = ['memory', 'crashed', 'stopped'];

/** The query's keys that tell of a loss. */
export const PAGE_LOSS_KEYS: readonly string[] = ['lost', 'losses', 'watch', 'file', 'more'];

const count = (text: string | null): number => {
  const n = text !== null && /^\d+$/.test(text) ? Number(text) : 0;
  return Number.isSafeInteger(n) ? n : 0;
};

/**
 * The folder the native watch watches, as the window layer sets it on
 * `window.__VELCOR_WATCH__` before the page's scripts run; null when none runs
 * or nothing is set (outside the window).
 */
export function readNativeWatch(state: unknown): string | null {
  if (typeof state !== 'object' || state === null) return null;
  const folder = (state as { folder?: unknown }).folder;
  return typeof folder === 'string' && folder !== '' ? folder : null;
}

/** The loss the address's query tells of (`?lost=…`), or null for a page loaded as usual. */
export function readPageLoss(search: string): PageLoss | null {
  const query = new URLSearchParams(search);
  const reason = query.get('lost');
  if (reason === null) return null;
  const watch = query.get('watch');
  return {
    reason: (REASONS as readonly string[]).includes(reason) ? (reason as PageLossReason) : 'crashed',
    losses: Math.max(1, count(query.get('losses'))),
    watchFolder: watch !== null && watch !== '' ? watch : null,
    files: query.getAll('file').filter((name) => name !== ''),
    moreFiles: count(query.get('more')),
  };
}

const TITLES: Record<PageLossReason, string> = {
  memory: 'The window ran out of memory and was loaded again',
  crashed: 'The window crashed and was loaded again',
  stopped: 'The window was stopped and loaded again',
};

const folderName = (folder: string): string => {
  const trimmed = folder.replace(/[/\\]+$/, '');
  return trimmed.slice(Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\')) + 1) || folder;
};

/** The message's title and its lines, in the words a user reads. */
export function pageLossMessage(loss: PageLoss): { title: string; lines: string[] } {
  const lines: string[] = [];
  if (loss.files.length > 0) {
    const more = loss.moreFiles > 0 ? ` and ${loss.moreFiles} more` : '';
    lines.push(`Its list of files was lost: ${loss.files.join(', ')}${more}. Load them again to go on.`);
  }
  if (loss.watchFolder !== null) {
    lines.push(`Still watching “${folderName(loss.watchFolder)}”: new files there are handled as before.`);
  }
  for (const remote of loss.remoteWatches ?? []) {
    const watched = `The watch of “${folderName(remote.folder)}” on ${remote.host} stopped with the page`;
    lines.push(
      remote.seen !== null
        ? `${watched}. Connect and watch it again: the files that came meanwhile are loaded then.`
        : `${watched}. Files that came meanwhile are not loaded on their own: Browse and Load them.`,
    );
  }
  lines.push('Your files are safe: a Rename under way either finished or never started.');
  if (loss.losses > 1) lines.push(`This has happened ${loss.losses} times within 2 minutes.`);
  return { title: TITLES[loss.reason], lines };
}
