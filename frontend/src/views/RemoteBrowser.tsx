import { useEffect, useMemo } from 'preact/hooks';
import {
  browseRemote,
  createRemoteBrowserState,
  loadRemoteFile,
  stopRemotePoll,
  toggleRemoteWatch,
  type RemoteBrowserProps,
} from '../model/flows';

/** The remote folder's PDF files; exists while the source is remote, with fresh state each time. */
export function RemoteBrowser(props: RemoteBrowserProps) {
  const state = useMemo(createRemoteBrowserState, []);
  useEffect(() => () => stopRemotePoll(state), []);

  const listing = state.isListing.value;
  const polling = state.remoteWatching.value;
  const entries = state.remoteEntries.value;
  return (
    <div class="remote-browser">
      <h3>🌐 Remote File Browser</h3>
      <div class="remote-path-row">
        <input
          type="text"
          placeholder="/home/user/pdfs"
          value={state.currentPath.value}
          onInput={(e) => {
            state.currentPath.value = e.currentTarget.value;
          }}
        />
        <div style={{ display: 'flex', gap: '8px' }}>
          <button
            type="button"
            class="btn btn-primary btn-sm"
            disabled={listing}
            onClick={() => void browseRemote(state, props)}
          >
            {listing ? '...' : 'Browse'}
          </button>
          <button
            type="button"
            class={polling ? 'btn btn-sm btn-watch-stop' : 'btn btn-sm btn-outline-blue'}
            onClick={() => void toggleRemoteWatch(state, props)}
          >
            {polling ? '⏹ Stop Watch' : '👁 Watch'}
          </button>
        </div>
      </div>
      <div class="remote-file-list">
        {polling && <div class="remote-note">👁 Watching for new PDFs every 5s…</div>}
        {entries.map((entry) => (
          <div class="remote-file-item" key={entry.path}>
            <span>{`📄 ${entry.name}`}</span>
            <button
              type="button"
              class="btn btn-primary btn-sm"
              onClick={() => void loadRemoteFile(state, props, entry.path, entry.name)}
            >
              Load
            </button>
          </div>
        ))}
        {entries.length === 0 && !listing && <div class="remote-note">No PDF files found</div>}
        {listing && <div class="remote-note">Loading…</div>}
      </div>
    </div>
  );
}
