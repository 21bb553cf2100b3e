import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import { resetCacheCycles } from './cacheCycle';
import type { FieldCache } from '../text/fieldCache';
import { enhanceOne, extractOne, reopenFromFile } from './extraction';
import { renameOne } from './rename';
import { deferred, fakeApp, fakeCacheFile, fakeNative, installFakeBridge, PARTIAL_MARK, wholeFile, withTimers, type FakeApp } from './testing';
import { handleWatchedFile } from './watch';

/**
 * A watched file written anew around an Extract, an Enhance or a Rename. The
 * old content's text, its AI answer and its document are held at chosen
 * points, so the order is certain: the old work ends after the new.
 */
const PATH = '/in/race.pdf';
/** Each content looks whole: a file that does not is still being written. */
const encode = (text: string) => wholeFile(text);
/** The old order names no company: its TO comes from the language model. */
const OLD = encode('ORDER NO: PO-55501\nDATE 2024');
const NEW = encode('ORDER NO: PO-55502\nBILL TO: NEW CONTENT LTD\nDATE 2024');
const NEW_NO_TO = encode('ORDER NO: PO-55502\nDATE 2024');
const OLD_NAME = 'PO-55501_OLD-CONTENT-LTD.pdf';
const NEW_NAME = 'PO-55502_NEW-CONTENT-LTD.pdf';

type HoldPoint = 'open' | 'text' | 'ai';

function setUp() {
  vi.useFakeTimers();
  /** `look` runs at each look of the native side at the file. */
  const disk: { bytes: Uint8Array; look?: () => void } = { bytes: OLD };
  const held = new Map<HoldPoint, ReturnType<typeof deferred<void>>>();
  const renamedTo: string[] = [];
  const { file, handlers } = fakeCacheFile();
  // The native side reads the disk, settles and checks renames against its reads.
  const native = fakeNative((args) => {
    disk.look?.();
    return 'path' in args ? [...disk.bytes] : { ok: true, buffer: btoa(String.fromCharCode(...disk.bytes)) };
  });
  const bridge = installFakeBridge({
    ...handlers,
    read_file: native.read,
    ssh_read_file: native.read,
    // The model finds the old order's company; it finds none on the new one.
    enhance_fields: async (args) => {
      if (!String(args.ocrText).includes('PO-55501')) return { ok: true, fields: {} };
      await held.get('ai')?.promise;
      return { ok: true, fields: { TO: 'OLD CONTENT LTD' } };
    },
    rename_file: native.renameWith((args) => {
      const name = args.newFilename as string;
      renamedTo.push(name);
      // No name on disk other than its content says.
      expect(new TextDecoder().decode(disk.bytes)).toContain(name.split('_')[0]);
      return { ok: true, dest: name };
    }),
    ssh_rename_file: (args) => bridge.handlers.rename_file!(args),
  });
  const app = fakeApp();
  const isOld = (text: string) => text.includes('PO-55501');
  const ensure = app.ctx.ensureDocument;
  app.ctx.ensureDocument = async (record) => {
    const doc = await ensure(record);
    if (doc && isOld(doc.text)) await held.get('open')?.promise;
    return doc;
  };
  const read = app.ctx.extractDocumentText;
  app.ctx.extractDocumentText = async (doc) => {
    if (isOld(doc.text)) await held.get('text')?.promise;
    return read(doc);
  };
  /** Holds the old content's work at `point` until the returned function is called. */
  const hold = (point: HoldPoint) => {
    const gate = deferred<void>();
    held.set(point, gate);
    return () => gate.resolve();
  };
  return { app, disk, hold, renamedTo, bridge, file, native };
}

/** The watch's announcement of the path: read 250 ms later and again 250 ms after, loaded or read anew, extracted. */
async function announce(app: FakeApp) {
  const handling = handleWatchedFile(app.ctx, PATH);
  await vi.advanceTimersByTimeAsync(500);
  await handling;
}

/** The first announcement of the old file: listed and extracted. */
async function listedOld(app: FakeApp) {
  await announce(app);
  expect(app.records()).toMatchObject([{ name: 'race.pdf', suggestedName: OLD_NAME, processed: true }]);
  app.toasts.length = 0;
  return app.records()[0]!.id;
}

