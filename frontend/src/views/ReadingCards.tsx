import { baseName } from '../model/flowContext';
import type { FileRecord } from '../model/state';

/**
 * A placeholder in the grid for each watched file whose read is slow; a file
 * listed already keeps its own card while it is read again.
 */
export function ReadingCards({ paths, records }: { paths: readonly string[]; records: readonly FileRecord[] }) {
  const listed = new Set(records.map((r) => r.filePath));
  return (
    <>
      {paths
        .filter((path) => !listed.has(path))
        .map((path) => (
          <div class="reading-card" key={path} title={path}>
            still reading {baseName(path)} …
          </div>
        ))}
    </>
  );
}
