/**
 * A page's text content read with limits. The library gathers the whole
 * text layer with no limit of its own (and by spreading each chunk into one
 * list, which overflows the stack for a chunk of a few hundred thousand
 * items); a small file can hold millions of items. Reading stops at either
 * limit, the library stops reading the page, and what was read up to it is
 * kept: the text a page draws first (the top of an order, usually) comes
 * first.
 */

/** Far more than a page of an ordinary document holds (a dense page of small print some thousands). */
export const TEXT_ITEM_LIMIT = 100_000;
export const TEXT_CHARACTER_LIMIT = 1_000_000;

export interface TextLimits {
  items: number;
  characters: number;
}

export const TEXT_LIMITS: TextLimits = Object.freeze({ items: TEXT_ITEM_LIMIT, characters: TEXT_CHARACTER_LIMIT });

/** What is read: a page proxy of the library, or a test's stand-in. */
export interface TextPage {
  getTextContent(): Promise<{ items: readonly unknown[] }>;
  /** The same content in chunks, as the library sends it from its worker. */
  streamTextContent?(): ReadableStream<{ items: readonly unknown[] }>;
}

/**
 * The items of the page's text content (the library's default options), in
 * the library's order, up to `limits`: at most `limits.items` items, and no
 * item that would take the texts past `limits.characters` characters (a
 * console warning says that the page held more). Failures of the library
 * pass through unchanged.
 */
export async function readTextItems(page: TextPage, limits: TextLimits = TEXT_LIMITS): Promise<unknown[]> {
  if (typeof page.streamTextContent !== 'function') return [...(await page.getTextContent()).items];
  const reader = page.streamTextContent().getReader();
  const items: unknown[] = [];
  let characters = 0;
  let cut: string | null = null;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return items;
      for (const item of value.items) {
        const text = (item as { str?: unknown } | null)?.str;
        const length = typeof text === 'string' ? text.length : 0;
        if (items.length >= limits.items) cut = `the page holds more than ${limits.items} text items`;
        else if (characters + length > limits.characters) cut = `the page holds more than ${limits.characters} characters of text`;
        if (cut) break;
        items.push(item);
        characters += length;
      }
      if (cut) {
        console.warn(`Text read up to its limit: ${cut}`);
        // Cancelling ends the library's reading of the page in its worker.
        await reader.cancel(cut).catch(() => {});
        return items;
      }
    }
  } finally {
    reader.releaseLock();
  }
}
