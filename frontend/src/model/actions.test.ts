import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import { documentEnded, setPdfLibraryLoader, type PdfLibrary, type PDFDocumentProxy } from '../pdf/pdfjs';
import { setCanvasFactory } from '../pdf/preview';
import { RENDER_OPERATOR_LIMIT } from '../pdf/drawingLimits';
import {
  browseFiles,
  clearAll,
  closePageLoss,
  ensureDocument,
  holdRecordDocument,
  loadFile,
  onAddField,
  onLocal,
  onRemoteConnect,
  onRemoveField,
  onSelect,
  releaseDocument,
  removeRecord,
  renderFullPage,
  replaceFile,
  showToast,
  takePageLoss,
  updateRecord,
} from './actions';
import { createRemoteBrowserState, extractAll, extractOne, showRemoteBrowser } from './flows';
import { deferred, fakeCacheFile, installFakeBridge } from './testing';
import {
  remoteConnection,
  canClear,
  canProcess,
  canRename,
  fileRecords,
  pageLoss,
  remoteHost,
  remoteMode,
  renamedCount,
  renameFields,
  resetAppState,
  showStartup,
  stats,
  toastMessage,
  toastType,
  watchFolder,
  watching,
} from './state';

/** A bridge whose commands answer from `answers` (a function per command) and record each call. */
function fakeBridge(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: [string, Record<string, unknown>][] = [];
  setFrameworkLoaders({
    core: async () => ({
      invoke: async (cmd: string, args?: object) => {
        calls.push([cmd, (args ?? {}) as Record<string, unknown>]);
        const answer = answers[cmd];
        if (!answer) throw `no fake for ${cmd}`;
        return answer((args ?? {}) as Record<string, unknown>);
      },
    }),
  });
  return calls;
}

/**
 * A PDF library that opens any non-empty byte array as a one-page A4
 * document and, like the real one, takes the array it is given over
 * (detaches its buffer). Each document counts how often it is destroyed
 * and keeps the first byte it was opened from; `gate`, while set, holds every
 * open back until it resolves; `opens` and `draws`, when not empty, hold the
 * next open or drawing back until their first promise resolves.
 */
function fakePdfLibrary() {
  const given: Uint8Array[] = [];
  const documents: { destroyed: number; rendered: number; textReads: number; first: number }[] = [];
  // `flood`: every drawing passes the operation limit, as a page of millions of lines does.
  // `textStalls`: how many documents opened from now on read their text for ever, as a worker inside a long step does.
  const state = {
    given,
    documents,
    gate: null as Promise<void> | null,
    opens: [] as Promise<void>[],
    draws: [] as Promise<void>[],
    flood: false,
    ownWorker: [] as boolean[],
    textStalls: 0,
  };
  const library = {
    GlobalWorkerOptions: { workerSrc: '' },
    PDFWorker: class {
      destroyed = false;
      promise = Promise.resolve();
    },
    getDocument({ data, worker }: { data: Uint8Array; worker?: unknown }) {
      given.push(data);
      state.ownWorker.push(worker === undefined);
      const length = data.length;
      const first = data[0] ?? -1;
      structuredClone(data.buffer, { transfer: [data.buffer] });
      const stalls = state.textStalls > 0;
      if (stalls) state.textStalls -= 1;
      const doc = {
        destroyed: 0,
        rendered: 0,
        textReads: 0,
        first,
        numPages: 1,
        loadingTask: {
          get destroyed() {
            return doc.destroyed > 0;
          },
          destroy: async () => {
            doc.destroyed += 1;
          },
        },
        async getPage() {
          if (doc.destroyed > 0) throw new Error('Transport destroyed');
          return {
            getViewport: ({ scale }: { scale: number }) => ({ width: 595.28 * scale, height: 841.89 * scale }),
            render: ({ operationsFilter }: { operationsFilter: (index: number) => boolean }) => {
              doc.rendered += 1;
              const flood = state.flood;
              const held = state.draws.shift() ?? Promise.resolve();
              return { promise: held.then(() => flood && operationsFilter(RENDER_OPERATOR_LIMIT)) };
            },
            getTextContent: async () => {
              if (doc.destroyed > 0) throw new Error('Transport destroyed');
              doc.textReads += 1;
              if (stalls) await new Promise(() => {});
              return { items: ORDER_TEXT.map((str, i) => ({ str, transform: [1, 0, 0, 1, 72, 800 - 14 * i], hasEOL: true })) };
            },
          };
        },
      };
      const gate = state.opens.shift() ?? state.gate ?? Promise.resolve();
      const promise = gate.then(() => {
        if (length === 0) throw new Error('The PDF file is empty, i.e. its size is zero bytes.');
        documents.push(doc);
        return doc;
      });
      return { promise, destroy: async () => {} };
    },
  };
  setPdfLibraryLoader(async () => library as unknown as PdfLibrary);
  return state;
}

