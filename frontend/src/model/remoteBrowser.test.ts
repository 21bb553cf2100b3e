import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invokeCommand, setFrameworkLoaders } from '../bridge/bridge';
import {
  REMOTE_POLL_MS,
  SILENT_SERVER_TOAST,
  SILENT_SERVER_WATCH_TOAST,
  browseRemote,
  createRemoteBrowserState,
  leaveRemoteBrowsers,
  loadRemoteFile,
  reporting,
  showRemoteBrowser,
  stopRemotePoll,
  toggleRemoteWatch,
  type RemoteBrowserProps,
} from './remoteBrowser';
import { forgetRemoteWatches, remoteWatchesEndedWithPage } from './remoteWatchNotes';
import { deferred, fakeNative, installFakeBridge, wholeFile, withTimers } from './testing';

const entry = (dir: string, name: string) => ({ name, path: `${dir === '/' ? '' : dir}/${name}`, size: 10 });
/** The content of a remote file: it looks whole. */
const content = (path: string) => wholeFile(`bytes of ${path}`);
const b64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));

/** A remote machine: folders of PDF names; a missing folder rejects the listing. */
function remote(folders: Record<string, string[]>) {
  const unreadable = new Set<string>();
  const bridge = installFakeBridge({
    ssh_list_files: (args) => {
      const dir = args.remotePath as string;
      const names = folders[dir];
      if (!names) throw 'No such file';
      return { ok: true, files: names.map((n) => entry(dir, n)) };
    },
    // The native side settles the file before it answers.
    ssh_read_file: fakeNative((args) => {
      const path = args.remotePath as string;
      if (unreadable.has(path)) throw 'Not connected';
      return { ok: true, buffer: b64(content(path)) };
    }).read,
  });
  const loaded: string[] = [];
  const errors: string[] = [];
  const tooLarge: string[] = [];
  const props: RemoteBrowserProps = {
    onLoadFile: async (name, filePath, bytes, isRemote) => {
      expect(isRemote).toBe(true);
      expect(bytes).toEqual(content(filePath));
      loaded.push(`${name}@${filePath}`);
    },
    onError: (text) => errors.push(text),
    onTooLarge: (name, filePath, isRemote, text) => tooLarge.push(`${name}@${filePath} ${isRemote} ${text}`),
  };
  return { bridge, folders, unreadable, loaded, errors, tooLarge, props };
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  forgetRemoteWatches();
});

