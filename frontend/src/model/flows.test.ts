import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import { noteDrawingPastLimits } from '../pdf/documentsPastLimits';
import { appContext, FLOOD_TEXT_TIME_LIMIT_MS, renameOne, toggleWatch } from './flows';
import { announcedAgain, fileRecords, pendingPaths, renamedCount, resetAppState, toastMessage, watchFolder, watching, type FileRecord } from './state';
import { installFakeBridge, wholeFile } from './testing';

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
    const bytes = wholeFile('ORDER NO: 1');
    installFakeBridge({ read_file: () => [...bytes], rename_file: () => ({ ok: true }) });
    fileRecords.value = [record(1, { processed: true, suggestedName: 'n.pdf', buffer: bytes }), record(2)];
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

describe('the text of a document past the drawing limits', () => {
  /** A document whose text arrives when `finish` is called, or never; its own worker can be stopped. */
  function documentReading() {
    let finish!: () => void;
    const answered = new Promise<void>((resolve) => (finish = resolve));
    const worker = { destroy: vi.fn() };
    const doc = {
      numPages: 1,
      loadingTask: { destroy: vi.fn(() => new Promise(() => {})), _worker: worker },
      getPage: vi.fn(async () => ({
        getViewport: () => ({ width: 612, height: 792 }),
        getTextContent: async () => {
          await answered;
          return { items: [{ str: 'x'.repeat(150), transform: [1, 0, 0, 1, 72, 700] }] };
        },
      })),
    };
    return { doc: doc as unknown as NonNullable<FileRecord['pdfDoc']>, worker, finish };
  }

  it('is read as any other within the limit', async () => {
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    const { doc, worker, finish } = documentReading();
    noteDrawingPastLimits(doc);
    const text = appContext.extractDocumentText(doc);
    await vi.advanceTimersByTimeAsync(FLOOD_TEXT_TIME_LIMIT_MS - 1000);
    finish();
    await expect(text).resolves.toBe('x'.repeat(150));
    expect(worker.destroy).not.toHaveBeenCalled();
  });

  it('past the limit gives "" and stops the document with its own worker; later uses are refused at once', async () => {
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { doc, worker } = documentReading();
    noteDrawingPastLimits(doc);
    const text = appContext.extractDocumentText(doc);
    await vi.advanceTimersByTimeAsync(FLOOD_TEXT_TIME_LIMIT_MS);
    await expect(text).resolves.toBe('');
    expect(worker.destroy).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('Reading the text took longer than 30 s'));
    await expect(doc.getPage(1)).rejects.toThrow('passed the drawing limits');
  });

  it('of an ordinary document is not bounded', async () => {
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    const { doc, worker, finish } = documentReading();
    const text = appContext.extractDocumentText(doc);
    await vi.advanceTimersByTimeAsync(10 * FLOOD_TEXT_TIME_LIMIT_MS);
    finish();
    await expect(text).resolves.toBe('x'.repeat(150));
    expect(worker.destroy).not.toHaveBeenCalled();
  });
});
