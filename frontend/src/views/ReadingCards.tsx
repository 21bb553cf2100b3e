import { baseName } from '../model/flowContext';
import { readingSummary } from '../model/reading';
import type { FileRecord } from '../model/state';

/**
 * Placeholders in the grid for the watched files it waits for (see
 * `readingSummary`); a file listed already keeps its own card while it is
 * read again.
 */
export function ReadingCards({
  paths,
  waiting,
  records,
}: {
  paths: readonly string[];
  waiting: readonly string[];
  records: readonly FileRecord[];
}) {
  const summary = readingSummary(paths, waiting, new Set(records.map((r) => r.filePath)));
  const more = summary.moreReading;
  return (
    <>
      {summary.named.map((path) => (
        <div class="reading-card" key={path} title={path}>
          still reading {baseName(path)} …
        </div>
      ))}
      {more > 0 && (
        <div class="reading-card" key="more-reading">
          still reading {more} more {more === 1 ? 'file' : 'files'} …
        </div>
      )}
      {summary.waiting > 0 && (
        <div class="reading-card" key="waiting">
          {summary.waiting} {summary.waiting === 1 ? 'file waits its' : 'files wait their'} turn …
        </div>
      )}
    </>
  );
}