afterEach(() => {
  leaveRemoteBrowsers();
  setFrameworkLoaders(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('Browse and Load', () => {
  it('lists the root and loads an entry under its path, without touching knownPaths', async () => {
    vi.useFakeTimers();
    const r = remote({ '/': ['a.pdf', 'B.PDF'] });
    const state = createRemoteBrowserState();
    const listing = browseRemote(state, r.props);
    expect(state.isListing.value).toBe(true);
    await listing;
    expect(state.isListing.value).toBe(false);
    expect(state.remoteEntries.value.map((e) => e.path)).toEqual(['/a.pdf', '/B.PDF']);
    expect(state.knownPaths.size).toBe(0);
    await withTimers(loadRemoteFile(state, r.props, '/a.pdf', 'a.pdf'));
    await withTimers(loadRemoteFile(state, r.props, '/a.pdf', 'a.pdf')); // a second record of it
    expect(r.loaded).toEqual(['a.pdf@/a.pdf', 'a.pdf@/a.pdf']);
    // One settled read each (the native side looks twice, to be sure the file is whole).
    expect(r.bridge.commands().filter((c) => c === 'ssh_read_file')).toHaveLength(2);
  });

  it('a failed listing or read shows its error', async () => {
    const r = remote({});
    const state = createRemoteBrowserState();
    state.remoteEntries.value = [entry('/', 'old.pdf')];
    state.currentPath.value = '/nope';
    await browseRemote(state, r.props);
    expect(state.remoteEntries.value).toEqual([]);
    r.unreadable.add('/x.pdf');
    await loadRemoteFile(state, r.props, '/x.pdf', 'x.pdf');
    expect(r.errors).toEqual(['❌ SSH: failed to list files — check connection', '❌ SSH: could not read x.pdf — connection lost?']);
    expect(r.loaded).toEqual([]);
  });
});

describe('Load of a file still being uploaded', () => {
  it.each<[string, (read: number) => Uint8Array, string[], string[]]>([
    ['ends its upload: loaded whole', (read) => (read < 2 ? content('/up.pdf').slice(0, 30) : content('/up.pdf')), ['up.pdf@/up.pdf'], []],
    ['never ends it: not loaded', (read) => new Uint8Array([...content('/up.pdf').slice(0, 30), ...new Array<number>(read).fill(0x20)]), [], ['⚠ Not loaded: up.pdf is still being written']],
  ])('%s', async (_label, upload, loaded, errors) => {
    vi.useFakeTimers();
    const r = remote({});
    let read = 0;
    r.bridge.handlers.ssh_read_file = fakeNative(() => ({ ok: true, buffer: b64(upload(read++)) })).read;
    await withTimers(loadRemoteFile(createRemoteBrowserState(), r.props, '/up.pdf', 'up.pdf'), 400_000);
    expect(r.loaded).toEqual(loaded);
    expect(r.errors).toEqual(errors);
  });
});

describe('the remote poll', () => {
  it('loads only new PDFs; knownPaths is replaced only when something new is listed', async () => {
    vi.useFakeTimers();
    const r = remote({ '/d': ['a.pdf'] });
    const state = createRemoteBrowserState();
    state.currentPath.value = '/d';
    await toggleRemoteWatch(state, r.props);
    // Looked at after each tick's loads, which read a whole file once more 250 ms later.
    await vi.advanceTimersByTimeAsync(250);
    expect(state.remoteWatching.value).toBe(true);
    expect([...state.knownPaths]).toEqual(['/d/a.pdf']);
    expect(r.loaded).toEqual([]); // what was there at the start is not loaded

    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    expect(r.loaded).toEqual([]);

    // a.pdf disappears: nothing new, so knownPaths keeps it and its return is not loaded.
    r.folders['/d'] = [];
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    expect([...state.knownPaths]).toEqual(['/d/a.pdf']);
    r.folders['/d'] = ['a.pdf', 'b.pdf'];
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    expect(r.loaded).toEqual(['b.pdf@/d/b.pdf']);
    expect([...state.knownPaths]).toEqual(['/d/a.pdf', '/d/b.pdf']);

    // a.pdf leaves; c.pdf replaces the set; a.pdf coming back is new again.
    r.folders['/d'] = ['b.pdf', 'c.pdf'];
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    r.folders['/d'] = ['a.pdf', 'b.pdf', 'c.pdf'];
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    expect(r.loaded).toEqual(['b.pdf@/d/b.pdf', 'c.pdf@/d/c.pdf', 'a.pdf@/d/a.pdf']);
    stopRemotePoll(state);
  });

  it('each tick lists the path as typed then; a failed listing loads nothing; a failed read is not retried', async () => {
    vi.useFakeTimers();
    const r = remote({ '/': [], '/e': ['x.pdf', 'y.pdf'] });
    const state = createRemoteBrowserState();
    await toggleRemoteWatch(state, r.props);
    await vi.advanceTimersByTimeAsync(250);
    state.currentPath.value = '/missing'; // half typed, say
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    expect(r.errors).toEqual(['❌ SSH: failed to list files — check connection']);
    expect(state.remoteEntries.value).toEqual([]);
    r.unreadable.add('/e/x.pdf');
    state.currentPath.value = '/e';
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    expect(r.loaded).toEqual(['y.pdf@/e/y.pdf']); // the poll went on after x.pdf failed
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS * 2);
    expect(r.loaded).toEqual(['y.pdf@/e/y.pdf']);
    expect(r.errors).toHaveLength(2);
    stopRemotePoll(state);
  });

  it('a start whose first listing fails begins empty, so the first good tick loads everything', async () => {
    vi.useFakeTimers();
    const r = remote({});
    const state = createRemoteBrowserState();
    state.currentPath.value = '/f';
    await toggleRemoteWatch(state, r.props);
    await vi.advanceTimersByTimeAsync(500);
    expect(state.remoteWatching.value).toBe(true);
    r.folders['/f'] = ['p.pdf', 'q.pdf'];
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    expect(r.loaded).toEqual(['p.pdf@/f/p.pdf', 'q.pdf@/f/q.pdf']);
    stopRemotePoll(state);
  });

  it('ticks run on the timer while an earlier tick still loads, but never stack listings', async () => {
    vi.useFakeTimers();
    const r = remote({ '/': [] });
    const state = createRemoteBrowserState();
    await toggleRemoteWatch(state, r.props);
    await vi.advanceTimersByTimeAsync(250);
    const listings = () => r.bridge.commands().filter((c) => c === 'ssh_list_files').length;

    // The first tick finds a new file whose read is held: later ticks list on.
    r.folders['/'] = ['slow.pdf'];
    const read = deferred<unknown>();
    r.bridge.handlers.ssh_read_file = () => read.promise;
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    r.folders['/'] = ['slow.pdf', 'next.pdf'];
    r.bridge.handlers.ssh_read_file = (args) => ({ ok: true, buffer: b64(content(args.remotePath as string)) });
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    expect(listings()).toBe(3);
    expect(r.loaded).toEqual(['next.pdf@/next.pdf']);
    read.resolve({ ok: true, buffer: b64(content('/slow.pdf')) });
    await vi.advanceTimersByTimeAsync(250);
    expect(r.loaded).toEqual(['next.pdf@/next.pdf', 'slow.pdf@/slow.pdf']);

    // A listing slower than the period: the ticks meanwhile list nothing, the next one after it does.
    const held = deferred<unknown>();
    r.bridge.handlers.ssh_list_files = () => held.promise;
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS * 4);
    expect(listings()).toBe(4);
    held.resolve({ ok: true, files: [] });
    await vi.advanceTimersByTimeAsync(0);
    r.bridge.handlers.ssh_list_files = () => ({ ok: true, files: [] });
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    expect(listings()).toBe(5);
    stopRemotePoll(state);
  });

  it('the next click stops it, also during the first listing; removing the browser stops it', async () => {
    vi.useFakeTimers();
    const r = remote({ '/': ['a.pdf'] });
    const state = createRemoteBrowserState();
    const held = deferred<unknown>();
    r.bridge.handlers.ssh_list_files = () => held.promise;
    const starting = toggleRemoteWatch(state, r.props);
    await toggleRemoteWatch(state, r.props); // second click before the listing came
    held.resolve({ ok: true, files: [entry('/', 'a.pdf')] });
    await starting;
    expect(state.remoteWatching.value).toBe(false);
    expect(state.pollTimer).toBeNull();
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS * 2);
    expect(r.bridge.calls).toHaveLength(1);

    r.bridge.handlers.ssh_list_files = () => ({ ok: true, files: [] });
    await toggleRemoteWatch(state, r.props);
    expect(state.remoteWatching.value).toBe(true);
    await toggleRemoteWatch(state, r.props);
    expect(state.remoteWatching.value).toBe(false);
    expect(state.knownPaths.size).toBe(0); // entries and knownPaths stay as they were

    await toggleRemoteWatch(state, r.props);
    const listed = r.bridge.calls.length;
    stopRemotePoll(state); // the browser goes away
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS * 2);
    expect(r.bridge.calls).toHaveLength(listed);
    expect(vi.getTimerCount()).toBe(0);
  });
});

