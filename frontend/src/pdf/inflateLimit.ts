/**
 * A limit on what one stream of a PDF may inflate to. The library inflates a
 * compressed stream whole before it reads it, and a megabyte of a file can
 * inflate to a gigabyte (of white space, say) that it then holds and reads
 * byte by byte, once for the picture and once for the text. Past the limit
 * the stream simply ends: the library reads what came before, as it does
 * with a stream cut short.
 */

/**
 * Far more than a page's content holds (a drawing of a million lines is
 * some 30 MB); an image at the library's pixel limit in colour (450 MB) is
 * the one thing cut short by it.
 */
export const INFLATED_STREAM_LIMIT = 256 * 1024 * 1024;

type DecompressionStreamClass = new (format: CompressionFormat) => ReadableWritablePair<Uint8Array, BufferSource>;

/** `Native` with its output ending after `limit` bytes. */
export function boundedDecompressionStream(Native: DecompressionStreamClass, limit: number): DecompressionStreamClass {
  return class BoundedDecompressionStream {
    readonly readable: ReadableStream<Uint8Array>;
    readonly writable: WritableStream<BufferSource>;

    constructor(format: CompressionFormat) {
      const inner = new Native(format);
      this.writable = inner.writable;
      const reader = inner.readable.getReader();
      let passed = 0;
      this.readable = new ReadableStream<Uint8Array>({
        async pull(controller) {
          const { done, value } = await reader.read();
          if (done) {
            controller.close();
            return;
          }
          const room = limit - passed;
          if (value.byteLength < room) {
            passed += value.byteLength;
            controller.enqueue(value);
            return;
          }
          if (room > 0) controller.enqueue(value.subarray(0, room));
          passed = limit;
          controller.close();
          // Stops the inflating; the writer's side fails, which the library ignores.
          await reader.cancel().catch(() => {});
        },
        cancel(reason) {
          return reader.cancel(reason);
        },
      });
    }
  };
}

/** Puts the limit on `scope`'s `DecompressionStream`, where it has one. */
export function limitInflation(scope: { DecompressionStream?: unknown }, limit: number = INFLATED_STREAM_LIMIT): void {
  if (typeof scope.DecompressionStream !== 'function') return;
  scope.DecompressionStream = boundedDecompressionStream(scope.DecompressionStream as DecompressionStreamClass, limit);
}