/** Page 1's text layer of every fake document: an order, long enough to need no recognition. */
const ORDER_TEXT = [
  'VELCOR TEST TRADING COMPANY',
  'Industrial Area Road 14 Nairobi',
  'ORDER NO: PO-55123',
  'BILL TO: ACME TRADING LTD',
  'DATE 2024-05-01 TERMS NET THIRTY',
];

/** Lets the destructions that were started run. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function fakeCanvas() {
  return { width: 0, height: 0, getContext: () => ({}) } as unknown as HTMLCanvasElement;
}

let consoleError: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  resetAppState();
  setCanvasFactory(fakeCanvas);
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  setFrameworkLoaders(null);
  setPdfLibraryLoader(null);
  setCanvasFactory(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('records', () => {
  it('loadFile lists the record at once, then stores document and preview; the library gets a copy', async () => {
    const { given } = fakePdfLibrary();
    const bytes = new Uint8Array([37, 80, 68, 70]);
    const loading = loadFile('a.pdf', '/x/a.pdf', bytes);
    expect(fileRecords.value).toHaveLength(1);
    expect(fileRecords.value[0]).toMatchObject({ id: 1, name: 'a.pdf', pdfDoc: null, previewCanvas: null });

    await expect(loading).resolves.toBe(1);
    const record = fileRecords.value[0];
    expect(record.pdfDoc).not.toBeNull();
    expect(record.previewCanvas).toMatchObject({ width: 300, height: 424 });
    expect(given[0] === bytes).toBe(false);
    expect(record.buffer).toBe(bytes);
    expect(Array.from(record.buffer)).toEqual([37, 80, 68, 70]);

    // Opening again (after the first copy was taken over) still works from the record's bytes.
    updateRecord(1, { pdfDoc: null });
    await expect(ensureDocument(fileRecords.value[0])).resolves.not.toBeNull();
    expect(given).toHaveLength(2);
    expect(fileRecords.value[0].pdfDoc).not.toBeNull();
  });

  it('an empty file stays listed without document or picture and logs the load error', async () => {
    fakePdfLibrary();
    await expect(loadFile('e.pdf', '/x/e.pdf', new Uint8Array())).resolves.toBe(1);
    expect(fileRecords.value[0]).toMatchObject({ pdfDoc: null, previewCanvas: null });
    expect(consoleError).toHaveBeenCalledWith('PDF load error:', expect.any(Error));
  });

  it('ensureDocument passes a failure to open on to the caller', async () => {
    fakePdfLibrary();
    await loadFile('e.pdf', '/x/e.pdf', new Uint8Array());
    await expect(ensureDocument(fileRecords.value[0])).rejects.toThrow('zero bytes');
  });

  it('updateRecord puts a new value in place; other records and the order stay', async () => {
    fakePdfLibrary();
    await loadFile('a.pdf', '/a.pdf', new Uint8Array([1]));
    await loadFile('b.pdf', '/b.pdf', new Uint8Array([1]));
    const [before, other] = fileRecords.value;
    const listBefore = fileRecords.value;

    updateRecord(before.id, { fields: { ORDER: '42' }, processed: true });

    const [after, otherAfter] = fileRecords.value;
    expect(fileRecords.value).not.toBe(listBefore);
    expect(after).not.toBe(before);
    expect(before.processed).toBe(false);
    expect(after).toMatchObject({ id: before.id, name: 'a.pdf', fields: { ORDER: '42' }, processed: true });
    expect(otherAfter).toBe(other);
  });

  it('an update or removal for an id that is gone does nothing and brings nothing back', async () => {
    fakePdfLibrary();
    await loadFile('a.pdf', '/a.pdf', new Uint8Array([1]));
    await loadFile('b.pdf', '/b.pdf', new Uint8Array([1]));
    removeRecord(1);
    const list = fileRecords.value;
    updateRecord(1, { processed: true });
    removeRecord(1);
    updateRecord(99, { processed: true });
    expect(fileRecords.value).toBe(list);
    expect(fileRecords.value.map((r) => r.id)).toEqual([2]);
  });

  it('a load under way when Clear empties the list does not bring its record back', async () => {
    fakePdfLibrary();
    const loading = loadFile('a.pdf', '/a.pdf', new Uint8Array([1]));
    clearAll();
    await loading;
    expect(fileRecords.value).toEqual([]);
  });

  it('ids are never reused across Clear; Clear resets the Renamed counter and shows its toast', async () => {
    vi.useFakeTimers();
    fakePdfLibrary();
    for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) await loadFile(name, `/${name}`, new Uint8Array([1]));
    renamedCount.value = 2;

    clearAll();
    expect(fileRecords.value).toEqual([]);
    expect(renamedCount.value).toBe(0);
    expect([toastMessage.value, toastType.value]).toEqual(['🗑 Cleared all files', 'info']);

    await expect(loadFile('d.pdf', '/d.pdf', new Uint8Array([1]))).resolves.toBe(4);
  });

  it('Clear with an empty list changes nothing and shows no toast', () => {
    renamedCount.value = 3;
    clearAll();
    expect(renamedCount.value).toBe(3);
    expect(toastMessage.value).toBeNull();
  });
});

describe('documents of records', () => {
  it('a removed or cleared record has its document destroyed exactly once; a listed one never', async () => {
    const pdf = fakePdfLibrary();
    for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) await loadFile(name, `/${name}`, new Uint8Array([1]));
    const destroyed = () => pdf.documents.map((d) => d.destroyed);

    removeRecord(1); // as after a rename
    removeRecord(1);
    updateRecord(2, { processed: true, selected: true });
    await ensureDocument(fileRecords.value[0]!);
    await settle();
    expect(destroyed()).toEqual([1, 0, 0]);

    clearAll();
    clearAll();
    removeRecord(2);
    await settle();
    expect(destroyed()).toEqual([1, 1, 1]);
  });

  it('Clear during a load: the document that opens afterwards is destroyed at once, without a picture', async () => {
    const pdf = fakePdfLibrary();
    let open!: () => void;
    pdf.gate = new Promise<void>((resolve) => (open = resolve));
    const loads = ['a.pdf', 'b.pdf'].map((name) => loadFile(name, `/${name}`, new Uint8Array([1])));
    // An extraction asking meanwhile waits for the same document instead of opening another.
    const extraction = ensureDocument(fileRecords.value[0]!);
    clearAll();
    open();
    await Promise.all(loads);
    await extraction;
    await settle();
    expect(pdf.given).toHaveLength(2);
    expect(pdf.documents.map((d) => [d.destroyed, d.rendered])).toEqual([
      [1, 0],
      [1, 0],
    ]);
  });

  it('a document held by an extraction outlives Clear until it is handed back', async () => {
    const pdf = fakePdfLibrary();
    await loadFile('a.pdf', '/a.pdf', new Uint8Array([1]));
    await loadFile('b.pdf', '/b.pdf', new Uint8Array([1]));
    const [a, b] = fileRecords.value;
    const heldA = await holdRecordDocument(a!);
    const heldB = await holdRecordDocument(b!);
    releaseDocument(heldB!); // still listed: stays open
    clearAll();
    await settle();
    expect(pdf.documents.map((d) => d.destroyed)).toEqual([0, 1]);
    releaseDocument(heldA!);
    await settle();
    expect(pdf.documents.map((d) => d.destroyed)).toEqual([1, 1]);
  });

  it('pictures give up their pixels when their record leaves the list or gets another; listed ones keep theirs', async () => {
    fakePdfLibrary();
    for (const name of ['a.pdf', 'b.pdf', 'c.pdf', 'd.pdf']) await loadFile(name, `/${name}`, new Uint8Array([1]));
    const pictures = fileRecords.value.map((r) => r.previewCanvas!);
    const sizes = () => pictures.map((c) => [c.width, c.height]);
    removeRecord(1);
    await replaceFile(2, new Uint8Array([1]));
    updateRecord(3, { selected: true });
    expect(sizes()).toEqual([
      [0, 0],
      [0, 0],
      [300, 424],
      [300, 424],
    ]);
    clearAll();
    expect(sizes().slice(2)).toEqual([
      [0, 0],
      [0, 0],
    ]);
  });

  it('a document replaced by another is destroyed; its record keeps the new one', async () => {
    const pdf = fakePdfLibrary();
    await loadFile('a.pdf', '/a.pdf', new Uint8Array([1]));
    updateRecord(1, { pdfDoc: null });
    await ensureDocument(fileRecords.value[0]!);
    await settle();
    expect(pdf.documents.map((d) => d.destroyed)).toEqual([1, 0]);
    expect(fileRecords.value[0]!.pdfDoc).toBe(pdf.documents[1]);
  });
});

describe('extraction of a record whose document is still opening', () => {
  /** The commands an extraction sends: the field cache in memory, no language model. */
  const extractionBridge = () => installFakeBridge({ ...fakeCacheFile().handlers, enhance_fields: () => ({ ok: false }) });

  it('Extract, then Clear before the document opens: the document lasts until its text is read, and no failure shows', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    extractionBridge();
    const pdf = fakePdfLibrary();
    let open!: () => void;
    pdf.gate = new Promise<void>((resolve) => (open = resolve));
    const toasts: (string | null)[] = [];
    const stop = toastMessage.subscribe((text) => toasts.push(text));
    const loading = loadFile('a.pdf', '/a.pdf', new Uint8Array([1]));
    const extraction = extractOne(1);
    clearAll();
    open();
    await Promise.all([loading, extraction]);
    await settle();
    stop();
    expect(toasts.filter((t) => t?.startsWith('❌'))).toEqual([]);
    expect(pdf.documents.map((d) => [d.textReads, d.destroyed, d.rendered])).toEqual([[1, 1, 0]]);
    expect(fileRecords.value).toEqual([]);
  });

  it('two extractions waiting for the same open each hold it; it ends after the last one', async () => {
    const pdf = fakePdfLibrary();
    let open!: () => void;
    pdf.gate = new Promise<void>((resolve) => (open = resolve));
    const loading = loadFile('a.pdf', '/a.pdf', new Uint8Array([1]));
    const first = holdRecordDocument(fileRecords.value[0]!);
    const second = holdRecordDocument(fileRecords.value[0]!);
    clearAll();
    open();
    await loading;
    const [a, b] = await Promise.all([first, second]);
    expect(a).toBe(b);
    releaseDocument(a!);
    await settle();
    expect(pdf.documents[0]!.destroyed).toBe(0);
    releaseDocument(b!);
    await settle();
    expect(pdf.documents[0]!.destroyed).toBe(1);
  });
});