/** Moves the fake timers on until `count` files were loaded (within a bound of fake time). */
async function untilLoaded(r: { loaded: string[] }, count: number): Promise<void> {
  for (let step = 0; step < 4000 && r.loaded.length < count; step++) await vi.advanceTimersByTimeAsync(50);
}

/** The names of `count` PDFs. */
const many = (prefix: string, count: number) => Array.from({ length: count }, (_, i) => `${prefix}${i + 1}.pdf`);

/**
 * A watch of `/in` on host "h" that has just found `names` new; the read of
 * the first is held until the test lets it go.
 */
async function watchFinding(names: string[], shown = true) {
  const r = remote({ '/in': [] });
  r.props.host = 'h';
  const state = createRemoteBrowserState();
  if (shown) showRemoteBrowser(state, r.props);
  state.currentPath.value = '/in';
  await toggleRemoteWatch(state, r.props);
  const held = deferred<unknown>();
  const plain = r.bridge.handlers.ssh_read_file;
  r.bridge.handlers.ssh_read_file = (args) => (args.remotePath === `/in/${names[0]}` ? held.promise : plain(args));
  r.folders['/in'] = names;
  await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
  const reads = () => r.bridge.calls.filter((c) => c.command === 'ssh_read_file').map((c) => c.args.remotePath);
  expect(reads()).toEqual([`/in/${names[0]}`]);
  return { r, state, held, plain, reads };
}

