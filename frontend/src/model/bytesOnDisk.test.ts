import { afterEach, describe, expect, it, vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import { looksComplete, readSettled } from './bytesOnDisk';
import { installFakeBridge, withTimers } from './testing';

const bytes = (text: string) => new TextEncoder().encode(text);

afterEach(() => {
  setFrameworkLoaders(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('looksComplete', () => {
  it.each<[string, string, boolean]>([
    ['ends with the mark', '%PDF-1.7\n...\n%%EOF', true],
    ['a line end after it', '%PDF-1.7\n%%EOF\r\n', true],
    ['an incremental update ends with its own mark', '%PDF %%EOF\nmore objects\n%%EOF\n', true],
    ['cut short', '%PDF-1.7\n1 0 obj <<', false],
    ['empty', '', false],
    ['half a mark', '%PDF\n%%EO', false],
    ['the mark farther than 1 KB from the end', `%PDF\n%%EOF\n${'x'.repeat(1100)}`, false],
  ])('%s → %s', (_label, text, whole) => {
    expect(looksComplete(bytes(text))).toBe(whole);
  });
});

describe('readSettled', () => {
  /** A file that holds each of `versions` in turn, one per read (the last one stays). */
  function file(versions: (string | null)[]) {
    let reads = 0;
    installFakeBridge({
      read_file: () => {
        const v = versions[Math.min(reads++, versions.length - 1)];
        if (v === null) throw 'No such file or directory (os error 2)';
        return [...bytes(v)];
      },
    });
    return () => reads;
  }

  it.each<[string, (string | null)[], string | null, number]>([
    ['whole at once: one read more to be sure', ['A %%EOF'], 'A %%EOF', 2],
    ['growing, then whole', ['A', 'A B', 'A B %%EOF'], 'A B %%EOF', 4],
    ['still empty, then whole', ['', '', 'A %%EOF'], 'A %%EOF', 4],
    ['no whole PDF but no longer changing', ['junk'], 'junk', 3],
    ['gone', [null], null, 1],
    ['gone while being written', ['A', null], null, 2],
  ])('%s', async (_label, versions, settled, reads) => {
    vi.useFakeTimers();
    const count = file(versions);
    const got = await withTimers(readSettled('/in/a.pdf', false));
    expect(got === null ? null : new TextDecoder().decode(got)).toBe(settled);
    expect(count()).toBe(reads);
  });

  it('gives the last bytes read when the writer never ends', async () => {
    vi.useFakeTimers();
    let n = 0;
    installFakeBridge({ read_file: () => [...bytes(`part ${n++}`)] });
    const got = await withTimers(readSettled('/in/a.pdf', false));
    expect(new TextDecoder().decode(got!)).toBe('part 12');
  });

  it('reads a remote file over SSH', async () => {
    vi.useFakeTimers();
    const bridge = installFakeBridge({ ssh_read_file: () => ({ ok: true, buffer: btoa('R %%EOF') }) });
    const got = await withTimers(readSettled('/data/r.pdf', true));
    expect(new TextDecoder().decode(got!)).toBe('R %%EOF');
    expect(bridge.calls[0]).toEqual({ command: 'ssh_read_file', args: { remotePath: '/data/r.pdf' } });
  });
});