describe('a page past the drawing limits', () => {
  it('costs the picture only: the document ends once nothing holds it, and each Extract reads a fresh one on a worker of its own', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    installFakeBridge({ ...fakeCacheFile().handlers, enhance_fields: () => ({ ok: false }) });
    const pdf = fakePdfLibrary();
    pdf.flood = true;
    await loadFile('drawing.pdf', '/d/drawing.pdf', new Uint8Array([1]));
    await settle();
    const record = fileRecords.value[0]!;
    expect(record.previewCanvas).toBeNull();
    // Listed, the record keeps nothing open: its document is replaced at its next use.
    expect(record.pdfDoc).toBe(pdf.documents[0]);
    expect(pdf.documents.map((d) => d.destroyed)).toEqual([1]);

    await extractAll();
    expect(toastMessage.value).toBe('✅ Extracted 1 file(s)');
    expect(fileRecords.value[0]!.suggestedName).toBe('PO-55123_ACME-TRADING-LTD.pdf');
    await extractOne(1);
    expect(toastMessage.value).toBe('✅ Extracted from drawing.pdf');
    expect(fileRecords.value[0]!.suggestedName).toBe('PO-55123_ACME-TRADING-LTD.pdf');
    await settle();
    expect(fileRecords.value[0]!.pdfDoc).toBe(pdf.documents[2]);
    expect(pdf.documents.map((d) => [d.destroyed, d.textReads])).toEqual([
      [1, 0],
      [1, 1],
      [1, 1],
    ]);
    // The first on the page's worker, the fresh ones on their own.
    expect(pdf.ownWorker).toEqual([false, true, true]);
    // No drawing for recognition: the text layer was enough, and the page is known to pass the limits.
    expect(pdf.documents.map((d) => d.rendered)).toEqual([1, 0, 0]);
  });

  it('the full-page view tries again at the next click on a fresh document, kept once a drawing passes', async () => {
    const pdf = fakePdfLibrary();
    pdf.flood = true;
    await loadFile('drawing.pdf', '/d/drawing.pdf', new Uint8Array([1]));
    await expect(renderFullPage(fileRecords.value[0]!)).resolves.toBeNull();
    await settle();
    expect(fileRecords.value[0]!.pdfDoc).toBe(pdf.documents[1]);
    expect(pdf.documents.map((d) => [d.rendered, d.destroyed])).toEqual([
      [1, 1],
      [1, 1],
    ]);
    pdf.flood = false;
    await expect(renderFullPage(fileRecords.value[0]!)).resolves.toMatchObject({ width: 1011, height: 1431 });
    await expect(renderFullPage(fileRecords.value[0]!)).resolves.toMatchObject({ width: 1011 });
    await settle();
    expect(fileRecords.value[0]!.pdfDoc).toBe(pdf.documents[2]);
    expect(pdf.documents.map((d) => [d.rendered, d.destroyed])).toEqual([
      [1, 1],
      [1, 1],
      [2, 0],
    ]);
  });

  it('ensureDocument of a record past the limits hands back an open document; the record\'s next use ends it', async () => {
    const pdf = fakePdfLibrary();
    pdf.flood = true;
    await loadFile('drawing.pdf', '/d/drawing.pdf', new Uint8Array([1]));
    await settle();
    expect(pdf.documents[0]!.destroyed).toBe(1);
    const fresh = await ensureDocument(fileRecords.value[0]!);
    await settle();
    expect(fresh).toBe(pdf.documents[1]);
    expect(documentEnded(fresh as PDFDocumentProxy)).toBe(false);
    await expect(fresh!.getPage(1)).resolves.toBeTruthy();
    const held = await holdRecordDocument(fileRecords.value[0]!);
    expect(held).toBe(fresh);
    releaseDocument(held!);
    await settle();
    expect(pdf.documents.map((d) => d.destroyed)).toEqual([1, 1]);
  });

  it('an extraction reading the document meanwhile keeps it until it is done', async () => {
    const pdf = fakePdfLibrary();
    await loadFile('drawing.pdf', '/d/drawing.pdf', new Uint8Array([1]));
    const held = await holdRecordDocument(fileRecords.value[0]!);
    pdf.flood = true;
    await renderFullPage(fileRecords.value[0]!);
    await settle();
    expect(fileRecords.value[0]!.pdfDoc).toBe(pdf.documents[0]);
    expect(pdf.documents[0]!.destroyed).toBe(0);
    releaseDocument(held!);
    await settle();
    expect(pdf.documents.map((d) => d.destroyed)).toEqual([1]);
    const fresh = await ensureDocument(fileRecords.value[0]!);
    expect(fresh).toBe(pdf.documents[1]);
    expect(pdf.ownWorker).toEqual([false, true]);
  });

  it('a text read past its 30 s bound fails that Extract only: the next one reads a fresh document and names the card', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    installFakeBridge({ ...fakeCacheFile().handlers, enhance_fields: () => ({ ok: false }) });
    const pdf = fakePdfLibrary();
    pdf.flood = true;
    await loadFile('drawing.pdf', '/d/drawing.pdf', new Uint8Array([1]));
    // The fresh document the first Extract opens never finishes reading its text.
    pdf.textStalls = 1;
    const first = extractOne(1);
    await vi.advanceTimersByTimeAsync(29_000);
    expect(fileRecords.value[0]!.extracting).toBe(true);
    await vi.advanceTimersByTimeAsync(1_000);
    await first;
    expect(toastMessage.value).toBe('❌ Extraction failed: No text found in this PDF');
    expect(pdf.documents[1]!.destroyed).toBe(1);

    const second = extractOne(1);
    await vi.advanceTimersByTimeAsync(0);
    await second;
    expect(toastMessage.value).toBe('✅ Extracted from drawing.pdf');
    expect(fileRecords.value[0]!.suggestedName).toBe('PO-55123_ACME-TRADING-LTD.pdf');
    expect(pdf.documents.map((d) => d.textReads)).toEqual([0, 1, 1]);
  });

  it('two extractions at once of a record whose document ended share one fresh document', async () => {
    const pdf = fakePdfLibrary();
    pdf.flood = true;
    await loadFile('drawing.pdf', '/d/drawing.pdf', new Uint8Array([1]));
    const [a, b] = await Promise.all([holdRecordDocument(fileRecords.value[0]!), holdRecordDocument(fileRecords.value[0]!)]);
    expect(a).toBe(pdf.documents[1]);
    expect(b).toBe(a);
    releaseDocument(a!);
    await settle();
    expect(pdf.documents[1]!.destroyed).toBe(0);
    releaseDocument(b!);
    await settle();
    expect(pdf.documents.map((d) => d.destroyed)).toEqual([1, 1]);
  });
});

