import { afterEach, describe, expect, it, vi } from 'vitest';
import { LARGE_MACHINE_BOUNDS, pageMemoryBounds } from './memoryBounds';

afterEach(() => {
  delete (globalThis as { __VELCOR_MEMORY__?: unknown }).__VELCOR_MEMORY__;
  vi.resetModules();
});

describe('pageMemoryBounds', () => {
  it.each([
    ['nothing set (a browser under test)', undefined, LARGE_MACHINE_BOUNDS],
    ['a small machine', { drawingsAtOnce: 1, drawingOperations: 750_000, imagePixels: 112_500_000, webLimitMb: 1536 }, { ...LARGE_MACHINE_BOUNDS, drawingsAtOnce: 1, drawingOperations: 750_000, imagePixels: 112_500_000, filesAtOnce: 2 }],
    // The files worked on at once follow the drawings at once and the largest file.
    ['a largest file given', { drawingsAtOnce: 1, largestFile: 200 << 20 }, { ...LARGE_MACHINE_BOUNDS, drawingsAtOnce: 1, largestFile: 200 << 20, filesAtOnce: 2, fileBytesAtOnce: 200 << 20 }],
    ['some missing', { drawingsAtOnce: 1 }, { ...LARGE_MACHINE_BOUNDS, drawingsAtOnce: 1, filesAtOnce: 2 }],
    ['unusable values', { drawingsAtOnce: 0, drawingOperations: -5, imagePixels: '40000000' }, LARGE_MACHINE_BOUNDS],
    ['fractions', { drawingsAtOnce: 1.5, drawingOperations: Number.NaN, imagePixels: Infinity }, LARGE_MACHINE_BOUNDS],
    ['not an object', 'large', LARGE_MACHINE_BOUNDS],
  ])('%s', (_label, given, expected) => {
    expect(pageMemoryBounds(given)).toEqual(expected);
  });

  it('the drawing queue, the drawing limits and the library options take the bounds the native side set', async () => {
    (globalThis as { __VELCOR_MEMORY__?: unknown }).__VELCOR_MEMORY__ = Object.freeze({
      drawingsAtOnce: 1,
      drawingOperations: 312_000,
      imagePixels: 46_800_000,
    });
    vi.resetModules();
    const [{ DRAWINGS_AT_ONCE }, { renderLimits }, { PDF_DOCUMENT_LIMITS }] = await Promise.all([
      import('./drawingQueue'),
      import('./drawingLimits'),
      import('./pdfjs'),
    ]);
    expect(DRAWINGS_AT_ONCE).toBe(1);
    expect(renderLimits().operators).toBe(312_000);
    expect(PDF_DOCUMENT_LIMITS.maxImageSize).toBe(46_800_000);
  });
});
