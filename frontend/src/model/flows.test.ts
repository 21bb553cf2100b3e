import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import { appContext, renameOne, toggleWatch } from './flows';
import { announcedAgain, fileRecords, pendingPaths, renamedCount, resetAppState, toastMessage, watchFolder, watching, type FileRecord } from './state';
import { installFakeBridge } from './testing';

const record = (id: number, changes: Partial<FileRecord> = {}): FileRecord => ({
  id,
  name: `r${id}.pdf`,
  filePath: `/in/r${id}.pdf`,
  buffer: new Uint8Array(),
  fields: {},
  processed: false,
  selected: false,
  isRemote: false,
  rawText: '',
  pdfDoc: null,
  previewCanvas: null,
  ...changes,
});

beforeEach(() => {
  resetAppState();
  vi.useFakeTimers();
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  setFrameworkLoaders(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('the flows on the application state', () => {
  it('a rename removes the record from the list and counts it', async () => {
    installFakeBridge({ rename_file: () => ({ ok: true }) });
    fileRecords.value = [record(1, { processed: true, suggestedName: 'n.pdf' }), record(2)];
    await renameOne(1);
    expect(fileRecords.value.map((r) => r.id)).toEqual([2]);
    expect(renamedCount.value).toBe(1);
    expect(toastMessage.value).toBe('✅ Renamed → n.pdf');
  });

  it('the watch state and the pending paths are the page-wide ones', async () => {
    installFakeBridge({ pick_folder: () => '/home/u/in', watch_start: () => ({ ok: true }) });
    await toggleWatch();
    expect([watching.value, watchFolder.value]).toEqual([true, '/home/u/in']);
    expect(appContext.pendingPaths).toBe(pendingPaths);
    expect(appContext.announcedAgain).toBe(announcedAgain);
  });

  it('a record has a document once its pdfDoc is set', () => {
    expect(appContext.hasDocument(record(1))).toBe(false);
    expect(appContext.hasDocument(record(2, { pdfDoc: {} as FileRecord['pdfDoc'] }))).toBe(true);
  });
});