describe('the remote poll ends with its watch', () => {
  it('Stop Watch during a load of many files: the load under way finishes, none begins, a new watch loads the rest', async () => {
    vi.useFakeTimers();
    const names = many('f', 30);
    const { r, state, held, reads } = await watchFinding(names);
    await toggleRemoteWatch(state, r.props); // Stop Watch
    expect(state.remoteWatching.value).toBe(false);
    held.resolve({ ok: true, buffer: b64(content('/in/f1.pdf')) });
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS * 4);
    expect(r.loaded).toEqual(['f1.pdf@/in/f1.pdf']);
    expect(new Set(reads())).toEqual(new Set(['/in/f1.pdf']));
    expect(r.errors).toEqual([]);

    // Watched again: the 29 it did not load are new, the one it loaded is not; a file that came meanwhile is new too.
    r.folders['/in'] = [...names, 'late.pdf'];
    await toggleRemoteWatch(state, r.props);
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    await untilLoaded(r, 31);
    expect(r.loaded).toEqual(['f1.pdf@/in/f1.pdf', ...[...names.slice(1), 'late.pdf'].map((n) => `${n}@/in/${n}`)]);
    stopRemotePoll(state);
  });

  it.each<[string, (state: ReturnType<typeof createRemoteBrowserState>) => void, string[]]>([
    // A Load clicked after it reports nothing either: the browser was left.
    ['switching to Local (the connection ends)', () => leaveRemoteBrowsers(), []],
    // The browser is still shown: a Load clicked after it fails as any would.
    ['a stop whose load then fails', (state) => stopRemotePoll(state), ['❌ SSH: could not read g2.pdf — connection lost?']],
  ])('%s: no further load and no error toast', async (_label, end, clickErrors) => {
    vi.useFakeTimers();
    const { r, state, held, reads } = await watchFinding(many('g', 12));
    end(state);
    r.unreadable.add('/in/g1.pdf');
    held.resolve(Promise.reject('Not connected'));
    r.bridge.handlers.ssh_read_file = () => {
      throw 'Not connected';
    };
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS * 4);
    expect(reads()).toEqual(['/in/g1.pdf']);
    expect(r.loaded).toEqual([]);
    expect(r.errors).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
    await loadRemoteFile(state, reporting(state, r.props), '/in/g2.pdf', 'g2.pdf');
    expect(r.errors).toEqual(clickErrors);
  });

  it('a burst of time-outs shows one message and stops the watch; the next Browse and Load work on the same connection once it answers', async () => {
    vi.useFakeTimers();
    const { r, state, held, plain, reads } = await watchFinding(many('s', 8));
    // Loads clicked meanwhile wait on the same silent connection.
    const waiting = many('s', 8).slice(1, 5).map(() => deferred<unknown>());
    let next = 0;
    r.bridge.handlers.ssh_read_file = () => waiting[next++].promise;
    const clicked = many('s', 8)
      .slice(1, 5)
      .map((n) => loadRemoteFile(state, reporting(state, r.props), `/in/${n}`, n));
    await vi.advanceTimersByTimeAsync(0);
    // The first time-out, then those lined up behind it at once.
    held.resolve(Promise.reject('Timeout'));
    for (const w of waiting) w.resolve(Promise.reject('Timeout'));
    await Promise.all(clicked);
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS * 3);
    expect(r.errors).toEqual([SILENT_SERVER_WATCH_TOAST]);
    expect(state.notAnswering.value).toBe(true);
    expect(state.remoteWatching.value).toBe(false);
    expect(reads()).toHaveLength(5);
    // A Browse while it is still silent tries again, and says nothing more.
    r.bridge.handlers.ssh_list_files = () => {
      throw 'Timeout';
    };
    state.currentPath.value = '/in';
    await browseRemote(state, r.props);
    expect(r.errors).toEqual([SILENT_SERVER_WATCH_TOAST]);

    // The server goes on: the same connection lists and loads, and the note goes.
    r.bridge.handlers.ssh_list_files = () => ({ ok: true, files: many('s', 8).map((n) => entry('/in', n)) });
    r.bridge.handlers.ssh_read_file = plain;
    await browseRemote(state, r.props);
    expect(state.notAnswering.value).toBe(false);
    expect(state.remoteEntries.value).toHaveLength(8);
    await withTimers(loadRemoteFile(state, reporting(state, r.props), '/in/s2.pdf', 's2.pdf'));
    expect(r.loaded).toEqual(['s2.pdf@/in/s2.pdf']);
    expect(r.bridge.commands()).not.toContain('ssh_connect');
    // A later burst is told again, once; a watch that was not running is not named.
    r.bridge.handlers.ssh_read_file = () => {
      throw 'Timeout';
    };
    for (const n of ['s3.pdf', 's4.pdf']) await loadRemoteFile(state, reporting(state, r.props), `/in/${n}`, n);
    expect(r.errors).toEqual([SILENT_SERVER_WATCH_TOAST, SILENT_SERVER_TOAST]);
  });

  it('other refusals end the silence and show as themselves; a Watch started into the silence stops with the word', async () => {
    vi.useFakeTimers();
    const r = remote({ '/in': ['a.pdf'] });
    const state = createRemoteBrowserState();
    showRemoteBrowser(state, r.props);
    r.bridge.handlers.ssh_read_file = () => {
      throw 'Timeout';
    };
    await loadRemoteFile(state, reporting(state, r.props), '/in/a.pdf', 'a.pdf');
    r.bridge.handlers.ssh_read_file = () => {
      throw 'session closed';
    };
    await loadRemoteFile(state, reporting(state, r.props), '/in/a.pdf', 'a.pdf');
    expect(state.notAnswering.value).toBe(false);
    r.bridge.handlers.ssh_list_files = () => {
      throw 'Timeout';
    };
    state.currentPath.value = '/in';
    await toggleRemoteWatch(state, r.props);
    expect(state.remoteWatching.value).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    expect(r.errors).toEqual([SILENT_SERVER_TOAST, '❌ SSH: could not read a.pdf — connection lost?', SILENT_SERVER_WATCH_TOAST]);
  });

  it('the calls of an earlier connection, or of a browser left, never mark the current one', async () => {
    vi.useFakeTimers();
    const r = remote({ '/': ['a.pdf'] });
    r.bridge.handlers.ssh_connect = () => ({ hostname: 'h', ok: true });
    const first = createRemoteBrowserState();
    const leave = showRemoteBrowser(first, r.props);
    const old = deferred<unknown>();
    r.bridge.handlers.ssh_read_file = () => old.promise;
    const waiting = loadRemoteFile(first, reporting(first, r.props), '/a.pdf', 'a.pdf');
    await vi.advanceTimersByTimeAsync(0);
    // Switch Source and a new connection while the old read waits on the held server.
    await invokeCommand('ssh_connect', { host: 'h', port: 22, username: 'u', password: 'p' });
    leave();
    const current = createRemoteBrowserState();
    showRemoteBrowser(current, r.props);
    old.resolve(Promise.reject('Timeout'));
    await waiting;
    expect(current.notAnswering.value).toBe(false);
    expect(first.notAnswering.value).toBe(false);
    // A failure of its own connection does mark it.
    r.bridge.handlers.ssh_read_file = () => {
      throw 'Timeout';
    };
    await loadRemoteFile(current, reporting(current, r.props), '/a.pdf', 'a.pdf');
    expect(current.notAnswering.value).toBe(true);
    expect(r.errors).toEqual([SILENT_SERVER_TOAST]);
  });
});

