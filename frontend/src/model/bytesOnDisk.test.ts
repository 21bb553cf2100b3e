import { afterEach, describe, expect, it, vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import { settleFile, type Settled } from './bytesOnDisk';
import { fakeNative, installFakeBridge, NATIVE_SETTLE, withTimers } from './testing';

const bytes = (text: string) => new TextEncoder().encode(text);
const text = (settled: Settled) =>
  settled.same ? 'same' : settled.read === null ? settled.failure : new TextDecoder().decode(settled.read.bytes);

/** A revision with a cross-reference table at the offset its trailer names. */
function revision(before: string, objects: string, trailer = '<< /Size 3 >>'): string {
  const head = before + objects;
  return `${head}xref\n0 1\n0000000000 65535 f \ntrailer\n${trailer}\nstartxref\n${head.length}\n%%EOF`;
}
const OBJECTS = '1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n';
const WHOLE = revision('%PDF-1.7\n', OBJECTS);
const UPDATED = revision(`${WHOLE}\n`, '3 0 obj\n(PO-31907)\nendobj\n', '<< /Size 4 /Prev 9 >>');
afterEach(() => {
  setFrameworkLoaders(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('settleFile', () => {
  /** The file's content, by the time since the start (ms) or by the read; null: the read fails. */
  function file(content: (at: number, read: number) => string | null) {
    const start = Date.now();
    const times: number[] = [];
    const native = fakeNative(() => {
      times.push(Date.now() - start);
      const v = content(Date.now() - start, times.length - 1);
      if (v === null) throw 'No such file or directory (os error 2)';
      return [...bytes(v)];
    });
    const bridge = installFakeBridge({ read_file: native.read });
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
    expect(last).toBeGreaterThanOrEqual(NATIVE_SETTLE.quietMs);
    expect(f.times.at(-2)!).toBeLessThan(NATIVE_SETTLE.quietMs);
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
    const settled = await withTimers(settleFile('/in/a.pdf', false), NATIVE_SETTLE.stillWrittenMs + 10_000);
    expect(settled).toEqual({ read: null, failure: 'still being written' });
    expect(f.times.at(-1)).toBeGreaterThanOrEqual(NATIVE_SETTLE.stillWrittenMs);
    expect(f.times.at(-1)).toBeLessThan(NATIVE_SETTLE.stillWrittenMs + 1_900);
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

  it('one call carries the settle mode and a token of its own; the answer carries that token', async () => {
    vi.useFakeTimers();
    const { bridge, times } = file(inTurn([WHOLE.slice(0, 50), WHOLE]));
    const settled = await withTimers(settleFile('/in/a.pdf', false));
    // The native side looked three times; one call crossed.
    expect(times).toHaveLength(3);
    expect(bridge.calls).toEqual([{ command: 'read_file', args: { path: '/in/a.pdf', readToken: expect.any(String), settle: 'read' } }]);
    const token = bridge.calls[0]!.args.readToken as string;
    expect(token.length).toBeGreaterThanOrEqual(16);
    expect(settled.read!.token).toBe(token);
  });

  it('reads a remote file over SSH in one call, with the watch mode and the earlier read to compare with', async () => {
    vi.useFakeTimers();
    const bridge = installFakeBridge({ ssh_read_file: () => ({ ok: true, buffer: btoa(WHOLE) }) });
    const settled = await withTimers(settleFile('/data/r.pdf', true, { watch: true, sameAs: 'card' }));
    expect(text(settled)).toBe(WHOLE);
    expect(bridge.calls).toEqual([
      { command: 'ssh_read_file', args: { remotePath: '/data/r.pdf', readToken: settled.read!.token, settle: 'watch', sameAs: 'card' } },
    ]);
  });
});

describe('settleFile answers', () => {
  const local = (answer: () => unknown) => installFakeBridge({ read_file: answer });
  const remote = (answer: () => unknown) => installFakeBridge({ ssh_read_file: answer });
  const fail = (text: unknown) => () => {
    throw text;
  };
  it.each<[string, (answer: () => unknown) => unknown, () => unknown, unknown]>([
    ['local bytes', local, () => [...bytes('%PDF-x')], '%PDF-x'],
    ['local bytes as they came', local, () => bytes('%PDF-y'), '%PDF-y'],
    ['local, the same content', local, () => ({ same: true }), 'same'],
    ['remote bytes', remote, () => ({ ok: true, buffer: btoa('%PDF-z') }), '%PDF-z'],
    ['remote, the same content', remote, () => ({ ok: true, same: true }), 'same'],
    ['remote, Base64 that is none', remote, () => ({ ok: true, buffer: '***' }), 'unreadable'],
    ['remote, refused in its answer', remote, () => ({ ok: false, error: 'The file is still being written' }), 'still being written'],
    ['too large', local, fail('too large to open: 1.0 GB'), { read: null, failure: 'too large', text: 'too large to open: 1.0 GB' }],
    ['too large, remote', remote, fail('too large to open: 700 MB'), { read: null, failure: 'too large', text: 'too large to open: 700 MB' }],
    ['still being written', local, fail('The file is still being written'), 'still being written'],
    ['any other refusal', local, fail('Permission denied (os error 13)'), 'unreadable'],
    ['a refusal without text', local, fail({ code: 5 }), 'unreadable'],
    ['an answer that is no bytes', local, () => ({ ok: true }), 'unreadable'],
  ])('%s', async (_label, install, answer, expected) => {
    install(answer);
    const isRemote = install === remote;
    const settled = await settleFile(isRemote ? '/data/a.pdf' : '/in/a.pdf', isRemote, { sameAs: 'card' });
    if (typeof expected === 'string') expect(text(settled)).toBe(expected);
    else expect(settled).toEqual(expected);
    if (settled.same) expect(settled.token).toEqual(expect.any(String));
  });

  it('passes the admission to the transport, and only when given', async () => {
    const invoke = vi.fn(async () => [1]);
    setFrameworkLoaders({ core: async () => ({ invoke }) });
    const admit = async () => {};
    await settleFile('/in/a.pdf', false, { admit });
    await settleFile('/in/b.pdf', false);
    expect(invoke.mock.calls[0]).toEqual(['read_file', expect.objectContaining({ path: '/in/a.pdf' }), { admit }]);
    expect(invoke.mock.calls[1]).toHaveLength(2);
  });
});