describe('replaceFile', () => {
  it('gives a record new bytes, document and picture, and releases the document it held', async () => {
    const pdf = fakePdfLibrary();
    await loadFile('s.pdf', '/w/s.pdf', new Uint8Array()); // cut short: no document
    updateRecord(1, { fields: { ORDER: 'kept' } });
    const full = new Uint8Array([37, 80, 68, 70, 45]);
    await replaceFile(1, full);
    const first = fileRecords.value[0]!;
    expect(first).toMatchObject({ id: 1, name: 's.pdf', buffer: full, fields: { ORDER: 'kept' } });
    expect(first.pdfDoc).toBe(pdf.documents[0]);
    expect(first.previewCanvas).toMatchObject({ width: 300 });

    await replaceFile(1, new Uint8Array([37, 80, 68, 70, 46]));
    await settle();
    expect(fileRecords.value[0]!.pdfDoc).toBe(pdf.documents[1]);
    expect(pdf.documents.map((d) => d.destroyed)).toEqual([1, 0]);

    // Bytes that do not open: no document and no picture, the old document released.
    await replaceFile(1, new Uint8Array());
    await settle();
    expect(fileRecords.value[0]).toMatchObject({ pdfDoc: null, previewCanvas: null, buffer: new Uint8Array() });
    expect(pdf.documents.map((d) => d.destroyed)).toEqual([1, 1]);
    expect(consoleError).toHaveBeenCalledWith('PDF load error:', expect.any(Error));
  });

  it('for a record cleared while its bytes open lists nothing and destroys the document at once', async () => {
    const pdf = fakePdfLibrary();
    await loadFile('s.pdf', '/w/s.pdf', new Uint8Array());
    let open!: () => void;
    pdf.gate = new Promise<void>((resolve) => (open = resolve));
    const replacing = replaceFile(1, new Uint8Array([37, 80, 68, 70]));
    clearAll();
    open();
    await replacing;
    await settle();
    expect(fileRecords.value).toEqual([]);
    expect(pdf.documents.map((d) => [d.destroyed, d.rendered])).toEqual([[1, 0]]);
  });
});