describe('a watch after the page was lost', () => {
  it('is noted as ended; a new watch of the folder loads what the lost one had not loaded and what came meanwhile', async () => {
    vi.useFakeTimers();
    const names = many('p', 6);
    const { r, held } = await watchFinding(['old.pdf']);
    held.resolve({ ok: true, buffer: b64(content('/in/old.pdf')) });
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS - 1);
    // The next finding: p1 loads, p2's read is under way when the page goes.
    const p2 = deferred<unknown>();
    r.bridge.handlers.ssh_read_file = (args) =>
      args.remotePath === '/in/p2.pdf' ? p2.promise : { ok: true, buffer: b64(content(args.remotePath as string)) };
    r.folders['/in'] = ['old.pdf', ...names];
    await vi.advanceTimersByTimeAsync(1);
    await untilLoaded(r, 2);
    await vi.advanceTimersByTimeAsync(300);
    expect(r.loaded).toEqual(['old.pdf@/in/old.pdf', 'p1.pdf@/in/p1.pdf']);
    // The page is lost here: its timers and state go with it, its note stays.
    vi.clearAllTimers();
    expect(remoteWatchesEndedWithPage().map((w) => [w.host, w.folder])).toEqual([['h', '/in']]);
    expect(remoteWatchesEndedWithPage()).toEqual([]); // told once

    r.folders['/in'] = ['old.pdf', ...names, 'meanwhile.pdf'];
    r.loaded.length = 0;
    r.bridge.handlers.ssh_read_file = (args) => ({ ok: true, buffer: b64(content(args.remotePath as string)) });
    const again = createRemoteBrowserState();
    again.currentPath.value = '/in';
    await toggleRemoteWatch(again, r.props);
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    await untilLoaded(r, 6);
    await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS);
    expect(r.loaded).toEqual(['p2', 'p3', 'p4', 'p5', 'p6', 'meanwhile'].map((n) => `${n}.pdf@/in/${n}.pdf`));
    stopRemotePoll(again);
  });

  it('a folder never watched, or watched on another host, counts its first listing as seen', async () => {
    vi.useFakeTimers();
    const { r, state, held } = await watchFinding(['x.pdf']);
    held.resolve({ ok: true, buffer: b64(content('/in/x.pdf')) });
    await vi.advanceTimersByTimeAsync(300);
    stopRemotePoll(state, r.props);
    r.folders['/in'] = ['x.pdf', 'y.pdf'];
    r.folders['/other'] = ['z.pdf'];
    r.loaded.length = 0;
    for (const [host, folder] of [['k', '/in'], ['h', '/other']]) {
      const fresh = createRemoteBrowserState();
      fresh.currentPath.value = folder;
      await toggleRemoteWatch(fresh, { ...r.props, host });
      await vi.advanceTimersByTimeAsync(REMOTE_POLL_MS * 2);
      stopRemotePoll(fresh);
    }
    expect(r.loaded).toEqual([]);
  });
});
