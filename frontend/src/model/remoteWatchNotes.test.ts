import { afterEach, describe, expect, it, vi } from 'vitest';

/** A session storage of `quota` characters, kept across a reload of the modules (as the window's is). */
function sessionStore(quota = Infinity) {
  const items = new Map<string, string>();
  const store = {
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => {
      if (value.length > quota) throw new DOMException('full', 'QuotaExceededError');
      items.set(key, value);
    },
    removeItem: (key: string) => void items.delete(key),
  };
  vi.stubGlobal('sessionStorage', store);
  return items;
}

/** The module as a reloaded page gets it: nothing in memory. */
const freshPage = async () => {
  vi.resetModules();
  return import('./remoteWatchNotes');
};

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('remote watch notes', () => {
  it('outlive the page in session storage; a running watch is told as ended once', async () => {
    sessionStore();
    const first = await freshPage();
    first.noteRemoteWatch('h', '/in/', true, ['/in/a.pdf']);
    first.noteRemoteWatch('h', '/done', false, ['/done/x.pdf']);
    const next = await freshPage();
    expect(next.remoteWatchesEndedWithPage()).toEqual([{ host: 'h', folder: '/in', running: true, seen: ['/in/a.pdf'] }]);
    expect(next.remoteWatchesEndedWithPage()).toEqual([]);
    expect(next.seenBefore('h', '/in')).toEqual(new Set(['/in/a.pdf']));
    expect(next.seenBefore('h', '/')).toBeNull();
    expect(next.seenBefore('other', '/in')).toBeNull();
  });

  it('keep the newest folders only, and no paths past the bound', async () => {
    sessionStore();
    const notes = await freshPage();
    for (let i = 0; i <= notes.NOTES_KEPT; i++) notes.noteRemoteWatch('h', `/f${i}`, false, [`/f${i}/a.pdf`]);
    expect(notes.seenBefore('h', '/f0')).toBeNull();
    expect(notes.seenBefore('h', `/f${notes.NOTES_KEPT}`)).toEqual(new Set([`/f${notes.NOTES_KEPT}/a.pdf`]));
    const long = Array.from({ length: notes.SEEN_CHARS_KEPT / 20 }, (_, i) => `/big/${String(i).padStart(15, '0')}.pdf`);
    notes.noteRemoteWatch('h', '/big', true, long);
    expect(notes.seenBefore('h', '/big')).toBeNull();
    expect(notes.remoteWatchesEndedWithPage()).toEqual([{ host: 'h', folder: '/big', running: true, seen: null }]);
  });

  it('a storage that is full or missing leaves the note in the page', async () => {
    const items = sessionStore(10);
    const full = await freshPage();
    full.noteRemoteWatch('h', '/in', true, ['/in/a.pdf']);
    expect(items.size).toBe(0);
    expect(full.seenBefore('h', '/in')).toEqual(new Set(['/in/a.pdf']));
    vi.unstubAllGlobals();
    const none = await freshPage();
    none.noteRemoteWatch('h', '/in', false, []);
    expect(none.seenBefore('h', '/in')).toEqual(new Set());
  });
});
