import { describe, expect, it } from 'vitest';
import { boundedDecompressionStream, limitInflation } from './inflateLimit';

type Pair = new (format: CompressionFormat) => ReadableWritablePair<Uint8Array, BufferSource>;

/** Writes `bytes` whole through the stream and reads every chunk, as the library inflates. */
async function pass(Stream: Pair, format: CompressionFormat, bytes: Uint8Array): Promise<Uint8Array> {
  const { readable, writable } = new Stream(format);
  const writer = writable.getWriter();
  writer
    .write(bytes as Uint8Array<ArrayBuffer>)
    .then(() => writer.close())
    .catch(() => {});
  const chunks: Uint8Array[] = [];
  const reader = readable.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
  }
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

const sameBytes = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((v, i) => v === b[i]);

describe('the inflation limit', () => {
  const MiB = 1 << 20;
  const content = new TextEncoder().encode('BT /F1 12 Tf (PO-4521) Tj ET\n' + ' '.repeat(4 * MiB));
  const Bounded = boundedDecompressionStream(DecompressionStream, MiB);

  it('passes a stream of up to the limit whole, and ends a longer one at the limit', async () => {
    for (const length of [1000, MiB]) {
      const inflated = await pass(Bounded, 'deflate', await pass(CompressionStream, 'deflate', content.subarray(0, length)));
      expect(sameBytes(inflated, content.subarray(0, length))).toBe(true);
    }
    const cut = await pass(Bounded, 'deflate', await pass(CompressionStream, 'deflate', content));
    expect(cut.length).toBe(MiB);
    expect(sameBytes(cut, content.subarray(0, MiB))).toBe(true);
  });

  it('still fails a stream that is not deflate', async () => {
    await expect(pass(Bounded, 'deflate', new Uint8Array([1, 2, 3, 4]))).rejects.toThrow();
  });

  it('is put on a scope that has the stream; a scope without it is left alone', () => {
    const scope: { DecompressionStream?: unknown } = { DecompressionStream };
    limitInflation(scope, 10);
    expect(scope.DecompressionStream).not.toBe(DecompressionStream);
    const bare: { DecompressionStream?: unknown } = {};
    limitInflation(bare);
    expect(bare).toEqual({});
  });
});
