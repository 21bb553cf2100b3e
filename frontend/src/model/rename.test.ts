import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import { buildFileName } from './fileName';
import { renameAll, renameOne } from './rename';
import { fakeApp, installFakeBridge } from './testing';

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  setFrameworkLoaders(null);
  vi.restoreAllMocks();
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
    const bytes = [37, 80, 68, 70];
    const bridge = installFakeBridge({
      read_file: () => bytes,
      ssh_read_file: () => ({ ok: true, buffer: btoa(String.fromCharCode(...bytes)) }),
      rename_file: () => ({ ok: true, dest: 'x' }),
      ssh_rename_file: () => ({ ok: true, newPath: 'y' }),
    });
    const app = fakeApp([
      { id: 1, filePath: '/in/a.pdf', processed: true, fields: { ORDER: 'PO-1', TO: 'ACME LTD' }, buffer: Uint8Array.from(bytes), ...record },
    ]);
    await renameOne(app.ctx, 1);
    // The file is read back first: it must still hold the bytes its values came from.
    const check =
      command === 'rename_file'
        ? [{ command: 'read_file', args: { path: '/in/a.pdf' } }]
        : [{ command: 'ssh_read_file', args: { remotePath: '/data/a.pdf' } }];
    expect(bridge.calls).toEqual([...check, { command, args }]);
    expect(app.records()).toEqual([]);
    expect(app.renamed).toBe(1);
    expect(app.toasts).toEqual([[toast, 'success']]);
  });

  it.each<[string, () => unknown, string]>([
    ['rejected (no answer)', () => { throw 'File exists'; }, '❌ Rename failed: unknown error'],
    ['refused with an error text', () => ({ ok: false, error: 'busy' }), '❌ Rename failed: busy'],
  ])('%s: the record stays, its rename enabled again', async (_label, answer, toast) => {
    const bridge = installFakeBridge({ rename_file: answer });
    const app = fakeApp([{ id: 2, processed: true, suggestedName: 'taken.pdf' }]);
    await renameOne(app.ctx, 2);
    // Tried once; an unreadable file is left to the rename, and read again after it failed (it may have been replaced).
    expect(bridge.commands()).toEqual(['read_file', 'rename_file', 'read_file']);
    expect(app.records()[0]).toMatchObject({ id: 2, renaming: false, suggestedName: 'taken.pdf' });
    expect(app.renamed).toBe(0);
    expect(app.toasts).toEqual([[toast, 'error']]);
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

describe('renameAll', () => {
  it('renames the processed records with a path, one after another, with a toast each', async () => {
    let running = 0;
    const order: string[] = [];
    installFakeBridge({
      rename_file: async (args) => {
        running += 1;
        expect(running).toBe(1);
        order.push(args.newFilename as string);
        await new Promise((r) => setTimeout(r, 5));
        running -= 1;
        return { ok: true };
      },
    });
    const app = fakeApp([
      { id: 11, processed: true, suggestedName: 'a.pdf' },
      { id: 12, processed: false, suggestedName: 'b.pdf' },
      { id: 13, processed: true, filePath: '', suggestedName: 'c.pdf' },
      { id: 14, processed: true, renaming: true, suggestedName: 'd.pdf' },
      { id: 15, processed: true, suggestedName: 'e.pdf' },
    ]);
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