beforeEach(() => {
  resetCacheCycles();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  setFrameworkLoaders(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('a file written anew while its old content is extracted', () => {
  it.each<[string, HoldPoint, boolean]>([
    ['Extract, then the file is written anew while its text is read', 'text', false],
    ['Extract, then the file is written anew while the language model answers', 'ai', false],
    ['the file is written anew, then Extract before the announcement, its document still opening', 'open', true],
    ['the file is written anew, then Extract before the announcement, its text slow to read', 'text', true],
  ])('%s: the card ends with the new name, and Rename writes it', async (_label, point, writtenFirst) => {
    const { app, disk, hold, renamedTo } = setUp();
    const id = await listedOld(app);
    const release = hold(point);
    if (writtenFirst) disk.bytes = NEW;
    const extracting = extractOne(app.ctx, id);
    disk.bytes = NEW;
    await announce(app);
    expect(app.records()[0]).toMatchObject({ suggestedName: NEW_NAME, processed: true });
    release();
    const stored = await extracting;
    expect(app.records()).toMatchObject([{ id, suggestedName: NEW_NAME, fields: { ORDER: 'PO-55502', TO: 'NEW CONTENT LTD' } }]);
    expect(app.records()[0]!.rawText).toContain('PO-55502');
    expect(stored).toBe(false);
    // Only the new content's extraction reports.
    expect(app.toasts).toEqual([
      ['📥 New: race.pdf — extracting…', 'info'],
      ['✅ Extracted from race.pdf', 'success'],
    ]);

    await withTimers(renameOne(app.ctx, id));
    expect(renamedTo).toEqual([NEW_NAME]);
    expect(app.records()).toEqual([]);
  });

  it('an Enhance answer for the old content merges nothing into the new content, nor marks it processed', async () => {
    const { app, disk, hold } = setUp();
    const id = await listedOld(app);
    const release = hold('ai');
    const enhancing = enhanceOne(app.ctx, id);
    disk.bytes = NEW_NO_TO;
    await announce(app);
    expect(app.records()[0]).toMatchObject({ suggestedName: 'PO-55502.pdf', fields: { ORDER: 'PO-55502' } });
    release();
    await enhancing;
    expect(app.records()[0]).toMatchObject({ suggestedName: 'PO-55502.pdf', fields: { ORDER: 'PO-55502' }, enhancing: false });
    expect(app.toasts.map((t) => t[0])).not.toContain('✨ AI enhanced fields');
  });

  it('an Enhance answer that comes while the new bytes are still being extracted does not mark them processed', async () => {
    const { app, disk, hold } = setUp();
    const id = await listedOld(app);
    const releaseAi = hold('ai');
    const enhancing = enhanceOne(app.ctx, id);
    disk.bytes = NEW_NO_TO;
    // The new bytes' document is slow to read: the old answer comes first.
    const read = app.ctx.extractDocumentText;
    const newText = deferred<void>();
    app.ctx.extractDocumentText = async (doc) => {
      if (doc.text.includes('PO-55502')) await newText.promise;
      return read(doc);
    };
    const handling = handleWatchedFile(app.ctx, PATH);
    await vi.advanceTimersByTimeAsync(250);
    await vi.waitFor(() => expect(app.records()[0]!.extracting).toBe(true));
    releaseAi();
    await enhancing;
    expect(app.records()[0]).toMatchObject({ processed: false, fields: {} });
    newText.resolve();
    await handling;
    expect(app.records()[0]).toMatchObject({ processed: true, suggestedName: 'PO-55502.pdf' });
  });
});

describe('Rename of a file written anew', () => {
  it.each<[string, boolean]>([
    ['before the watch announces it', false],
    ['while the watch waits to read it', true],
  ])('%s: renames nothing, takes and extracts the new bytes once, then renames after them', async (_label, announcedFirst) => {
    const { app, disk, renamedTo, bridge } = setUp();
    const id = await listedOld(app);
    disk.bytes = NEW;
    const handling = announcedFirst ? handleWatchedFile(app.ctx, PATH) : null;
    await withTimers(renameOne(app.ctx, id));
    // Sent, and refused by the native side's check.
    expect(bridge.commands()).toContain('rename_file');
    expect(renamedTo).toEqual([]);
    expect(app.records()).toMatchObject([{ id, suggestedName: NEW_NAME, processed: true, renaming: false }]);
    expect(app.toasts).toEqual([
      ['⚠ Not renamed: race.pdf changed on disk — extracting…', 'warn'],
      ['✅ Extracted from race.pdf', 'success'],
    ]);
    // The announcement finds the bytes the record holds already.
    // (A read that ran while the record took other bytes asks again against them: one more settle.)
    if (handling) {
      await withTimers(handling);
    } else {
      await announce(app);
    }
    expect(app.replaced).toHaveLength(1);
    expect(app.toasts).toHaveLength(2);

    await withTimers(renameOne(app.ctx, id));
    expect(renamedTo).toEqual([NEW_NAME]);
    expect(app.toasts.at(-1)).toEqual([`✅ Renamed → ${NEW_NAME}`, 'success']);
  });

  it('a record given new bytes while its file is read back is not renamed with its old name', async () => {
    const { app, disk, renamedTo, bridge } = setUp();
    const id = await listedOld(app);
    const readBack = deferred<void>();
    const read = bridge.handlers.read_file!;
    bridge.handlers.read_file = async (args) => {
      await readBack.promise;
      return read(args);
    };
    const renaming = renameOne(app.ctx, id);
    // Meanwhile the record takes new bytes (the watch), which the file still holds.
    disk.bytes = NEW;
    app.ctx.updateRecord(id, { fields: {}, processed: false, suggestedName: undefined });
    await app.ctx.replaceFile(id, NEW);
    readBack.resolve();
    await withTimers(renaming);
    expect(renamedTo).toEqual([]);
    expect(app.replaced).toHaveLength(1);
    expect(app.records()[0]).toMatchObject({ renaming: false, processed: false });
    expect(app.toasts).toEqual([['⚠ Not renamed: race.pdf changed on disk', 'warn']]);
  });
});

/** The times each field's value or absence was learned, over the whole cache. */
function lessonsLearned(stored: FieldCache): number {
  let count = 0;
  for (const entry of Object.values(stored.field_patterns ?? {})) {
    for (const p of [...entry.patterns, ...entry.nullPatterns]) count += p.count;
  }
  return count;
}

describe('one record, one extraction at a time', () => {
  it('an extraction of old bytes that ends after the new ones were extracted keeps the overlay on until then, and learns nothing', async () => {
    const { app, disk, hold, file } = setUp();
    const id = await listedOld(app);
    const learned = lessonsLearned(file.stored);
    const release = hold('text');
    const extracting = extractOne(app.ctx, id);
    disk.bytes = NEW;
    await announce(app);
    expect(app.records()[0]).toMatchObject({ suggestedName: NEW_NAME, extracting: true });
    expect(lessonsLearned(file.stored)).toBe(learned + 2);
    release();
    await expect(extracting).resolves.toBe(false);
    expect(app.records()[0]).toMatchObject({ suggestedName: NEW_NAME, extracting: false });
    expect(lessonsLearned(file.stored)).toBe(learned + 2);
  });

  it('a second extraction of the same bytes while one runs waits for it: one toast, learned once', async () => {
    const { app, hold, file } = setUp();
    const id = await listedOld(app);
    const learned = lessonsLearned(file.stored);
    const writes = file.writes;
    const release = hold('text');
    const first = extractOne(app.ctx, id);
    const second = extractOne(app.ctx, id, false, true);
    await vi.waitFor(() => expect(app.records()[0]!.extracting).toBe(true));
    release();
    await expect(first).resolves.toBe(true);
    await expect(second).resolves.toBe(false);
    expect(app.records()[0]).toMatchObject({ extracting: false, suggestedName: OLD_NAME });
    expect(file.writes).toBe(writes + 1);
    expect(lessonsLearned(file.stored)).toBe(learned + 2);
    expect(app.toasts).toEqual([['✅ Extracted from race.pdf', 'success']]);
  });

  it('bytes replaced while the cache write waits behind another extraction\'s write: nothing of them is learned', async () => {
    const { app, bridge, file } = setUp();
    const otherId = await app.ctx.loadFile('other.pdf', '/in/other.pdf', NEW);
    const id = await app.ctx.loadFile('race.pdf', PATH, OLD);
    const write = bridge.handlers.write_field_cache!;
    const heldWrite = deferred<void>();
    bridge.handlers.write_field_cache = async (args) => {
      await heldWrite.promise;
      return write(args);
    };
    const other = extractOne(app.ctx, otherId);
    await vi.waitFor(() => expect(bridge.commands()).toContain('write_field_cache'));
    const old = extractOne(app.ctx, id);
    // The old content's extraction reaches its write, queued behind the other's.
    await vi.waitFor(() => expect(bridge.commands().filter((c) => c === 'read_field_cache')).toHaveLength(2));
    await vi.waitFor(() => expect(bridge.commands().filter((c) => c === 'enhance_fields')).toHaveLength(1));
    await vi.advanceTimersByTimeAsync(0);
    await app.ctx.replaceFile(id, NEW_NO_TO);
    heldWrite.resolve();
    await other;
    await expect(old).resolves.toBe(false);
    expect(file.writes).toBe(1);
    expect(JSON.stringify(file.stored)).not.toContain('55501');
  });
});

describe('a file still being written', () => {
  /** The file holds `part` for the native side's first `after` looks, then the whole of `whole`. */
  const writtenLater = (disk: ReturnType<typeof setUp>['disk'], _bridge: ReturnType<typeof setUp>['bridge'], part: Uint8Array, whole: Uint8Array, after: number) => {
    let reads = 0;
    disk.bytes = part;
    disk.look = () => {
      reads += 1;
      if (reads > after) disk.bytes = whole;
    };
    return () => reads;
  };

  it('at Rename\'s check: nothing renamed, the card takes the whole file once written, and the next Rename writes its name', async () => {
    const { app, disk, bridge, renamedTo } = setUp();
    const id = await listedOld(app);
    // Rewritten in place: the new order's first half only, for the check and the next read.
    const reads = writtenLater(disk, bridge, NEW.slice(0, 20), NEW, 2);
    await withTimers(renameOne(app.ctx, id));
    expect(reads()).toBe(4);
    expect(app.replaced.at(-1)!.bytes).toEqual(NEW);
    expect(app.records()).toMatchObject([{ id, suggestedName: NEW_NAME, processed: true }]);
    expect(app.toasts).toEqual([
      ['⚠ Not renamed: race.pdf changed on disk — extracting…', 'warn'],
      ['✅ Extracted from race.pdf', 'success'],
    ]);
    await withTimers(renameOne(app.ctx, id));
    expect(renamedTo).toEqual([NEW_NAME]);
  });

  it('at Extract: a card whose bytes did not open reads its file again and is named after the whole file, without Clear', async () => {
    const { app, disk, bridge } = setUp();
    const partial = new TextEncoder().encode(`${PARTIAL_MARK} ORDER NO: PO-555`);
    const id = await app.ctx.loadFile('race.pdf', PATH, partial);
    // Still half written for a while: the first Extract finds it settled so and fails.
    disk.bytes = partial;
    await withTimers(extractOne(app.ctx, id));
    expect(app.toasts).toEqual([['❌ Extraction failed: Invalid PDF structure.', 'error']]);
    // Written to its end while the next Extract reads it.
    writtenLater(disk, bridge, partial, NEW, 1);
    app.toasts.length = 0;
    await withTimers(extractOne(app.ctx, id));
    expect(app.records()).toMatchObject([{ id, suggestedName: NEW_NAME, processed: true, extracting: false }]);
    expect(app.toasts).toEqual([['✅ Extracted from race.pdf', 'success']]);
  });

  it('the full-page view of a card whose bytes did not open takes the whole file', async () => {
    const { app, disk } = setUp();
    const id = await app.ctx.loadFile('race.pdf', PATH, new TextEncoder().encode(`${PARTIAL_MARK} ORDER`));
    disk.bytes = NEW;
    await expect(withTimers(reopenFromFile(app.ctx, id))).resolves.toBe(true);
    expect(app.ctx.hasDocument(app.records()[0]!)).toBe(true);
    // Opened now: nothing more to read.
    await expect(reopenFromFile(app.ctx, id)).resolves.toBe(false);
  });
});

describe('Rename of a remote file replaced on the server', () => {
  it('renames nothing, takes and extracts the new content, then renames after it', async () => {
    const { app, disk, bridge, renamedTo, native } = setUp();
    native.know('t-rw', '/data/rw.pdf', [...OLD]);
    const id = await app.ctx.loadFile('rw.pdf', '/data/rw.pdf', OLD, true, 't-rw');
    await extractOne(app.ctx, id);
    app.toasts.length = 0;
    disk.bytes = NEW;
    await withTimers(renameOne(app.ctx, id));
    // Sent, and refused by the native side's check.
    expect(bridge.commands()).toContain('ssh_rename_file');
    expect(renamedTo).toEqual([]);
    expect(app.records()).toMatchObject([{ id, isRemote: true, suggestedName: NEW_NAME }]);
    expect(app.toasts).toEqual([
      ['⚠ Not renamed: rw.pdf changed on disk — extracting…', 'warn'],
      ['✅ Extracted from rw.pdf', 'success'],
    ]);
    await withTimers(renameOne(app.ctx, id));
    expect(renamedTo).toEqual([NEW_NAME]);
    expect(app.toasts.at(-1)).toEqual([`✅ Remote renamed → ${NEW_NAME}`, 'success']);
  });
});

describe('a rename refused for a file replaced after the check', () => {
  it.each<[string, string, boolean]>([
    ['local', 'rename_file', false],
    ['remote', 'ssh_rename_file', true],
  ])('%s: the card takes the new content instead of an error', async (_label, command, isRemote) => {
    const { app, disk, bridge } = setUp();
    const id = await app.ctx.loadFile('race.pdf', PATH, OLD, isRemote);
    await extractOne(app.ctx, id);
    app.toasts.length = 0;
    bridge.handlers[command] = () => {
      disk.bytes = NEW;
      throw 'The file changed on disk since it was read';
    };
    await withTimers(renameOne(app.ctx, id));
    expect(app.records()).toMatchObject([{ id, suggestedName: NEW_NAME, renaming: false }]);
    expect(app.toasts).toEqual([
      ['⚠ Not renamed: race.pdf changed on disk — extracting…', 'warn'],
      ['✅ Extracted from race.pdf', 'success'],
    ]);
  });
});
