import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { RemoteFileEntry } from '../bridge/bridge';
import { WHOLE_LIST_ROWS, visibleRange } from './listWindow';
import {
  NOT_ANSWERING_NOTE,
  browseRemote,
  createRemoteBrowserState,
  loadRemoteFile,
  reporting,
  showRemoteBrowser,
  toggleRemoteWatch,
  type RemoteBrowserProps,
  type RemoteBrowserState,
} from '../model/flows';

/** A row's height until one drawn row has been measured. */
const ROW_GUESS_PX = 43;

/**
 * The listed files in their order. A folder of hundreds of thousands of PDFs
 * would cost the page gigabytes and minutes of layout as rows: a long list
 * draws the rows in view and keeps the rest as room to scroll through.
 */
function FileRows({
  state,
  props,
  entries,
}: {
  state: RemoteBrowserState;
  props: RemoteBrowserProps;
  entries: readonly RemoteFileEntry[];
}) {
  const list = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(200);
  const [rowHeight, setRowHeight] = useState(ROW_GUESS_PX);
  const listing = state.isListing.value;
  const polling = state.remoteWatching.value;
  const [first, end] = visibleRange(entries.length, scrollTop, viewHeight, rowHeight);
  const windowed = entries.length > WHOLE_LIST_ROWS;

  useLayoutEffect(() => {
    const el = list.current;
    if (!el || !windowed) return;
    if (el.clientHeight > 0 && el.clientHeight !== viewHeight) setViewHeight(el.clientHeight);
    const row = el.querySelector<HTMLElement>('.remote-file-item');
    const measured = row?.offsetHeight ?? 0;
    if (measured > 0 && measured !== rowHeight) setRowHeight(measured);
    // A new, shorter list leaves the old scroll position past its end.
    if (el.scrollTop !== scrollTop) setScrollTop(el.scrollTop);
  });

  return (
    <div
      class="remote-file-list"
      ref={list}
      onScroll={windowed ? (e) => setScrollTop(e.currentTarget.scrollTop) : undefined}
    >
      {polling && <div class="remote-note">👁 Watching for new PDFs every 5s…</div>}
      {windowed && first > 0 && <div aria-hidden="true" style={{ height: `${first * rowHeight}px` }} />}
      {entries.slice(first, end).map((entry) => (
        <div class="remote-file-item" key={entry.path}>
          <span>{`📄 ${entry.name}`}</span>
          <button
            type="button"
            class="btn btn-primary btn-sm"
            onClick={() => void loadRemoteFile(state, reporting(state, props), entry.path, entry.name)}
          >
            Load
          </button>
        </div>
      ))}
      {windowed && end < entries.length && (
        <div aria-hidden="true" style={{ height: `${(entries.length - end) * rowHeight}px` }} />
      )}
      {entries.length === 0 && !listing && <div class="remote-note">No PDF files found</div>}
      {listing && <div class="remote-note">Loading…</div>}
    </div>
  );
}

/** The remote folder's PDF files; exists while the source is remote, with fresh state each time. */
export function RemoteBrowser(props: RemoteBrowserProps) {
  const state = useMemo(createRemoteBrowserState, []);
  useEffect(() => showRemoteBrowser(state, props), []);

  const listing = state.isListing.value;
  const polling = state.remoteWatching.value;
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
      {state.notAnswering.value && (
        <div class="remote-not-answering" role="status">
          {NOT_ANSWERING_NOTE}
        </div>
      )}
      <FileRows state={state} props={props} entries={state.remoteEntries.value} />
    </div>
  );
}