describe('bytes read anew while the old ones open or draw', () => {
  it.each<[string, boolean]>([
    ['the newer open ends first', true],
    ['the older open ends first', false],
  ])('two opens of one record leave the newer bytes\' document and picture: %s', async (_label, newerFirst) => {
    const pdf = fakePdfLibrary();
    const older = deferred<void>();
    const newer = deferred<void>();
    pdf.opens.push(older.promise, newer.promise);
    const loading = loadFile('race.pdf', '/w/race.pdf', new Uint8Array([1]));
    const newBytes = new Uint8Array([2]);
    const replacing = replaceFile(1, newBytes);
    let extraction: Promise<unknown> | null = null;
    if (newerFirst) {
      newer.resolve();
      await replacing;
      older.resolve();
      await loading;
    } else {
      older.resolve();
      await loading;
      // An extraction now waits for the newer bytes' open, not for the older one's document.
      extraction = holdRecordDocument(fileRecords.value[0]!);
      newer.resolve();
      await replacing;
    }
    await settle();
    const record = fileRecords.value[0]!;
    expect(record.buffer).toBe(newBytes);
    expect(record.pdfDoc).toMatchObject({ first: 2, destroyed: 0 });
    expect(record.previewCanvas).toMatchObject({ width: 300 });
    if (extraction) {
      const held = await extraction;
      expect(held).toBe(record.pdfDoc);
      releaseDocument(held as never);
    }
    // The older bytes' document ends and drew no picture for the record.
    expect(pdf.documents.filter((d) => d.first === 1).map((d) => d.destroyed)).toEqual([1]);
  });

  it("an extraction's own open of the older bytes does not replace the newer bytes' document", async () => {
    const pdf = fakePdfLibrary();
    await loadFile('race.pdf', '/w/race.pdf', new Uint8Array([1]));
    updateRecord(1, { pdfDoc: null });
    const older = deferred<void>();
    pdf.opens.push(older.promise);
    const holding = holdRecordDocument(fileRecords.value[0]!);
    await replaceFile(1, new Uint8Array([2]));
    older.resolve();
    const held = await holding;
    // The caller reads the bytes it asked for; the record keeps the newer ones' document.
    expect(held).toMatchObject({ first: 1 });
    expect(fileRecords.value[0]!.pdfDoc).toMatchObject({ first: 2 });
    releaseDocument(held!);
    await settle();
    expect(held).toMatchObject({ destroyed: 1 });
  });

  it('a full-page drawing of the older bytes is given up when it ends', async () => {
    const pdf = fakePdfLibrary();
    await loadFile('race.pdf', '/w/race.pdf', new Uint8Array([1]));
    const draw = deferred<void>();
    pdf.draws.push(draw.promise);
    const drawing = renderFullPage(fileRecords.value[0]!);
    await vi.waitFor(() => expect(pdf.documents[0]!.rendered).toBe(2));
    await replaceFile(1, new Uint8Array([2]));
    draw.resolve();
    await expect(drawing).resolves.toBeNull();
    // The newer bytes draw their own full page.
    await expect(renderFullPage(fileRecords.value[0]!)).resolves.toMatchObject({ width: 1011 });
  });
});

