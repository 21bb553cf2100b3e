import { describe, expect, it, vi } from 'vitest';
import { readTextItems } from './textBudget';

const item = (str: string) => ({ str, transform: [1, 0, 0, 1, 72, 700], hasEOL: false });

/** A page whose text content arrives in the given chunks; `cancelled` records the reason of a cancel. */
function streamingPage(chunks: unknown[][]) {
  const cancelled: unknown[] = [];
  let sent = 0;
  const page = {
    getTextContent: vi.fn(async () => ({ items: chunks.flat() })),
    streamTextContent: () =>
      new ReadableStream<{ items: unknown[] }>({
        pull(controller) {
          if (sent < chunks.length) controller.enqueue({ items: chunks[sent++]! });
          else controller.close();
        },
        cancel(reason) {
          cancelled.push(reason);
        },
      }),
  };
  return { page, cancelled };
}

describe('readTextItems', () => {
  it('gives every item in order, from many chunks and from one chunk larger than a call may spread', async () => {
    const { page, cancelled } = streamingPage([[item('PURCHASE'), item('ORDER')], [], [item('PO-1')]]);
    expect(await readTextItems(page)).toEqual([item('PURCHASE'), item('ORDER'), item('PO-1')]);
    const large = Array.from({ length: 300_000 }, (_, i) => ({ str: String(i % 10) }));
    const { page: many } = streamingPage([large]);
    expect(await readTextItems(many, { items: 300_000, characters: 300_000 })).toHaveLength(300_000);
    expect(cancelled).toEqual([]);
    expect(page.getTextContent).not.toHaveBeenCalled();
  });

  it.each([
    ['items', [[item('a'), item('b')], [item('c'), item('d')]], ['a', 'b', 'c'], 'more than 3 text items'],
    // The item that would pass the limit is left out, also when it is the first of its chunk.
    ['characters', [[item('abc')], [item('defghij'), item('k')]], ['abc', 'defghij'], 'more than 10 characters of text'],
    ['characters, at the first item', [[item('a'.repeat(11)), item('b')]], [], 'more than 10 characters of text'],
  ])('keeps what was read up to the limit of %s, and cancels the reading of the page', async (_, chunks, kept, message) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      const { page, cancelled } = streamingPage([...chunks, [item('never read')]]);
      const items = await readTextItems(page, { items: 3, characters: 10 });
      expect(items.map((i) => (i as { str: string }).str)).toEqual(kept);
      expect(cancelled).toHaveLength(1);
      expect(warn).toHaveBeenCalledWith(`Text read up to its limit: the page holds ${message}`);
    } finally {
      warn.mockRestore();
    }
  });

  it('keeps the top of a page of 250,000 items above its limit, in order', async () => {
    const top = [item('PURCHASE ORDER'), { ...item('PO-4521'), hasEOL: true }];
    const flood = Array.from({ length: 250_000 }, () => ({ str: 'WXYZ', transform: [1, 0, 0, 1, 72, 100] }));
    // The library's chunks, the first holding the top of the page.
    const chunks = [top, ...Array.from({ length: 25 }, (_, i) => flood.slice(i * 10_000, (i + 1) * 10_000))];
    const { page, cancelled } = streamingPage(chunks);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      const items = await readTextItems(page);
      expect(items).toHaveLength(100_000);
      expect(items.slice(0, 2)).toEqual(top);
      expect(cancelled).toHaveLength(1);
    } finally {
      warn.mockRestore();
    }
  });

  it('passes a failure of the library through', async () => {
    const failure = new Error('bad font');
    const page = {
      getTextContent: async () => ({ items: [] }),
      streamTextContent: () => new ReadableStream({ pull: (controller) => controller.error(failure) }),
    };
    await expect(readTextItems(page)).rejects.toBe(failure);
  });

  it('reads a stand-in without a stream through getTextContent', async () => {
    expect(await readTextItems({ getTextContent: async () => ({ items: [item('x')] }) })).toEqual([item('x')]);
  });
});
