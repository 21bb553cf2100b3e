import type { Stats as StatsValue } from '../model/state';

const TILES: readonly (readonly [keyof StatsValue, string])[] = [
  ['total', 'Total'],
  ['processed', 'Processed'],
  ['renamed', 'Renamed'],
  ['selected', 'Selected'],
];

export function Stats({ stats }: { stats: StatsValue }) {
  return (
    <div class="stats">
      {TILES.map(([key, label]) => (
        <div class="stat" key={key}>
          <div class="stat-n">{stats[key]}</div>
          <div class="stat-label">{label}</div>
        </div>
      ))}
    </div>
  );
}
