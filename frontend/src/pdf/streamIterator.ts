/**
 * Gives `ReadableStream` async iteration where the web view lacks it
 * (WebKitGTK): pdf.js reads text content with `for await` over a stream.
 * Does nothing where the feature exists.
 */
export function installStreamAsyncIterator(scope: { ReadableStream?: unknown } = globalThis): void {
  if (typeof scope.ReadableStream !== 'function') return;
  const proto = (scope.ReadableStream as { prototype: object }).prototype;
  if (Symbol.asyncIterator in proto) return;

  async function* iterate(this: ReadableStream<unknown>, options?: { preventCancel?: boolean }) {
    const reader = this.getReader();
    let finished = false;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) {
          finished = true;
          return;
        }
        yield value;
      }
    } finally {
      // Leaving the loop early cancels the stream, as the built-in iterator does.
      if (!finished && !options?.preventCancel) await reader.cancel().catch(() => {});
      reader.releaseLock();
    }
  }
  Object.defineProperty(proto, Symbol.asyncIterator, {
    value: iterate,
    writable: true,
    configurable: true,
  });
  if (!('values' in proto)) {
    Object.defineProperty(proto, 'values', { value: iterate, writable: true, configurable: true });
  }
}
