import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import { settleFile } from './bytesOnDisk';
import { resetCacheCycles } from './cacheCycle';
import { buildFileName } from './fileName';
import { renameAll, renameOne } from './rename';
import { fakeApp, fakeCacheFile, fakeNative, installFakeBridge, NATIVE_SETTLE, withTimers, wholeFile } from './testing';

/** A file that looks whole, as the card holds it. */
const WHOLE = wholeFile('ORDER NO: PO-1\nBILL TO: ACME LTD');

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  setFrameworkLoaders(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('buildFileName', () => {
  const at = new Date(Date.UTC(2024, 4, 1, 10, 20, 30, 123));
  it.each<[Record<string, string>, string[], string]>([
    [{ ORDER: 'PO 4521/A', TO: 'ACME TRADERS (K) LTD' }, ['ORDER', 'TO'], 'PO-4521-A_ACME-TRADERS-K-LTD.pdf'],
    [{ ORDER: 'PO-1', TO: 'ACME LTD.' }, ['ORDER', 'TO'], 'PO-1_ACME-LTD..pdf'],
    [{ TO: 'ACME LTD', ORDER: 'PO-1' }, ['ORDER', 'TO'], 'PO-1_ACME-LTD.pdf'], // field-list order
    [{ ORDER: 'PO-1', TO: '   ' }, ['ORDER', 'TO', 'REF'], 'PO-1.pdf'], // no extra "_"
    [{ TO: 'A😀B' }, ['TO'], 'A-B.pdf'], // a non-BMP character is two code units: one dash after the run rule
    [{ TO: 'Café Ünïon' }, ['TO'], 'Caf-n-on.pdf'],
    [{ TO: '--under_score--' }, ['TO'], 'under_score.pdf'],
    [{ ORDER: 'PO-1' }, ['TO'], 'unnamed_2024-05-01T10-20-30-123Z.pdf'], // field names never appear
    [{}, ['ORDER', 'TO'], 'unnamed_2024-05-01T10-20-30-123Z.pdf'],
  ])('%j with %j → %s', (values, fields, name) => {
    expect(buildFileName(values, fields, at)).toBe(name);
  });

  it('without a time given uses the current UTC time', () => {
    vi.useFakeTimers({ now: Date.UTC(2030, 0, 2, 3, 4, 5, 6) });
    try {
      expect(buildFileName({}, ['ORDER'])).toBe('unnamed_2030-01-02T03-04-05-006Z.pdf');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('renameOne', () => {
  it.each<[string, Record<string, unknown>, string, string, Record<string, unknown>]>([
    ['local, typed name as typed', { suggestedName: ' My Name ' }, 'rename_file', '✅ Renamed →  My Name ', { sourcePath: '/in/a.pdf', newFilename: ' My Name ' }],
    ['local, emptied name: the built one', { suggestedName: '' }, 'rename_file', '✅ Renamed → PO-1_ACME-LTD.pdf', { sourcePath: '/in/a.pdf', newFilename: 'PO-1_ACME-LTD.pdf' }],
    ['remote', { isRemote: true, filePath: '/data/a.pdf', suggestedName: 'b.pdf' }, 'ssh_rename_file', '✅ Remote renamed → b.pdf', { oldPath: '/data/a.pdf', newFilename: 'b.pdf' }],
  ])('%s: renamed, removed and counted', async (_label, record, command, toast, args) => {
    const bytes = [...WHOLE];
    const native = fakeNative((args) => ('remotePath' in args && record.isRemote ? { ok: true, buffer: btoa(String.fromCharCode(...bytes)) } : bytes));
    const bridge = installFakeBridge(native.handlers);
    const path = (record.filePath as string | undefined) ?? '/in/a.pdf';
    native.know('card', path, bytes);
    const app = fakeApp([
      { id: 1, filePath: '/in/a.pdf', processed: true, fields: { ORDER: 'PO-1', TO: 'ACME LTD' }, buffer: Uint8Array.from(bytes), readToken: 'card', ...record },
    ]);
    await renameOne(app.ctx, 1);
    // No check read: the native side checks the file against the read that gave the card its bytes.
    expect(bridge.calls).toEqual([{ command, args: { ...args, readToken: 'card' } }]);
    expect(app.records()).toEqual([]);
    expect(app.renamed).toBe(1);
    expect(app.toasts).toEqual([[toast, 'success']]);
  });

  it.each<[string, () => unknown, string, string[]]>([
    // Read again after it failed (it may have been replaced): the same content, so sent once more under that read.
    ['rejected without a text', () => { throw { code: 17 }; }, '❌ Rename failed: unknown error', ['rename_file', 'read_file', 'rename_file']],
    // No read can mend these: shown at once.
    ['rejected (a name taken)', () => { throw 'File exists (os error 17)'; }, '❌ Rename failed: unknown error', ['rename_file']],
    ['refused with an error text', () => ({ ok: false, error: 'busy' }), '❌ Rename failed: busy', ['rename_file']],
  ])('%s: the record stays, its rename enabled again', async (_label, answer, toast, commands) => {
    vi.useFakeTimers();
    const native = fakeNative(() => [...WHOLE]);
    native.know('card', '/in/file2.pdf', [...WHOLE]);
    const bridge = installFakeBridge({ read_file: native.read, rename_file: answer });
    const app = fakeApp([{ id: 2, processed: true, suggestedName: 'taken.pdf', buffer: WHOLE, readToken: 'card' }]);
    await withTimers(renameOne(app.ctx, 2));
    expect(bridge.commands()).toEqual(commands);
    if (commands.length > 1) {
      expect(bridge.calls[1]!.args).toMatchObject({ sameAs: 'card', settle: 'read' });
      expect(bridge.calls[2]!.args.readToken).toBe(bridge.calls[1]!.args.readToken);
    }
    expect(app.records()[0]).toMatchObject({ id: 2, renaming: false, suggestedName: 'taken.pdf' });
    expect(app.renamed).toBe(0);
    expect(app.toasts).toEqual([[toast, 'error']]);
  });

  it.each<[string, string]>([
    ['a name taken', 'File exists (os error 17)'],
    ['a folder not writable', 'Permission denied (os error 13)'],
    ['a remote name taken', 'Failure: Failure'],
    ['a silent server', 'Timeout'],
  ])('%s: no read follows, and the toast shows before any timer runs', async (_label, text) => {
    vi.useFakeTimers();
    // A card whose bytes do not look whole: a settled read would take 10.5 s.
    const bridge = installFakeBridge({ rename_file: () => { throw text; }, ssh_rename_file: () => { throw text; }, read_file: () => [1, 2, 3] });
    const app = fakeApp([
      { id: 1, name: 'a.pdf', filePath: '/in/a.pdf', processed: true, suggestedName: 'b.pdf', buffer: Uint8Array.of(1, 2, 3), readToken: 'card' },
      { id: 2, name: 'r.pdf', filePath: '/r/a.pdf', isRemote: true, processed: true, suggestedName: 'b.pdf', buffer: Uint8Array.of(1, 2, 3), readToken: 'rcard' },
    ]);
    await renameOne(app.ctx, 1);
    await renameOne(app.ctx, 2);
    expect(bridge.commands()).toEqual(['rename_file', 'ssh_rename_file']);
    expect(app.toasts).toEqual([['❌ Rename failed: unknown error', 'error'], ['❌ Rename failed: unknown error', 'error']]);
    expect(app.records().map((r) => r.renaming)).toEqual([false, false]);
  });

  it('refuses unnamed.pdf and a local record without a path, and ignores unprocessed or missing records', async () => {
    const bridge = installFakeBridge({});
    const app = fakeApp([
      { id: 3, processed: true, suggestedName: 'unnamed.pdf' },
      { id: 4, processed: true, filePath: '', suggestedName: 'x.pdf' },
      { id: 5, processed: false, suggestedName: 'y.pdf' },
    ]);
    await renameOne(app.ctx, 3);
    await renameOne(app.ctx, 4);
    await renameOne(app.ctx, 5);
    await renameOne(app.ctx, 99);
    expect(bridge.calls).toEqual([]);
    expect(app.toasts).toEqual([
      ['⚠ No valid filename generated', 'warn'],
      ['⚠ No file path — cannot rename', 'warn'],
    ]);
    expect(app.records().map((r) => r.renaming)).toEqual([undefined, false, undefined]);
  });
});

describe('renameOne of a file whose writer may not be done', () => {
  const NAME = 'PO-1_ACME-LTD.pdf';
  /** What the writer has written when it pauses: the card was named from it. */
  const HALF = WHOLE.slice(0, 40);

  /** A file whose content depends on the time since the start; null: the read fails. */
  function setUp(content: (at: number) => Uint8Array | null, card: Uint8Array = HALF) {
    vi.useFakeTimers();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    resetCacheCycles();
    const start = Date.now();
    const reads: { at: number; token: unknown }[] = [];
    const native = fakeNative((args) => {
      reads.push({ at: Date.now() - start, token: args.readToken });
      const bytes = content(Date.now() - start);
      if (bytes === null) throw 'Permission denied (os error 13)';
      return [...bytes];
    });
    const bridge = installFakeBridge({ ...fakeCacheFile().handlers, ...native.handlers });
    // The card's read was a plain one: the native side never saw its bytes settle.
    native.know('card', '/in/a.pdf', [...card], false);
    const app = fakeApp([
      { id: 1, name: 'a.pdf', filePath: '/in/a.pdf', processed: true, fields: { ORDER: 'PO-1', TO: 'ACME LTD' }, buffer: card, readToken: 'card' },
    ]);
    return { app, bridge, renamed: native.renamed, reads };
  }

  it('does not rename a half-written file equal to the card\'s: it waits, and the card takes the whole file once written', async () => {
    // The writer pauses 6 s, then writes the rest.
    const { app, renamed, reads } = setUp((at) => (at < 6_000 ? HALF : WHOLE));
    const renaming = renameOne(app.ctx, 1);
    await vi.advanceTimersByTimeAsync(5_900);
    expect(app.records()[0]).toMatchObject({ renaming: true, processed: true });
    expect(app.toasts).toEqual([['⏳ a.pdf is still being written — renaming once it is done', 'info']]);
    await withTimers(renaming);
    expect(renamed).toEqual([]);
    expect(reads.filter((r) => r.at >= 6_000)).toHaveLength(2);
    expect(app.records()[0]).toMatchObject({ buffer: WHOLE, renaming: false });
    expect(app.toasts.slice(1)).toEqual([
      ['⚠ Not renamed: a.pdf changed on disk — extracting…', 'warn'],
      ['✅ Extracted from a.pdf', 'success'],
    ]);
  });

  it('a card found written anew stays busy (its Rename disabled) until the new content has settled', async () => {
    // The card holds the whole first version; the file now holds half of another, whose writer pauses 6 s.
    const other = wholeFile('ORDER NO: PO-2\nBILL TO: OTHER LTD');
    const { app, renamed } = setUp((at) => (at < 6_000 ? other.slice(0, 40) : other), WHOLE);
    const renaming = renameOne(app.ctx, 1);
    await vi.advanceTimersByTimeAsync(5_900);
    expect(app.records()[0]).toMatchObject({ renaming: true, buffer: WHOLE });
    await withTimers(renaming);
    expect(renamed).toEqual([]);
    expect(app.records()[0]).toMatchObject({ buffer: other, renaming: false });
  });

  it('waits for bytes that do not look whole, then renames them with the token of the read that settled them', async () => {
    const { app, renamed, reads, bridge } = setUp(() => HALF);
    const renaming = renameOne(app.ctx, 1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(renamed).toEqual([]);
    expect(app.records()[0]).toMatchObject({ renaming: true });
    await withTimers(renaming);
    expect(reads.at(-1)!.at).toBeGreaterThanOrEqual(10_500);
    const settled = bridge.calls.filter((c) => c.command === 'read_file').at(-1)!;
    expect(settled.args).toMatchObject({ settle: 'read', sameAs: 'card' });
    expect(renamed).toEqual([{ sourcePath: '/in/a.pdf', newFilename: NAME, readToken: settled.args.readToken }]);
    expect(app.records()).toEqual([]);
    expect(app.toasts).toEqual([
      ['⏳ a.pdf is still being written — renaming once it is done', 'info'],
      [`✅ Renamed → ${NAME}`, 'success'],
    ]);
  });

  it('renames at once bytes the settle rule took already', async () => {
    const { app, renamed, bridge } = setUp(() => HALF);
    const taken = await withTimers(settleFile('/in/a.pdf', false));
    app.ctx.updateRecord(1, { buffer: taken.read!.bytes, readToken: taken.read!.token });
    const before = bridge.calls.length;
    await renameOne(app.ctx, 1);
    expect(bridge.commands().slice(before)).toEqual(['rename_file']);
    expect(renamed).toEqual([{ sourcePath: '/in/a.pdf', newFilename: NAME, readToken: taken.read!.token }]);
    expect(app.toasts).toEqual([[`✅ Renamed → ${NAME}`, 'success']]);
  });

  it.each<[string, (at: number) => Uint8Array | null, Uint8Array]>([
    ['the check read fails', () => null, WHOLE],
    ['a read fails while Rename waits for the writer', (at) => (at < 1_000 ? HALF : null), HALF],
  ])('%s: nothing renamed, and the toast says why', async (_label, content, card) => {
    const { app, renamed } = setUp(content, card);
    await withTimers(renameOne(app.ctx, 1));
    expect(renamed).toEqual([]);
    expect(app.records()[0]).toMatchObject({ renaming: false, processed: true, buffer: card });
    expect(app.toasts.at(-1)).toEqual(['❌ Rename failed: a.pdf could not be read', 'error']);
  });

  it('a file that never settles is not renamed, and the toast says it is still being written', async () => {
    // The check finds the card's bytes; then the writer goes on and on.
    let n = 0;
    const { app, renamed } = setUp(() => (n++ === 0 ? HALF : new Uint8Array([...HALF, ...new Array(n).fill(0x20)])));
    await withTimers(renameOne(app.ctx, 1), NATIVE_SETTLE.stillWrittenMs + 10_000);
    expect(renamed).toEqual([]);
    expect(app.records()[0]).toMatchObject({ renaming: false, buffer: HALF });
    expect(app.toasts).toEqual([
      ['⏳ a.pdf is still being written — renaming once it is done', 'info'],
      ['⚠ Not renamed: a.pdf is still being written', 'warn'],
    ]);
  });
});

describe('renameAll', () => {
  it('renames the processed records with a path, one after another, with a toast each', async () => {
    let running = 0;
    const order: string[] = [];
    installFakeBridge({
      read_file: () => [...WHOLE],
      rename_file: async (args) => {
        running += 1;
        expect(running).toBe(1);
        order.push(args.newFilename as string);
        await new Promise((r) => setTimeout(r, 5));
        running -= 1;
        return { ok: true };
      },
    });
    const app = fakeApp(
      [
        { id: 11, processed: true, suggestedName: 'a.pdf' },
        { id: 12, processed: false, suggestedName: 'b.pdf' },
        { id: 13, processed: true, filePath: '', suggestedName: 'c.pdf' },
        { id: 14, processed: true, renaming: true, suggestedName: 'd.pdf' },
        { id: 15, processed: true, suggestedName: 'e.pdf' },
      ].map((r) => ({ ...r, buffer: WHOLE })),
    );
    await renameAll(app.ctx);
    expect(order).toEqual(['a.pdf', 'e.pdf']);
    expect(app.toasts).toEqual([
      ['✅ Renamed → a.pdf', 'success'],
      ['✅ Renamed → e.pdf', 'success'],
    ]);
    expect(app.records().map((r) => r.id)).toEqual([12, 13, 14]);
  });

  it('says so when no file is ready', async () => {
    installFakeBridge({});
    const app = fakeApp([{ id: 21, processed: false }]);
    await renameAll(app.ctx);
    expect(app.toasts).toEqual([['No files ready to rename', 'warn']]);
  });
});

describe('renameOne after a refusal', () => {
  const NEW = wholeFile('ORDER NO: PO-2\nBILL TO: OTHER LTD');
  const MAY = 'The file may still be being written';
  const CHANGED = 'The file changed on disk since it was read';
  const fail = (text: string) => () => {
    throw text;
  };
  const ok = () => ({ ok: true, dest: 'x' });
  const same = () => ({ same: true });
  type Row = [string, () => unknown, () => unknown, (() => unknown) | null, [string, string][], 'renamed' | 'kept' | 'new bytes'];
  it.each<Row>([
    ['a writer that only paused: renamed once it is done', fail(MAY), same, ok, [['⏳ a.pdf is still being written — renaming once it is done', 'info'], ['✅ Renamed → PO-1_ACME-LTD.pdf', 'success']], 'renamed'],
    ['a writer that goes on', fail(MAY), fail('The file is still being written'), null, [['⏳ a.pdf is still being written — renaming once it is done', 'info'], ['⚠ Not renamed: a.pdf is still being written', 'warn']], 'kept'],
    ['a paused file that cannot be read then', fail(MAY), fail('Permission denied (os error 13)'), null, [['⏳ a.pdf is still being written — renaming once it is done', 'info'], ['❌ Rename failed: a.pdf could not be read', 'error']], 'kept'],
    ['a file written anew', fail(CHANGED), () => [...NEW], null, [['⚠ Not renamed: a.pdf changed on disk — extracting…', 'warn'], ['✅ Extracted from a.pdf', 'success']], 'new bytes'],
    ['a token the native side forgot: renamed under the new read', fail(CHANGED), same, ok, [['✅ Renamed → PO-1_ACME-LTD.pdf', 'success']], 'renamed'],
    ['refused twice', fail(CHANGED), same, fail(CHANGED), [['❌ Rename failed: unknown error', 'error']], 'kept'],
    ['a name taken once the read vouched again', fail(CHANGED), same, fail('File exists'), [['❌ Rename failed: unknown error', 'error']], 'kept'],
    ['a file grown too large', fail(CHANGED), fail('too large to open: 1.0 GB'), null, [['❌ Rename failed: a.pdf could not be read', 'error']], 'kept'],
  ])('%s', async (_label, first, read, second, toasts, outcome) => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    resetCacheCycles();
    const renames = [first, ...(second ? [second] : [])];
    const bridge = installFakeBridge({ ...fakeCacheFile().handlers, rename_file: () => renames.shift()!(), read_file: read });
    const app = fakeApp([
      { id: 1, name: 'a.pdf', filePath: '/in/a.pdf', processed: true, fields: { ORDER: 'PO-1', TO: 'ACME LTD' }, buffer: WHOLE, readToken: 'card' },
    ]);
    await renameOne(app.ctx, 1);
    expect(app.toasts).toEqual(toasts);
    const reads = bridge.calls.filter((c) => c.command === 'read_file');
    // One read after the refusal, against the card's read; a rename sent again names that read.
    expect(reads.map((c) => c.args)).toEqual([{ path: '/in/a.pdf', readToken: expect.any(String), settle: 'read', sameAs: 'card' }]);
    const sent = bridge.calls.filter((c) => c.command === 'rename_file').map((c) => c.args.readToken);
    expect(sent).toEqual(second ? ['card', reads[0]!.args.readToken] : ['card']);
    if (outcome === 'renamed') {
      expect(app.records()).toEqual([]);
      expect(app.renamed).toBe(1);
    } else {
      expect(app.records()).toHaveLength(1);
      expect(app.records()[0]).toMatchObject({ renaming: false, buffer: outcome === 'new bytes' ? NEW : WHOLE });
      if (outcome === 'new bytes') expect(app.records()[0]!.readToken).toBe(reads[0]!.args.readToken);
    }
  });
});
