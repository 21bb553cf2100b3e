import { afterEach, describe, expect, it, vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import { knownSettled, looksWhole, QUIET_SPAN_MS, settleFile, STILL_WRITTEN_AFTER_MS, type Settled } from './bytesOnDisk';
import { installFakeBridge, withTimers } from './testing';

const bytes = (text: string) => new TextEncoder().encode(text);
const text = (settled: Settled) => (settled.read === null ? settled.failure : new TextDecoder().decode(settled.read.bytes));

/** A revision with a cross-reference table at the offset its trailer names. */
function revision(before: string, objects: string, trailer = '<< /Size 3 >>'): string {
  const head = before + objects;
  return `${head}xref\n0 1\n0000000000 65535 f \ntrailer\n${trailer}\nstartxref\n${head.length}\n%%EOF`;
}
const OBJECTS = '1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n';
const WHOLE = revision('%PDF-1.7\n', OBJECTS);
const UPDATED = revision(`${WHOLE}\n`, '3 0 obj\n(PO-31907)\nendobj\n', '<< /Size 4 /Prev 9 >>');
/** A cross-reference stream instead of a table. */
const XREF_STREAM = (() => {
  const head = `%PDF-1.7\n${OBJECTS}`;
  return `${head}7 0 obj\n<< /Type /XRef /Size 8 /W [1 2 1] /Length 4 >>\nstream\n\x01\x00\x0a\x00\nendstream\nendobj\nstartxref\n${head.length}\n%%EOF\n`;
})();

afterEach(() => {
  setFrameworkLoaders(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('looksWhole', () => {
  const hole = (tail: string) => `${'\0'.repeat(WHOLE.length - tail.length)}${tail}`;
  it.each<[string, string, boolean]>([
    ['a whole file', WHOLE, true],
    ['a line end after the mark', `${WHOLE}\r\n`, true],
    ['spaces and NULs after the mark', `${WHOLE} \n\0\0\0`, true],
    ['a cross-reference stream', XREF_STREAM, true],
    ['an offset at the line end before the table', WHOLE.replace(/startxref\n(\d+)/, (_m, n: string) => `startxref\n${Number(n) - 1}`), true],
    ['a whole incremental update', UPDATED, true],
    ['an update half appended after the first revision', UPDATED.slice(0, WHOLE.length + 20), false],
    ['an update appended but for its end', UPDATED.slice(0, -3), false],
    ['cut short', WHOLE.slice(0, 40), false],
    ['empty', '', false],
    ['the tail written first, after a hole', hole(WHOLE.slice(WHOLE.indexOf('startxref'))), false],
    ['the table and tail written first, after a hole at the head', hole(WHOLE.slice(WHOLE.indexOf('xref\n0 1'))), false],
    ['startxref pointing outside the file', WHOLE.replace(/startxref\n\d+/, 'startxref\n99999'), false],
    ['startxref pointing at junk', WHOLE.replace(/startxref\n\d+/, 'startxref\n12'), false],
    ['no startxref before the mark', `%PDF-1.7\n${OBJECTS}%%EOF\n`, false],
    ['something after the mark', `${WHOLE}\n3 0 obj`, false],
  ])('%s → %s', (_label, content, whole) => {
    expect(looksWhole(bytes(content))).toBe(whole);
  });
});

describe('settleFile', () => {
  /** The file's content, by the time since the start (ms) or by the read; null: the read fails. */
  function file(content: (at: number, read: number) => string | null) {
    const start = Date.now();
    const times: number[] = [];
    const bridge = installFakeBridge({
      read_file: () => {
        times.push(Date.now() - start);
        const v = content(Date.now() - start, times.length - 1);
        if (v === null) throw 'No such file or directory (os error 2)';
        return [...bytes(v)];
      },
    });
    return { times, bridge };
  }
  const inTurn = (versions: (string | null)[]) => (_at: number, read: number) => versions[Math.min(read, versions.length - 1)]!;

  it.each<[string, (string | null)[], string, number[]]>([
    ['whole at once: read once more, after the first wait', [WHOLE], WHOLE, [0, 250]],
    ['growing, then whole', [WHOLE.slice(0, 30), WHOLE.slice(0, 90), WHOLE], WHOLE, [0, 250, 650, 900]],
    ['still empty, then whole', ['', '', WHOLE], WHOLE, [0, 250, 650, 900]],
    ['an update half appended, then whole', [WHOLE, UPDATED.slice(0, WHOLE.length + 20), UPDATED], UPDATED, [0, 250, 500, 750]],
    ['gone', [null], 'unreadable', [0]],
    ['gone while being written', [WHOLE.slice(0, 30), null], 'unreadable', [0, 250]],
  ])('%s', async (_label, versions, settled, times) => {
    vi.useFakeTimers();
    const f = file(inTurn(versions));
    expect(text(await withTimers(settleFile('/in/a.pdf', false)))).toBe(settled);
    expect(f.times).toEqual(times);
  });

  it.each([6_000, 10_000])('a writer pausing %i ms mid-file is not taken during its pause', async (pause) => {
    vi.useFakeTimers();
    const f = file((at) => (at < pause ? WHOLE.slice(0, 60) : WHOLE));
    const settled = await withTimers(settleFile('/in/a.pdf', false));
    expect(text(settled)).toBe(WHOLE);
    expect(f.times.filter((t) => t >= pause)).toHaveLength(2);
  });

  it('takes bytes that never look whole once they stayed the same over the quiet span', async () => {
    vi.useFakeTimers();
    const f = file(() => 'no PDF at all');
    const settled = await withTimers(settleFile('/in/a.pdf', false));
    expect(text(settled)).toBe('no PDF at all');
    const last = f.times.at(-1)!;
    expect(last).toBeGreaterThanOrEqual(QUIET_SPAN_MS);
    expect(f.times.at(-2)!).toBeLessThan(QUIET_SPAN_MS);
    expect(last).toBe(11_000);
  });

  it('the quiet span starts again when the bytes change', async () => {
    vi.useFakeTimers();
    const f = file((at) => (at < 5_000 ? 'first part' : 'first part, second part'));
    const settled = await withTimers(settleFile('/in/a.pdf', false));
    expect(text(settled)).toBe('first part, second part');
    // First read of the second part at 6.2 s: taken at the first read 10.5 s after it.
    expect(f.times.at(-1)).toBe(16_700);
  });

  it('a file that keeps changing is reported still being written, never handed back partial', async () => {
    vi.useFakeTimers();
    const f = file((_at, read) => `${WHOLE.slice(0, 60)}${'x'.repeat(read)}`);
    const settled = await withTimers(settleFile('/in/a.pdf', false), STILL_WRITTEN_AFTER_MS + 10_000);
    expect(settled).toEqual({ read: null, failure: 'still being written' });
    expect(f.times.at(-1)).toBeGreaterThanOrEqual(STILL_WRITTEN_AFTER_MS);
    expect(f.times.at(-1)).toBeLessThan(STILL_WRITTEN_AFTER_MS + 1_900);
    // The waits grow to 1.9 s and stay there.
    expect(f.times.at(-1)! - f.times.at(-2)!).toBe(1_900);
  });

  it('the watch waits before its first read; no bytes after 12 attempts, failed or empty, is unreadable', async () => {
    vi.useFakeTimers();
    const f = file((_at, read) => (read % 2 ? null : ''));
    expect(await withTimers(settleFile('/in/a.pdf', false, { watch: true }))).toEqual({ read: null, failure: 'unreadable' });
    expect(f.times).toEqual([250, 650, 1200, 1900, 2750, 3750, 4900, 6200, 7650, 9250, 11000, 12900]);
  });

  it('the watch takes a whole file 250 ms after its first read, a read that failed before it held bytes counting as an attempt', async () => {
    vi.useFakeTimers();
    const f = file(inTurn([null, WHOLE]));
    expect(text(await withTimers(settleFile('/in/a.pdf', false, { watch: true })))).toBe(WHOLE);
    expect(f.times).toEqual([250, 650, 900]);
  });

  it('each read carries a token of its own; the answer carries that of the read that gave the bytes, which are known settled', async () => {
    vi.useFakeTimers();
    const { bridge } = file(inTurn([WHOLE.slice(0, 50), WHOLE]));
    const settled = await withTimers(settleFile('/in/a.pdf', false));
    const tokens = bridge.calls.map((c) => c.args.readToken as string);
    expect(bridge.calls.map((c) => c.args.path)).toEqual(['/in/a.pdf', '/in/a.pdf', '/in/a.pdf']);
    expect(new Set(tokens).size).toBe(3);
    expect(tokens.every((t) => typeof t === 'string' && t.length >= 16)).toBe(true);
    expect(settled.read!.token).toBe(tokens[2]);
    expect(knownSettled(settled.read!.bytes)).toBe(true);
    expect(knownSettled(bytes(WHOLE))).toBe(false);
  });

  it('starts from a read the caller made, and reads a remote file over SSH', async () => {
    vi.useFakeTimers();
    const bridge = installFakeBridge({ ssh_read_file: () => ({ ok: true, buffer: btoa(WHOLE) }) });
    const first = { bytes: bytes(WHOLE), token: 'caller' };
    const settled = await withTimers(settleFile('/data/r.pdf', true, { first }));
    expect(text(settled)).toBe(WHOLE);
    expect(bridge.calls).toEqual([{ command: 'ssh_read_file', args: { remotePath: '/data/r.pdf', readToken: settled.read!.token } }]);
  });
});