describe('derived values', () => {
  it('follow the records: counters and the header flags', async () => {
    fakePdfLibrary();
    expect(stats.value).toEqual({ total: 0, processed: 0, renamed: 0, selected: 0 });
    expect([canClear.value, canProcess.value, canRename.value]).toEqual([false, false, false]);

    await loadFile('a.pdf', '/a.pdf', new Uint8Array([1]));
    await loadFile('b.pdf', '/b.pdf', new Uint8Array([1]));
    expect([canClear.value, canProcess.value, canRename.value]).toEqual([true, true, false]);

    updateRecord(1, { processed: true });
    onSelect(2);
    expect(stats.value).toEqual({ total: 2, processed: 1, renamed: 0, selected: 1 });
    expect([canClear.value, canProcess.value, canRename.value]).toEqual([true, true, true]);

    updateRecord(2, { processed: true });
    onSelect(2);
    renamedCount.value = 5;
    expect(stats.value).toEqual({ total: 2, processed: 2, renamed: 5, selected: 0 });
    expect([canClear.value, canProcess.value, canRename.value]).toEqual([true, false, true]);
  });
});

describe('showToast', () => {
  it('two toasts 2 s apart: the second goes when the first one\'s 3700 ms end', () => {
    vi.useFakeTimers();
    showToast('first', 'success');
    vi.advanceTimersByTime(2000);
    showToast('second', 'error');
    expect([toastMessage.value, toastType.value]).toEqual(['second', 'error']);
    vi.advanceTimersByTime(1699);
    expect(toastMessage.value).toBe('second');
    vi.advanceTimersByTime(1);
    expect(toastMessage.value).toBeNull();
  });

  it('shows the type "info" when none is given', () => {
    vi.useFakeTimers();
    showToast('typed', 'warn');
    showToast('plain');
    expect(toastType.value).toBe('info');
  });
});

