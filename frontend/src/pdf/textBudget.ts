/**
 * A page's text content read with limits. The library gathers the whole
 * text layer with no limit of its own (and by spreading each chunk into one
 * list, which overflows the stack for a chunk of a few hundred thousand
 * items); a small file can hold millions of items. A page past either limit
 * fails with `TextBudgetError`, and the library stops reading it.
 */

/** Far more than a page of an ordinary document holds (a dense page of small print some thousands). */
export const TEXT_ITEM_LIMIT = 100_000;
export const TEXT_CHARACTER_LIMIT = 1_000_000;

export interface TextLimits {
  items: number;
  characters: number;
}

export const TEXT_LIMITS: TextLimits = Object.freeze({ items: TEXT_ITEM_LIMIT, characters: TEXT_CHARACTER_LIMIT });

export class TextBudgetError extends Error {
  override name = 'TextBudgetError';
}

/** What is read: a page proxy of the library, or a test's stand-in. */
export interface TextPage {
  getTextContent(): Promise<{ items: readonly unknown[] }>;
  /** The same content in chunks, as the library sends it from its worker. */
  streamTextContent?(): ReadableStream<{ items: readonly unknown[] }>;
}

/**
 * The items of the page's text content (the library's default options), in
 * the library's order. Rejects with `TextBudgetError` once they pass
 * `limits`; other failures pass through unchanged.
 */
export async function readTextItems(page: TextPage, limits: TextLimits = TEXT_LIMITS): Promise<unknown[]> {
  if (typeof page.streamTextContent !== 'function') return [...(await page.getTextContent()).items];
  const reader = page.streamTextContent().getReader();
  const items: unknown[] = [];
  let characters = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return items;
      for (const item of value.items) {
        items.push(item);
        const text = (item as { str?: unknown } | null)?.str;
        if (typeof text === 'string') characters += text.length;
      }
      if (items.length > limits.items) throw new TextBudgetError(`the page holds more than ${limits.items} text items`);
      if (characters > limits.characters) {
        throw new TextBudgetError(`the page holds more than ${limits.characters} characters of text`);
      }
    }
  } catch (error) {
    // Cancelling ends the library's reading of the page in its worker.
    await reader.cancel(error).catch(() => {});
    throw error;
  } finally {
    reader.releaseLock();
  }
}
