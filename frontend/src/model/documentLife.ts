/**
 * When opened PDF documents end. A document is retired when its record leaves
 * the list (or when it opens for a record that is gone); it is destroyed then,
 * or, while something still holds it (a preview being drawn, an extraction
 * reading its text), when the last holder lets go. Each document is destroyed
 * at most once; one that is never retired is never destroyed.
 */
export interface DocumentLife<Doc> {
  /** One more user of `doc`; every hold is ended by one `release`. */
  hold(doc: Doc): void;
  release(doc: Doc): void;
  /** Nothing listed owns `doc` any more. */
  retire(doc: Doc): void;
  /** Whether anything holds `doc` now. */
  held(doc: Doc): boolean;
}

export function documentLife<Doc extends object>(destroy: (doc: Doc) => unknown): DocumentLife<Doc> {
  const holds = new Map<Doc, number>();
  const retired = new Set<Doc>();
  const destroyed = new WeakSet<Doc>();

  const end = (doc: Doc) => {
    retired.delete(doc);
    destroyed.add(doc);
    Promise.resolve()
      .then(() => destroy(doc))
      .catch((error: unknown) => console.warn('PDF document close error:', error));
  };

  return {
    hold(doc) {
      holds.set(doc, (holds.get(doc) ?? 0) + 1);
    },
    release(doc) {
      const left = (holds.get(doc) ?? 0) - 1;
      if (left > 0) {
        holds.set(doc, left);
        return;
      }
      holds.delete(doc);
      if (retired.has(doc)) end(doc);
    },
    retire(doc) {
      if (destroyed.has(doc)) return;
      if (holds.has(doc)) retired.add(doc);
      else end(doc);
    },
    held(doc) {
      return holds.has(doc);
    },
  };
}