describe('browseFiles', () => {
  it('loads each picked path in order; an unreadable one is skipped, a repeated one listed twice', async () => {
    fakePdfLibrary();
    const calls = fakeBridge({
      pick_files: () => ['/d/a.pdf', '/d/gone.pdf', 'C:\\d\\b.pdf', '/d/a.pdf'],
      read_file: ({ path }) => {
        if (path === '/d/gone.pdf') throw 'No such file or directory (os error 2)';
        return [37, 80, 68, 70];
      },
    });
    await browseFiles();
    expect(fileRecords.value.map((r) => [r.id, r.name, r.filePath, r.isRemote])).toEqual([
      [1, 'a.pdf', '/d/a.pdf', false],
      [2, 'b.pdf', 'C:\\d\\b.pdf', false],
      [3, 'a.pdf', '/d/a.pdf', false],
    ]);
    expect(fileRecords.value[0].buffer).toBeInstanceOf(Uint8Array);
    expect(calls.map(([cmd]) => cmd)).toEqual(['pick_files', 'read_file', 'read_file', 'read_file', 'read_file']);
    expect(toastMessage.value).toBeNull();
  });

  it('lists a file too large to open as a card without bytes or document, and goes on', async () => {
    const library = fakePdfLibrary();
    fakeBridge({
      pick_files: () => ['/d/huge.pdf', '/d/a.pdf'],
      read_file: ({ path }) => {
        if (path === '/d/huge.pdf') throw 'too large to open: 1.0 GB';
        return [37, 80, 68, 70];
      },
    });
    await browseFiles();
    expect(fileRecords.value.map((r) => [r.name, r.tooLarge, r.buffer.length, Boolean(r.pdfDoc)])).toEqual([
      ['huge.pdf', 'too large to open: 1.0 GB', 0, false],
      ['a.pdf', undefined, 4, true],
    ]);
    // Only the small file reached the PDF library.
    expect(library.given).toHaveLength(1);
    await extractOne(fileRecords.value[0].id);
    expect(toastMessage.value).toBe('❌ Extraction failed: too large to open: 1.0 GB');
    expect(library.given).toHaveLength(1);
  });

  it('loads the bytes of a read as they came, without a copy', async () => {
    fakePdfLibrary();
    const answers = [Uint8Array.from([37, 80, 68, 70]), new Uint8Array(0)];
    let read = 0;
    fakeBridge({ pick_files: () => ['/d/a.pdf', '/d/empty.pdf'], read_file: () => answers[read++] });
    await browseFiles();
    expect(fileRecords.value.map((r) => r.buffer)).toEqual(answers);
    expect(fileRecords.value[0].buffer).toBe(answers[0]);
    expect(fileRecords.value[1].buffer).toBe(answers[1]);
  });

  it.each([
    ['cancelled', () => []],
    ['not answered', () => {
      throw 'dialog failed';
    }],
  ])('a pick that is %s changes nothing', async (_, pick) => {
    const calls = fakeBridge({ pick_files: pick });
    await browseFiles();
    expect(fileRecords.value).toEqual([]);
    expect(calls).toHaveLength(1);
  });
});

