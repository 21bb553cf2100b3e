import { baseName } from '../model/flowContext';
import type { FileRecord } from '../model/state';

/** Slow reads shown by name; the rest are counted on one card. */
export const NAMED_READS = 3;

/**
 * The watched files not listed yet that the grid still waits for: a
 * placeholder for each of the first few slow reads, one card counting the
 * other slow reads, and one counting the files whose bytes wait their turn
 * to be opened. A dump of a thousand files shows three cards, not a
 * thousand. A file listed already keeps its own card while it is read again.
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
  const listed = new Set(records.map((r) => r.filePath));
  const queued = waiting.filter((path) => path !== '' && !listed.has(path));
  const inLine = new Set(queued);
  const reading = paths.filter((path) => !listed.has(path) && !inLine.has(path));
  const more = reading.length - NAMED_READS;
  return (
    <>
      {reading.slice(0, NAMED_READS).map((path) => (
        <div class="reading-card" key={path} title={path}>
          still reading {baseName(path)} …
        </div>
      ))}
      {more > 0 && (
        <div class="reading-card" key="more-reading">
          still reading {more} more {more === 1 ? 'file' : 'files'} …
        </div>
      )}
      {queued.length > 0 && (
        <div class="reading-card" key="waiting" title={queued.slice(0, 20).map(baseName).join('\n')}>
          {queued.length} {queued.length === 1 ? 'file waits its' : 'files wait their'} turn …
        </div>
      )}
    </>
  );
}
