import { describe, expect, it, vi } from 'vitest';
import { readTextItems, TextBudgetError } from './textBudget';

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
    ['items', [[item('a'), item('b')], [item('c'), item('d')]], 'more than 3 text items'],
    ['characters', [[item('abc')], [item('defghijk')]], 'more than 10 characters of text'],
  ])('stops at the limit of %s, and cancels the reading of the page', async (_, chunks, message) => {
    const { page, cancelled } = streamingPage([...chunks, [item('never read')]]);
    const outcome = readTextItems(page, { items: 3, characters: 10 });
    await expect(outcome).rejects.toThrow(TextBudgetError);
    await expect(outcome).rejects.toThrow(message);
    expect(cancelled).toHaveLength(1);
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