describe('field list', () => {
  it('adds at the end and removes by current position', () => {
    onAddField('REF');
    expect(renameFields.value).toEqual(['ORDER', 'TO', 'REF']);
    onRemoveField(1);
    onRemoveField(1);
    expect(renameFields.value).toEqual(['ORDER']);
    onRemoveField(5);
    expect(renameFields.value).toEqual(['ORDER']);
  });
});

describe('file source', () => {
  it('"Continue with Local →" while remote sends ssh_disconnect once and clears the host', async () => {
    const calls = fakeBridge({ ssh_disconnect: () => ({ ok: true }) });
    onRemoteConnect('10.0.0.5');
    expect([remoteMode.value, remoteHost.value, showStartup.value]).toEqual([true, '10.0.0.5', false]);

    showStartup.value = true;
    await onLocal();
    expect(calls).toEqual([['ssh_disconnect', {}]]);
    expect([remoteMode.value, remoteHost.value, showStartup.value]).toEqual([false, '', false]);

    showStartup.value = true;
    await onLocal();
    expect(calls).toHaveLength(1);
    expect(showStartup.value).toBe(false);
  });

  it('the remote browser is left before the connection ends; each connection counts anew', async () => {
    const state = createRemoteBrowserState();
    const props = { onLoadFile: async () => {}, onError: () => {}, onTooLarge: () => {} };
    let leftFirst: boolean | null = null;
    fakeBridge({
      ssh_disconnect: () => {
        leftFirst = state.left;
        return { ok: true };
      },
    });
    onRemoteConnect('h');
    const first = remoteConnection.value;
    onRemoteConnect('k');
    expect(remoteConnection.value).toBe(first + 1);
    showRemoteBrowser(state, props);
    await onLocal();
    expect(leftFirst).toBe(true);
  });

  it('a disconnect that is not answered still sets the local source', async () => {
    fakeBridge({});
    onRemoteConnect('h');
    await onLocal();
    expect([remoteMode.value, remoteHost.value]).toEqual([false, '']);
  });
});

describe('a page loaded again after its process was lost', () => {
  it('shows the watch the native side goes on with, on the local source, without the start-up overlay', () => {
    const calls = fakeBridge({});
    onRemoteConnect('h');
    const loss = { reason: 'memory' as const, losses: 1, watchFolder: '/in', files: ['a.pdf'], moreFiles: 0 };
    takePageLoss(loss);
    expect([pageLoss.value, watching.value, watchFolder.value, remoteMode.value, showStartup.value]).toEqual([
      loss,
      true,
      '/in',
      false,
      false,
    ]);
    // Nothing is asked of the native side: its watch and its connection stay as they are.
    expect(calls).toEqual([]);
    closePageLoss();
    expect([pageLoss.value, watching.value]).toEqual([null, true]);
  });

  it('without a watch keeps the source and the start-up overlay for the user to choose', () => {
    takePageLoss({ reason: 'crashed', losses: 1, watchFolder: null, files: [], moreFiles: 0 });
    expect([pageLoss.value?.reason, watching.value, watchFolder.value, showStartup.value]).toEqual(['crashed', false, null, true]);
  });
});
