import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import type { FieldCache } from '../text/fieldCache';
import { resetCacheCycles } from './cacheCycle';
import { enhanceOne, extractAll, extractOne } from './extraction';
import { deferred, fakeApp, fakeCacheFile, installFakeBridge } from './testing';

const HOLDINGS = 'ORDER NO: PO-4521\nBILL TO: ACME HOLDINGS\nDATE 2024';
const TRADERS = 'ORDER NO: PO-4521\nBILL TO: ACME TRADERS LTD\nDATE 2024';

let log: ReturnType<typeof vi.spyOn>;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  resetCacheCycles();
  log = vi.spyOn(console, 'log').mockImplementation(() => {});
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  setFrameworkLoaders(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('extractOne', () => {
  it('reads the cache once, asks the AI only for what is left, writes the cache once, then proposes the name', async () => {
    const { file, handlers } = fakeCacheFile();
    const bridge = installFakeBridge({
      ...handlers,
      enhance_fields: () => ({ ok: true, fields: { TO: 'ACME TRADERS LTD', ORDER: 'PO-9999' } }),
    });
    const app = fakeApp([{ id: 101, name: 'scan.pdf' }]);
    app.texts.set(101, HOLDINGS);

    await expect(extractOne(app.ctx, 101)).resolves.toBe(true);

    expect(bridge.commands()).toEqual(['read_field_cache', 'enhance_fields', 'write_field_cache']);
    expect(bridge.calls[1]!.args).toEqual({
      ocrText: 'ORDER NO: PO-4521 BILL TO: ACME HOLDINGS DATE 2024',
      fieldNames: ['TO'], // ORDER came from the rules; TO has no company word
    });
    expect(app.records()[0]).toMatchObject({
      rawText: HOLDINGS,
      fields: { ORDER: 'PO-4521', TO: 'ACME TRADERS LTD' },
      processed: true,
      suggestedName: 'PO-4521_ACME-TRADERS-LTD.pdf',
      extracting: false,
    });
    expect(app.toasts).toEqual([['✅ Extracted from scan.pdf', 'success']]);
    expect(app.held).toBe(0); // the document is handed back once its text is read
    expect(log).toHaveBeenCalledWith('[extractOne] suggested name generated:', 'PO-4521_ACME-TRADERS-LTD.pdf');
    expect(file.stored.fields).toEqual({
      ORDER: { canonical: { 'po 4521': 'PO-4521' }, variations: {} },
      TO: { canonical: { 'acme traders ltd': 'ACME TRADERS LTD' }, variations: {} },
    });
    expect(file.stored.field_patterns).toEqual({
      ORDER: { patterns: [{ regex: '\\bPO[\\s_-]*\\d+\\b', count: 1 }], nullPatterns: [] },
      TO: { patterns: [{ regex: '\\bACME[\\s_-]*TRADERS[\\s_-]*LTD\\b', count: 1 }], nullPatterns: [] },
    });
  });

  it('sends no AI request when rules and cache fill every field with a company-like TO', async () => {
    const { handlers } = fakeCacheFile();
    const bridge = installFakeBridge(handlers);
    const app = fakeApp([{ id: 102 }]);
    app.texts.set(102, TRADERS);
    await extractOne(app.ctx, 102);
    expect(bridge.commands()).toEqual(['read_field_cache', 'write_field_cache']);
    expect(app.records()[0]!.suggestedName).toBe('PO-4521_ACME-TRADERS-LTD.pdf');
  });

  it('a similar cached key gives the canonical value and is written back as a variation', async () => {
    const { file, handlers } = fakeCacheFile({
      fields: { TO: { canonical: { 'acme traders ltd': 'ACME TRADERS LTD' }, variations: {} } },
    });
    const bridge = installFakeBridge(handlers);
    const app = fakeApp([{ id: 103 }]);
    app.texts.set(103, 'ORDER NO: PO-4521\nBILL TO: ACME TRADERS LTO\nDATE 2024');
    await extractOne(app.ctx, 103);
    // The canonical value carries a company word, so the AI is not asked.
    expect(bridge.commands()).toEqual(['read_field_cache', 'write_field_cache']);
    expect(app.records()[0]!.fields.TO).toBe('ACME TRADERS LTD');
    expect(file.stored.fields.TO).toEqual({
      canonical: { 'acme traders ltd': 'ACME TRADERS LTD' },
      variations: { 'acme traders lto': 'acme traders ltd' },
    });
  });

  it.each<[string, unknown, Record<string, number>]>([
    // TO asked and answered null, REF asked and missing: both absent; ORDER's AI value rejected: nothing learned.
    ['answered', { ok: true, fields: { TO: null, ORDER: 'hello' } }, { TO: 1, REF: 1 }],
    ['answered with empty values', { ok: true, fields: { TO: '', ORDER: 0, REF: false } }, { ORDER: 1, TO: 1, REF: 1 }],
    ['rejected', new Error('GROQ_API_KEY not found in .env file'), { ORDER: 1, TO: 1, REF: 1 }],
    ['answered without fields', { ok: true }, { ORDER: 1, TO: 1, REF: 1 }],
  ])('fields the AI left empty are taught as absent (request %s)', async (_label, answer, absent) => {
    const { file, handlers } = fakeCacheFile();
    installFakeBridge({
      ...handlers,
      enhance_fields: () => {
        if (answer instanceof Error) throw answer.message;
        return answer;
      },
    });
    const app = fakeApp([{ id: 104 }], ['ORDER', 'TO', 'REF']);
    app.texts.set(104, 'DELIVERY NOTE\nDATE 2024-05-01\nTOTAL 12');
    await expect(extractOne(app.ctx, 104)).resolves.toBe(true);
    const patterns = file.stored.field_patterns!;
    for (const field of ['ORDER', 'TO', 'REF']) {
      const count = patterns[field]?.nullPatterns.find((p) => p.pattern === '__NULL__')?.count;
      expect([field, count]).toEqual([field, absent[field]]);
    }
    expect(app.records()[0]).toMatchObject({ processed: true, fields: {} });
    expect(app.records()[0]!.suggestedName).toMatch(/^unnamed_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.pdf$/);
  });

  it.each<[string, string | Error | null, string]>([
    ['no document', null, 'PDF failed to load'],
    ['a document that cannot be opened', new Error('Invalid PDF structure.'), 'Invalid PDF structure.'],
    ['a page of blanks', ' \n\t ', 'No text found in this PDF'],
  ])('%s fails the extraction and keeps the earlier values', async (_label, text, message) => {
    const { handlers } = fakeCacheFile();
    const bridge = installFakeBridge(handlers);
    const earlier = { fields: { ORDER: 'PO-1' }, processed: true, rawText: 'old', suggestedName: 'typed.pdf' };
    const app = fakeApp([{ id: 105, ...earlier }, { id: 106, ...earlier }]);
    app.texts.set(105, text);
    app.texts.set(106, text);

    await expect(extractOne(app.ctx, 105)).resolves.toBe(false);
    expect(app.toasts).toEqual([[`❌ Extraction failed: ${message}`, 'error']]);
    await expect(extractOne(app.ctx, 106, true)).resolves.toBe(false);
    expect(app.toasts).toHaveLength(1);
    expect(errors).toHaveBeenCalledWith('[extractOne] error:', message);

    for (const record of app.records()) expect(record).toMatchObject({ ...earlier, extracting: false });
    // Bytes that do not open are looked for again in the file (here unreadable); nothing else is asked.
    const reads = text === null || text instanceof Error ? 2 : 0;
    expect(bridge.commands()).toEqual(Array(reads).fill('read_file'));
    expect(app.held).toBe(0);
  });

  it('a new extraction replaces the values and a typed name', async () => {
    const { handlers } = fakeCacheFile();
    installFakeBridge(handlers);
    const app = fakeApp([{ id: 107, processed: true, fields: { ORDER: 'X' }, suggestedName: 'my own name' }]);
    app.texts.set(107, TRADERS);
    await extractOne(app.ctx, 107);
    expect(app.records()[0]).toMatchObject({
      fields: { ORDER: 'PO-4521', TO: 'ACME TRADERS LTD' },
      suggestedName: 'PO-4521_ACME-TRADERS-LTD.pdf',
    });
  });

  it('a record cleared during the extraction is not brought back', async () => {
    const { handlers } = fakeCacheFile();
    const held = deferred<unknown>();
    installFakeBridge({ ...handlers, enhance_fields: () => held.promise });
    const app = fakeApp([{ id: 108 }]);
    app.texts.set(108, HOLDINGS);
    const running = extractOne(app.ctx, 108);
    await vi.waitFor(() => expect(app.records()[0]!.extracting).toBe(true));
    await vi.waitFor(() => expect(app.ctx.records()).toHaveLength(1));
    app.ctx.removeRecord(108);
    held.resolve({ ok: true, fields: { TO: 'ACME LTD' } });
    await running;
    expect(app.records()).toEqual([]);
  });

  it('a record that is not listed is not extracted', async () => {
    const bridge = installFakeBridge({});
    const app = fakeApp([]);
    await expect(extractOne(app.ctx, 9999)).resolves.toBe(false);
    expect(bridge.calls).toEqual([]);
    expect(app.toasts).toEqual([]);
  });
});

describe('the field cache across extractions', () => {
  it('three overlapping extractions all leave their values and counts in the file', async () => {
    const { file, handlers } = fakeCacheFile();
    const answers = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    let asked = 0;
    installFakeBridge({ ...handlers, enhance_fields: () => answers[asked++]!.promise });
    const app = fakeApp([{ id: 201 }, { id: 202 }, { id: 203 }]);
    app.texts.set(201, 'ORDER NO: PO-4521\nBILL TO: ALPHA HOLDINGS\nDATE 2024');
    app.texts.set(202, 'ORDER NO: PO-7340\nBILL TO: BETA HOLDINGS\nDATE 2024');
    app.texts.set(203, 'ORDER NO: PO-8862\nBILL TO: GAMMA HOLDINGS\nDATE 2024');
    const runs = [extractOne(app.ctx, 201), extractOne(app.ctx, 202), extractOne(app.ctx, 203)];
    await vi.waitFor(() => expect(asked).toBe(3)); // all three have read the empty cache
    expect(file.reads).toBe(3);
    answers[2]!.resolve({ ok: true, fields: { TO: 'GAMMA LTD' } });
    answers[0]!.resolve({ ok: true, fields: { TO: 'ALPHA LTD' } });
    answers[1]!.resolve({ ok: true, fields: { TO: 'BETA LTD' } });
    await Promise.all(runs);

    expect(file.writes).toBe(3);
    expect(Object.keys(file.stored.fields.ORDER!.canonical).sort()).toEqual(['po 4521', 'po 7340', 'po 8862']);
    expect(Object.keys(file.stored.fields.TO!.canonical).sort()).toEqual(['alpha ltd', 'beta ltd', 'gamma ltd']);
    expect(file.stored.field_patterns!.ORDER!.patterns).toEqual([{ regex: '\\bPO[\\s_-]*\\d+\\b', count: 3 }]);
  });

  it('extractions one after another count each lesson once', async () => {
    const { file, handlers } = fakeCacheFile();
    installFakeBridge(handlers);
    const app = fakeApp([{ id: 211 }, { id: 212 }]);
    app.texts.set(211, TRADERS);
    app.texts.set(212, TRADERS);
    await extractOne(app.ctx, 211);
    await extractOne(app.ctx, 212);
    expect(file.stored.field_patterns!.TO!.patterns).toEqual([{ regex: '\\bACME[\\s_-]*TRADERS[\\s_-]*LTD\\b', count: 2 }]);
  });

  it('after a failed cache read the extraction completes and writes nothing', async () => {
    const damaged = '{"fields": {"TO": {"canonical": ';
    const bridge = installFakeBridge({
      read_field_cache: () => {
        throw `Failed to parse field cache: ${damaged}`;
      },
      write_field_cache: () => ({ ok: true }),
    });
    const app = fakeApp([{ id: 221 }]);
    app.texts.set(221, TRADERS);
    await expect(extractOne(app.ctx, 221)).resolves.toBe(true);
    expect(bridge.commands()).toEqual(['read_field_cache']);
    expect(app.records()[0]).toMatchObject({ processed: true, suggestedName: 'PO-4521_ACME-TRADERS-LTD.pdf' });
  });

  it('a failed write changes nothing in the extraction, and the next write still carries its values', async () => {
    const { file, handlers } = fakeCacheFile();
    let failNext = true;
    installFakeBridge({
      ...handlers,
      write_field_cache: (args) => {
        if (failNext) {
          failNext = false;
          throw 'disk full';
        }
        return handlers.write_field_cache!(args);
      },
    });
    const app = fakeApp([{ id: 231 }, { id: 232 }]);
    app.texts.set(231, 'ORDER NO: PO-4521\nBILL TO: ALPHA LTD\nDATE 2024');
    app.texts.set(232, 'ORDER NO: PO-7340\nBILL TO: BETA LTD\nDATE 2024');
    const first = extractOne(app.ctx, 231);
    const second = extractOne(app.ctx, 232); // read before the first write
    await expect(first).resolves.toBe(true);
    await expect(second).resolves.toBe(true);
    expect(Object.keys((file.stored as FieldCache).fields.ORDER!.canonical).sort()).toEqual(['po 4521', 'po 7340']);
  });
});

describe('extractAll', () => {
  it('extracts the unprocessed records silently and counts the successes', async () => {
    const { handlers } = fakeCacheFile();
    installFakeBridge(handlers);
    const app = fakeApp([{ id: 301 }, { id: 302 }, { id: 303 }, { id: 304, processed: true }, { id: 305, extracting: true }]);
    app.texts.set(301, TRADERS);
    app.texts.set(302, ''); // fails
    app.texts.set(303, TRADERS);
    app.texts.set(304, TRADERS);
    app.texts.set(305, TRADERS);
    await extractAll(app.ctx);
    expect(app.toasts).toEqual([['✅ Extracted 2 file(s)', 'success']]);
    expect(app.records().map((r) => r.processed)).toEqual([true, false, true, true, false]);
    expect(errors).toHaveBeenCalledWith('[extractOne] error:', 'No text found in this PDF');
  });

  it('takes its batch once, and says so when there is nothing to extract', async () => {
    const { handlers } = fakeCacheFile();
    installFakeBridge(handlers);
    const app = fakeApp([{ id: 311 }]);
    app.texts.set(311, TRADERS);
    const running = extractAll(app.ctx);
    await app.ctx.loadFile('late.pdf', '/in/late.pdf', new TextEncoder().encode(TRADERS));
    await running;
    expect(app.toasts).toEqual([['✅ Extracted 1 file(s)', 'success']]);
    expect(app.records().map((r) => r.processed)).toEqual([true, false]);

    app.toasts.length = 0;
    app.ctx.removeRecord(app.records()[1]!.id);
    await extractAll(app.ctx);
    expect(app.toasts).toEqual([['✅ Nothing to extract', 'success']]);
  });
});

describe('extractAll runs that overlap', () => {
  const order = (n: number) => `ORDER NO: PO-${n}\nBILL TO: ACME TRADERS LTD\nDATE 2024`;
  const summaries = (toasts: [string, string][]) =>
    toasts.map(([text]) => /^✅ Extracted (\d+) file\(s\)$/.exec(text)).map((m) => (m ? Number(m[1]) : NaN));

  it('three runs started at once extract and learn every record once', async () => {
    const { file, handlers } = fakeCacheFile();
    const bridge = installFakeBridge(handlers);
    const ids = [401, 402, 403, 404, 405];
    const app = fakeApp(ids.map((id) => ({ id })));
    ids.forEach((id, i) => app.texts.set(id, order(1000 + i)));

    await Promise.all([extractAll(app.ctx), extractAll(app.ctx), extractAll(app.ctx)]);

    expect(bridge.commands().filter((c) => c === 'read_field_cache')).toHaveLength(ids.length);
    expect(file.stored.field_patterns!.ORDER!.patterns).toEqual([{ regex: '\\bPO[\\s_-]*\\d+\\b', count: ids.length }]);
    expect(file.stored.field_patterns!.TO!.patterns[0]!.count).toBe(ids.length);
    expect(app.records().every((r) => r.processed && r.extracting === false)).toBe(true);
    // One summary per run; together they count each file once.
    const counts = summaries(app.toasts);
    expect(counts).toHaveLength(3);
    expect(counts.reduce((a, b) => a + b, 0)).toBe(ids.length);
  });

  it('skips a record that a card started extracting after the batch was taken, and does not count it', async () => {
    const { file, handlers } = fakeCacheFile();
    const answer = deferred<unknown>();
    installFakeBridge({ ...handlers, enhance_fields: () => answer.promise });
    const app = fakeApp([{ id: 411 }, { id: 412 }, { id: 413 }]);
    app.texts.set(411, TRADERS);
    app.texts.set(412, HOLDINGS); // asks the AI, which holds the card's extraction
    app.texts.set(413, TRADERS);
    const run = extractAll(app.ctx); // batch: all three
    const card = extractOne(app.ctx, 412);
    await run;
    expect(app.toasts).toEqual([['✅ Extracted 2 file(s)', 'success']]);
    expect(app.records().map((r) => r.processed)).toEqual([true, false, true]);

    answer.resolve({ ok: true, fields: { TO: 'ACME TRADERS LTD' } });
    await card;
    expect(file.reads).toBe(3);
    expect(file.stored.field_patterns!.ORDER!.patterns[0]!.count).toBe(3);
  });
});

describe('enhanceOne', () => {
  it('merges the AI values for all fields without touching the cache or the learner', async () => {
    const bridge = installFakeBridge({
      enhance_fields: () => ({ ok: true, fields: { ORDER: 'PO-7', TO: 'ACME TRADERS LTD' } }),
    });
    const app = fakeApp([{ id: 401, rawText: HOLDINGS, fields: { ORDER: 'PO-4521', TO: 'ACME HOLDINGS' }, suggestedName: 'typed' }]);
    await enhanceOne(app.ctx, 401);
    expect(bridge.calls).toEqual([
      {
        command: 'enhance_fields',
        args: { ocrText: 'ORDER NO: PO-4521 BILL TO: ACME HOLDINGS DATE 2024', fieldNames: ['ORDER', 'TO'] },
      },
    ]);
    expect(app.records()[0]).toMatchObject({
      fields: { ORDER: 'PO-4521', TO: 'ACME TRADERS LTD' }, // only TO changes
      suggestedName: 'PO-4521_ACME-TRADERS-LTD.pdf',
      processed: true,
      enhancing: false,
    });
    expect(app.toasts).toEqual([['✨ AI enhanced fields', 'success']]);
  });

  it.each<[string, () => unknown, string]>([
    ['a rejected request', () => { throw 'GROQ_API_KEY not found in .env file'; }, '❌ AI enhance failed: unknown'],
    ['an answer with an error text', () => ({ ok: false, error: 'quota' }), '❌ AI enhance failed: quota'],
    ['an answer without fields', () => ({ ok: true }), '❌ AI enhance failed: unknown'],
  ])('%s leaves the record as it was', async (_label, answer, toast) => {
    installFakeBridge({ enhance_fields: answer });
    const app = fakeApp([{ id: 402, rawText: HOLDINGS, fields: { ORDER: 'PO-4521' } }]);
    await enhanceOne(app.ctx, 402);
    expect(app.toasts).toEqual([[toast, 'error']]);
    expect(app.records()[0]).toMatchObject({ fields: { ORDER: 'PO-4521' }, processed: false, enhancing: false });
  });

  it('does nothing for a record without raw text', async () => {
    const bridge = installFakeBridge({});
    const app = fakeApp([{ id: 403 }]);
    await enhanceOne(app.ctx, 403);
    expect(bridge.calls).toEqual([]);
    expect(app.records()[0]!.enhancing).toBeUndefined();
  });
});
