import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import { resetCacheCycles } from './cacheCycle';
import {
  fakeApp,
  fakeCacheFile,
  fakeNative,
  installFakeBridge,
  NATIVE_SETTLE,
  PARTIAL_MARK,
  wholeFile,
  withTimers,
  type FakeApp,
  type Handler,
} from './testing';
import { renameOne } from './rename';
import { handleWatchedFile, toggleWatch } from './watch';

const TEXT = 'ORDER NO: PO-4521\nBILL TO: ACME TRADERS LTD\nDATE 2024';
const BYTES = [...wholeFile(TEXT)];
/** The same file while it is still being written: it does not open. */
const PARTIAL = [...new TextEncoder().encode(`${PARTIAL_MARK} ORDER NO: PO-45`)];
/** Reads of a writer's pause that the watch takes: it no longer changes over the quiet span (250 ms to 11 s). */
const PAUSE_READS = 11;

let log: ReturnType<typeof vi.spyOn>;
let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  resetCacheCycles();
  log = vi.spyOn(console, 'log').mockImplementation(() => {});
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  setFrameworkLoaders(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('toggleWatch', () => {
  it.each<[string, Handler, Handler, [string, string][], boolean]>([
    ['cancelled pick', () => null, () => ({ ok: true }), [], false],
    ['missing folder', () => '/gone', () => ({ ok: false, error: 'Folder not found' }), [['❌ Watch failed: Folder not found', 'error']], false],
    ['rejected start', () => '/in', () => { throw 'boom'; }, [['❌ Watch failed: Could not start folder watch', 'error']], false],
    ['started', () => '/home/u/inbox', () => ({ ok: true }), [['👁 Watching for new PDFs: inbox', 'success']], true],
    ['started on a drive root', () => 'C:\\', () => ({ ok: true }), [['👁 Watching for new PDFs: ', 'success']], true],
  ])('%s', async (_label, pick, start, toasts, on) => {
    const bridge = installFakeBridge({ pick_folder: pick, watch_start: start });
    const app = fakeApp();
    await toggleWatch(app.ctx);
    expect(app.toasts).toEqual(toasts);
    expect(app.ctx.watchState().watching).toBe(on);
    expect(bridge.commands()).toEqual(pick({}) ? ['pick_folder', 'watch_start'] : ['pick_folder']);
  });

  it('stops after watch_stop has answered, whatever it answers', async () => {
    const bridge = installFakeBridge({ watch_stop: () => { throw 'gone'; } });
    const app = fakeApp();
    app.ctx.setWatchState(true, '/in');
    await toggleWatch(app.ctx);
    expect(bridge.calls).toEqual([{ command: 'watch_stop', args: {} }]);
    expect(app.ctx.watchState()).toEqual({ watching: false, watchFolder: null });
    expect(app.toasts).toEqual([['Stopped watching', 'info']]);
    expect(log).toHaveBeenCalledWith('[watch] stopping watch');
  });
});

describe('handleWatchedFile', () => {
  function setUp(reads: (path: string, attempt: number) => unknown) {
    vi.useFakeTimers();
    const { handlers } = fakeCacheFile();
    const times: number[] = [];
    const start = Date.now();
    const perPath = new Map<string, number>();
    const native = fakeNative((args) => {
      const path = args.path as string;
      const attempt = perPath.get(path) ?? 0;
      perPath.set(path, attempt + 1);
      times.push(Date.now() - start);
      return reads(path, attempt);
    });
    const bridge = installFakeBridge({ ...handlers, read_file: native.read });
    return { bridge, times, native, app: fakeApp() };
  }

  // The window's transport answers the bytes themselves; other transports the array of values.
  it.each([
    ['values', () => [], () => BYTES],
    ['bytes', () => new Uint8Array(0), () => Uint8Array.from(BYTES)],
  ])('loads a .PDF once it holds bytes, then extracts it with its toasts (%s)', async (_form, empty, full) => {
    const answers: unknown[] = [];
    const { times, app } = setUp((_p, attempt) => {
      const answer = attempt < 2 ? empty() : full();
      answers.push(answer);
      return answer;
    });
    const done = handleWatchedFile(app.ctx, '/in/Scan.PDF');
    await vi.advanceTimersByTimeAsync(1449);
    expect(times).toEqual([250, 650, 1200]);
    expect(app.ctx.pendingPaths.has('/in/Scan.PDF')).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    // Bytes that look whole are read once more, 250 ms later, to be sure.
    expect(times).toEqual([250, 650, 1200, 1450]);
    expect(app.loaded).toEqual([
      { name: 'Scan.PDF', filePath: '/in/Scan.PDF', bytes: Uint8Array.from(BYTES), isRemote: false, readToken: expect.any(String) },
    ]);
    // Bytes are loaded as they came, not copied.
    if (answers[3] instanceof Uint8Array) expect(app.loaded[0]!.bytes).toBe(answers[3]);
    expect(app.toasts).toEqual([
      ['📥 New: Scan.PDF — extracting…', 'info'],
      ['✅ Extracted from Scan.PDF', 'success'],
    ]);
    expect(app.records()[0]).toMatchObject({ processed: true, suggestedName: 'PO-4521_ACME-TRADERS-LTD.pdf' });
    expect(app.ctx.pendingPaths.size).toBe(0);
  });

  it('ignores non-PDF and empty paths, listed paths and paths still pending', async () => {
    const { bridge, app, native } = setUp(() => BYTES);
    native.know('t-a', '/in/a.pdf', BYTES);
    await app.ctx.loadFile('a.pdf', '/in/a.pdf', Uint8Array.from(BYTES), false, 't-a');
    await handleWatchedFile(app.ctx, '/in/b.pdfx');
    await handleWatchedFile(app.ctx, '');
    // A listed file is read again; the same bytes leave its record alone.
    const listed = handleWatchedFile(app.ctx, '/in/a.pdf');
    await vi.advanceTimersByTimeAsync(500);
    await listed;
    expect(log).toHaveBeenCalledWith('[watch] ignored non-pdf or empty path:', '/in/b.pdfx');
    expect(log).toHaveBeenCalledWith('[watch] file already tracked:', '/in/a.pdf');
    expect(app.loaded).toHaveLength(1);
    expect(app.replaced).toEqual([]);

    const first = handleWatchedFile(app.ctx, '/in/c.pdf');
    await handleWatchedFile(app.ctx, '/in/c.pdf');
    expect(log).toHaveBeenCalledWith('[watch] file pending already:', '/in/c.pdf');
    await vi.advanceTimersByTimeAsync(300);
    const readsOf = (path: string) => bridge.calls.filter((c) => c.command === 'read_file' && c.args.path === path);
    expect(readsOf('/in/c.pdf')).toHaveLength(1);
    // The kept announcement reads it once more at the end (one call; the native side looks twice), and finds the same bytes.
    await vi.advanceTimersByTimeAsync(700);
    await first;
    expect(readsOf('/in/c.pdf')).toHaveLength(2);
    expect(app.loaded.map((l) => l.filePath)).toEqual(['/in/a.pdf', '/in/c.pdf']);
    expect(app.records().map((r) => r.filePath)).toEqual(['/in/a.pdf', '/in/c.pdf']);

    // Once its record has left the list (renamed, or Clear), the same path loads again.
    app.ctx.removeRecord(app.records()[1]!.id);
    const again = handleWatchedFile(app.ctx, '/in/c.pdf');
    await vi.advanceTimersByTimeAsync(500);
    await again;
    expect(app.records().map((r) => r.filePath)).toEqual(['/in/a.pdf', '/in/c.pdf']);
  });

  it('gives up with a warning after 12 empty or failed reads over 12.9 s', async () => {
    const { times, app } = setUp((_p, attempt) => {
      if (attempt % 2) throw 'EACCES';
      return [];
    });
    const done = handleWatchedFile(app.ctx, '/in/slow.pdf');
    await vi.advanceTimersByTimeAsync(12_899);
    expect(times).toHaveLength(11);
    expect(app.toasts).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(times).toEqual([250, 650, 1200, 1900, 2750, 3750, 4900, 6200, 7650, 9250, 11000, 12900]);
    expect(app.toasts).toEqual([['⚠ Could not read watched file: slow.pdf', 'warn']]);
    expect(warn).toHaveBeenCalledWith('[watch] could not read file after retries:', '/in/slow.pdf');
    expect(app.loaded).toEqual([]);
    expect(app.ctx.pendingPaths.size).toBe(0);
  });

  it('handles several announced files at the same time', async () => {
    const { times, app } = setUp(() => BYTES);
    const both = [handleWatchedFile(app.ctx, '/in/x.pdf'), handleWatchedFile(app.ctx, '/in/y.pdf')];
    await vi.advanceTimersByTimeAsync(500);
    await Promise.all(both);
    expect(times).toEqual([250, 250, 500, 500]);
    expect(app.records().map((r) => r.processed)).toEqual([true, true]);
  });
});

describe('handleWatchedFile on a file announced while it is still written', () => {
  function setUp(reads: (attempt: number) => unknown) {
    vi.useFakeTimers();
    const { handlers } = fakeCacheFile();
    let attempt = 0;
    const native = fakeNative(() => reads(attempt++));
    const bridge = installFakeBridge({ ...handlers, ...native.handlers });
    const app = fakeApp();
    // The native side's looks at the file.
    const reads_ = () => attempt;
    return { app, reads: reads_, native, bridge };
  }

  it('a later announcement reads it again into the same record and extracts it', async () => {
    // The writer pauses longer than the watch waits: it takes the cut-short file.
    const { app, reads } = setUp((attempt) => (attempt < PAUSE_READS ? PARTIAL : BYTES));
    const first = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await vi.advanceTimersByTimeAsync(11_000);
    await first;
    expect(app.toasts).toEqual([
      ['📥 New: scan.pdf — extracting…', 'info'],
      ['❌ Extraction failed: Invalid PDF structure.', 'error'],
    ]);
    const [record] = app.records();
    expect(record).toMatchObject({ processed: false, extracting: false });

    app.toasts.length = 0;
    const second = handleWatchedFile(app.ctx, '/in/scan.pdf');
    expect(app.ctx.pendingPaths.has('/in/scan.pdf')).toBe(true);
    await vi.advanceTimersByTimeAsync(500);
    await second;
    expect(log).toHaveBeenCalledWith('[watch] reading again, its document did not open:', '/in/scan.pdf');
    expect(app.replaced).toEqual([{ id: record!.id, bytes: Uint8Array.from(BYTES), readToken: expect.any(String) }]);
    expect(app.loaded).toHaveLength(1);
    expect(app.records()).toHaveLength(1);
    expect(app.records()[0]).toMatchObject({ id: record!.id, processed: true, suggestedName: 'PO-4521_ACME-TRADERS-LTD.pdf' });
    expect(app.toasts).toEqual([
      ['📥 New: scan.pdf — extracting…', 'info'],
      ['✅ Extracted from scan.pdf', 'success'],
    ]);
    expect(app.ctx.pendingPaths.size).toBe(0);

    // Opened now: further announcements of the same bytes leave it alone.
    const third = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await vi.advanceTimersByTimeAsync(500);
    await third;
    expect(log).toHaveBeenLastCalledWith('[watch] file already tracked:', '/in/scan.pdf');
    expect(reads()).toBe(PAUSE_READS + 4);
    expect(app.replaced).toHaveLength(1);
  });

  it.each<[string, Parameters<FakeApp['ctx']['updateRecord']>[1], string | null, number]>([
    // Read again, to find the same bytes.
    ['opened, extraction failed', {}, '', 2],
    ['opened and processed', { processed: true, suggestedName: 'PO-4521_ACME-TRADERS-LTD.pdf' }, TEXT, 2],
    // Not read at all.
    ['remote, without document', { isRemote: true }, null, 0],
  ])('a listed record that is %s is left alone while its file holds the same bytes', async (_label, changes, text, expectedReads) => {
    const { app, reads, native } = setUp(() => BYTES);
    native.know('t-scan', '/in/scan.pdf', BYTES);
    const id = await app.ctx.loadFile('scan.pdf', '/in/scan.pdf', Uint8Array.from(BYTES), false, 't-scan');
    app.ctx.updateRecord(id, changes);
    app.texts.set(id, text);
    const before = app.records()[0];
    const done = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await vi.advanceTimersByTimeAsync(500);
    await done;
    expect(log).toHaveBeenCalledWith('[watch] file already tracked:', '/in/scan.pdf');
    expect(reads()).toBe(expectedReads);
    expect(app.replaced).toEqual([]);
    expect(app.records()).toEqual([before]);
    expect(app.toasts).toEqual([]);
  });

  it.each<[string, unknown[], number]>([
    // The first read gets the cut-short file: the watch reads on and takes the whole one; the kept announcement finds it.
    ['did not open', PARTIAL, 5],
    // The first read got the whole file: the kept announcement reads it once more and finds the same bytes.
    ['opened', BYTES, 4],
  ])('an announcement while the path is handled is kept for its end; the first read %s', async (_label, firstRead, expectedReads) => {
    const { app, reads } = setUp((attempt) => (attempt === 0 ? firstRead : BYTES));
    const first = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await handleWatchedFile(app.ctx, '/in/scan.pdf');
    expect(log).toHaveBeenCalledWith('[watch] file pending already:', '/in/scan.pdf');
    await vi.advanceTimersByTimeAsync(1_400);
    await first;
    expect(reads()).toBe(expectedReads);
    expect(app.records()).toHaveLength(1);
    expect(app.records()[0]).toMatchObject({ processed: true, suggestedName: 'PO-4521_ACME-TRADERS-LTD.pdf' });
    expect(app.ctx.pendingPaths.size).toBe(0);
    expect(app.ctx.announcedAgain.size).toBe(0);
  });

  it('an announcement kept while a first handling gave up on the file being written loads the finished file', async () => {
    // Empty for the first handling's 12 reads (the file being written), whole from then on.
    const { app, reads } = setUp((attempt) => (attempt < 12 ? [] : BYTES));
    const first = handleWatchedFile(app.ctx, '/in/late.pdf');
    await vi.advanceTimersByTimeAsync(5_000);
    await handleWatchedFile(app.ctx, '/in/late.pdf');
    await vi.advanceTimersByTimeAsync(8_400);
    await first;
    expect(reads()).toBe(14);
    expect(app.toasts[0]).toEqual(['⚠ Could not read watched file: late.pdf', 'warn']);
    expect(app.records()).toHaveLength(1);
    expect(app.records()[0]).toMatchObject({ filePath: '/in/late.pdf', processed: true, suggestedName: 'PO-4521_ACME-TRADERS-LTD.pdf' });
    expect(app.ctx.announcedAgain.size).toBe(0);
  });

  it('a file that cannot be read again keeps its record as it was', async () => {
    const { app } = setUp((attempt) => (attempt < PAUSE_READS ? PARTIAL : []));
    const first = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await vi.advanceTimersByTimeAsync(11_000);
    await first;
    app.toasts.length = 0;
    const second = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await vi.advanceTimersByTimeAsync(12_900);
    await second;
    expect(app.toasts).toEqual([['⚠ Could not read watched file: scan.pdf', 'warn']]);
    expect(app.replaced).toEqual([]);
    expect(app.records()).toHaveLength(1);
    expect(app.records()[0]).toMatchObject({ processed: false });
  });
});

describe('handleWatchedFile while the writer pauses or goes on', () => {
  let bridge: ReturnType<typeof installFakeBridge>;
  function setUp(content: (at: number, read: number) => number[]) {
    vi.useFakeTimers();
    const { handlers } = fakeCacheFile();
    const start = Date.now();
    let read = 0;
    bridge = installFakeBridge({ ...handlers, ...fakeNative(() => content(Date.now() - start, read++)).handlers });
    return fakeApp();
  }

  it('a file whose writer pauses 6 s mid-file is taken only once written, and Rename needs no further wait for it', async () => {
    const app = setUp((at) => (at < 6_000 ? BYTES.slice(0, 40) : BYTES));
    const done = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await vi.advanceTimersByTimeAsync(5_990);
    expect(app.loaded).toEqual([]);
    await withTimers(done);
    expect(app.loaded.map((l) => [...l.bytes])).toEqual([BYTES]);
    expect(app.records()[0]).toMatchObject({ processed: true, suggestedName: 'PO-4521_ACME-TRADERS-LTD.pdf' });
    // The record names the read the native side settled: Rename goes through without reading again.
    const before = bridge.calls.length;
    await renameOne(app.ctx, app.records()[0]!.id);
    expect(bridge.commands().slice(before)).toEqual(['rename_file']);
    expect(app.toasts.at(-1)).toEqual(['✅ Renamed → PO-4521_ACME-TRADERS-LTD.pdf', 'success']);
  });

  it('a file that keeps changing is not loaded, and the toast says it is still being written', async () => {
    const app = setUp((_at, read) => [...BYTES.slice(0, 40), ...new Array<number>(read).fill(0x20)]);
    await withTimers(handleWatchedFile(app.ctx, '/in/scan.pdf'), NATIVE_SETTLE.stillWrittenMs + 10_000);
    expect(app.loaded).toEqual([]);
    expect(app.toasts).toEqual([['⚠ Not loaded: scan.pdf is still being written', 'warn']]);
    expect(app.ctx.pendingPaths.size).toBe(0);
  });
});

describe('handleWatchedFile on a listed file written anew', () => {
  const NEW_TEXT = 'ORDER NO: PO-4522\nBILL TO: OMEGA FOODS LIMITED\nDATE 2024';
  const NEW_BYTES = [...wholeFile(NEW_TEXT)];
  const NEWER_BYTES = [...wholeFile('ORDER NO: PO-4523\nBILL TO: SIGMA MOTORS LTD\nDATE 2024')];

  /** The file's content at each read, in turn (the last one stays). */
  function setUp(contents: unknown[]) {
    vi.useFakeTimers();
    const { handlers } = fakeCacheFile();
    let attempt = 0;
    installFakeBridge({ ...handlers, read_file: fakeNative(() => contents[Math.min(attempt++, contents.length - 1)]).read });
    const app = fakeApp();
    // The native side's looks at the file.
    const reads = () => attempt;
    return { app, reads };
  }

  /** The first announcement: the file is loaded and extracted (it reads the first content twice). */
  async function loaded(app: FakeApp) {
    const first = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await vi.advanceTimersByTimeAsync(500);
    await first;
    expect(app.records()[0]).toMatchObject({ processed: true, suggestedName: 'PO-4521_ACME-TRADERS-LTD.pdf' });
    app.toasts.length = 0;
    return app.records()[0]!;
  }

  it('its record gets the new bytes and the new values', async () => {
    const { app, reads } = setUp([BYTES, BYTES, NEW_BYTES]);
    const record = await loaded(app);
    const second = handleWatchedFile(app.ctx, '/in/scan.pdf');
    expect(app.ctx.pendingPaths.has('/in/scan.pdf')).toBe(true);
    await vi.advanceTimersByTimeAsync(500);
    await second;
    expect(log).toHaveBeenCalledWith('[watch] reading again, it may have been written anew:', '/in/scan.pdf');
    expect(reads()).toBe(4);
    expect(app.replaced).toEqual([{ id: record.id, bytes: Uint8Array.from(NEW_BYTES), readToken: expect.any(String) }]);
    expect(app.records()).toHaveLength(1);
    expect(app.records()[0]).toMatchObject({
      id: record.id,
      name: 'scan.pdf',
      processed: true,
      rawText: NEW_TEXT,
      suggestedName: 'PO-4522_OMEGA-FOODS-LIMITED.pdf',
    });
    expect(app.toasts).toEqual([
      ['📥 New: scan.pdf — extracting…', 'info'],
      ['✅ Extracted from scan.pdf', 'success'],
    ]);
    expect(app.ctx.pendingPaths.size).toBe(0);
  });

  it('new bytes that do not open leave none of the old values, and a later announcement mends it', async () => {
    // The new content's writer pauses longer than the watch waits.
    const { app } = setUp([BYTES, BYTES, ...new Array<number[]>(PAUSE_READS).fill(PARTIAL), NEW_BYTES]);
    const record = await loaded(app);
    const second = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await vi.advanceTimersByTimeAsync(11_000);
    await second;
    expect(app.toasts).toEqual([
      ['📥 New: scan.pdf — extracting…', 'info'],
      ['❌ Extraction failed: Invalid PDF structure.', 'error'],
    ]);
    const broken = app.records()[0]!;
    expect(broken).toMatchObject({ id: record.id, processed: false, fields: {}, rawText: '' });
    expect(broken.suggestedName).toBeUndefined();

    const third = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await vi.advanceTimersByTimeAsync(500);
    await third;
    expect(log).toHaveBeenCalledWith('[watch] reading again, its document did not open:', '/in/scan.pdf');
    expect(app.records()).toHaveLength(1);
    expect(app.records()[0]).toMatchObject({ id: record.id, processed: true, suggestedName: 'PO-4522_OMEGA-FOODS-LIMITED.pdf' });
  });

  it('a rewrite announced while the first one is handled is read at its end', async () => {
    const { app, reads } = setUp([BYTES, BYTES, NEW_BYTES, NEW_BYTES, NEWER_BYTES]);
    const record = await loaded(app);
    const second = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await handleWatchedFile(app.ctx, '/in/scan.pdf');
    expect(log).toHaveBeenLastCalledWith('[watch] file pending already:', '/in/scan.pdf');
    await vi.advanceTimersByTimeAsync(1_000);
    await second;
    expect(reads()).toBe(6);
    expect(app.replaced.map((r) => r.id)).toEqual([record.id, record.id]);
    expect(app.records()).toHaveLength(1);
    expect(app.records()[0]).toMatchObject({ processed: true, suggestedName: 'PO-4523_SIGMA-MOTORS-LTD.pdf' });
    expect(app.ctx.pendingPaths.size).toBe(0);
    expect(app.ctx.announcedAgain.size).toBe(0);
  });

  it.each<[string, number[], string[]]>([
    ['new bytes load as a new file', NEW_BYTES, ['PO-4522_OMEGA-FOODS-LIMITED.pdf']],
    ['the same bytes bring nothing back', BYTES, []],
  ])('a record cleared while its file is read again is not brought back: %s', async (_label, content, names) => {
    const { app } = setUp([BYTES, BYTES, content]);
    const record = await loaded(app);
    const second = handleWatchedFile(app.ctx, '/in/scan.pdf');
    app.ctx.removeRecord(record.id);
    await vi.advanceTimersByTimeAsync(500);
    await second;
    expect(app.replaced).toEqual([]);
    expect(app.records().map((r) => r.suggestedName)).toEqual(names);
    expect(app.records().some((r) => r.id === record.id)).toBe(false);
  });
});

describe('handleWatchedFile of a listed file announced again', () => {
  it.each<[string, unknown, boolean]>([
    ['the same content: no bytes cross, the card stays as it is', { same: true }, false],
    ['new content: the card takes it under the new read', [...wholeFile('ORDER NO: PO-9\nBILL TO: NEW LTD')], true],
  ])('%s', async (_label, answer, taken) => {
    resetCacheCycles();
    const bridge = installFakeBridge({ ...fakeCacheFile().handlers, read_file: () => answer });
    const app = fakeApp();
    const id = await app.ctx.loadFile('scan.pdf', '/in/scan.pdf', Uint8Array.from(BYTES), false, 'card');
    await handleWatchedFile(app.ctx, '/in/scan.pdf');
    const reads = bridge.calls.filter((c) => c.command === 'read_file');
    // One settled read, asked against the read that gave the card its bytes.
    expect(reads.map((c) => c.args)).toEqual([{ path: '/in/scan.pdf', readToken: expect.any(String), settle: 'watch', sameAs: 'card' }]);
    if (taken) {
      expect(app.replaced).toEqual([{ id, bytes: Uint8Array.from(answer as number[]), readToken: reads[0]!.args.readToken }]);
      expect(app.records()[0]).toMatchObject({ readToken: reads[0]!.args.readToken, suggestedName: 'PO-9_NEW-LTD.pdf' });
    } else {
      expect(log).toHaveBeenCalledWith('[watch] file already tracked:', '/in/scan.pdf');
      expect(app.replaced).toEqual([]);
      expect(app.records()[0]).toMatchObject({ readToken: 'card', buffer: Uint8Array.from(BYTES) });
      expect(app.toasts).toEqual([]);
    }
    expect(app.ctx.gate.inside()).toEqual({ files: 0, bytes: 0 });
  });
});
