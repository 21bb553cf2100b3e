import { afterEach, describe, expect, it, vi } from 'vitest';
import source from './transport.js?raw';

// The window's transport script as the native layer injects it, run against a
// fake of the app scheme: command calls answer held bytes, whose slices the
// fake serves and logs.
const MiB = 1024 * 1024;

interface Ipc {
  invoke(cmd: string, args?: object, options?: { admit?: (size: number) => Promise<void> }): Promise<unknown>;
}

// How the loopback port fails one slice: a refused connection, an error
// status, no answer at all, a body that breaks off, or one that is empty.
type PortFault = 'refused' | 'status' | 'silent' | 'broken' | 'empty';

interface FakeOptions {
  slice?: number; // the fake's slice size
  lost?: Set<number>; // held ids the fake no longer holds
  onSlice?: (asked: string) => void;
  loopback?: boolean; // held answers name an address of their own
  unreachable?: boolean; // which the page cannot reach
  portFault?: (asked: string) => PortFault | undefined; // per slice asked there, "ID/INDEX"
  hold?: (asked: string) => Promise<void> | undefined; // a slice answered only once this settles
  badArray?: number; // an array of this size cannot be made
}

function loadTransport(
  files: Record<string, Uint8Array>,
  { slice = 1000, lost = new Set(), onSlice, loopback = false, unreachable = false, portFault, hold, badArray }: FakeOptions = {},
) {
  const held = new Map<number, Uint8Array>();
  const log: string[] = []; // every fetch of the held answers' bytes, "ID/INDEX"
  const told: string[] = []; // what the page told of an answer: "ID/done", "ID/drop"
  const arrays: string[] = []; // arrays the transport made for whole answers, in order with the fetches
  let nextId = 0;
  let inFlight = 0;
  let overlap = 0;
  const answer = (status: number, type: string | null, body: unknown) => ({
    ok: status === 200,
    status,
    headers: { get: (name: string) => (name === 'Content-Type' ? type : null) },
    json: () => Promise.resolve(body),
    arrayBuffer: () => Promise.resolve(body as ArrayBuffer),
  });
  const later = <T>(value: T) => new Promise<T>((resolve) => setTimeout(() => resolve(value), 0));
  const fetch = vi.fn((url: string, init?: { body?: string; signal?: AbortSignal }) => {
    if (url.startsWith('app://localhost/__ipc/read_file')) {
      const bytes = files[JSON.parse(init?.body ?? '{}').path];
      if (bytes.length <= 1000) return Promise.resolve(answer(200, 'application/octet-stream', bytes.slice().buffer));
      held.set(++nextId, bytes);
      const url = loopback ? { url: `http://127.0.0.1:9/secret/__bytes/${nextId}/` } : {};
      return Promise.resolve(answer(200, 'application/vnd.velcor.held-bytes+json', { id: nextId, size: bytes.length, ...url }));
    }
    if (url.startsWith('http:') && unreachable) return Promise.reject(new TypeError('Load failed'));
    const onPort = url.startsWith('http:');
    const base = onPort ? 'http://127.0.0.1:9/secret/__bytes/' : 'app://localhost/__bytes/';
    if (!url.startsWith(base)) return Promise.resolve(answer(404, 'text/plain', 'Not Found'));
    const [id, what] = url.slice(base.length).split('/');
    const bytes = lost.has(Number(id)) ? undefined : held.get(Number(id));
    if (what === 'keep') {
      log.push(`${id}/keep`);
      return later(answer(bytes ? 200 : 404, 'text/plain', ''));
    }
    if (what === 'done' || what === 'drop') {
      told.push(`${id}/${what}`);
      return later(answer(bytes ? 200 : 404, 'text/plain', ''));
    }
    log.push(`${id}/${what}`);
    onSlice?.(`${id}/${what}`);
    inFlight += 1;
    overlap = Math.max(overlap, inFlight);
    const at = Number(what) * slice;
    let reply = !bytes || at >= bytes.length ? answer(404, 'text/plain', 'Not Found') : answer(200, 'application/octet-stream', bytes.slice(at, at + slice).buffer);
    const fault = onPort ? portFault?.(`${id}/${what}`) : undefined;
    if (fault === 'refused') return Promise.reject(new TypeError('Load failed')).finally(() => (inFlight -= 1));
    if (fault === 'status') reply = answer(502, 'text/html', 'Bad Gateway');
    if (fault === 'broken') reply = { ...reply, arrayBuffer: () => Promise.reject(new TypeError('Load failed')) };
    if (fault === 'empty') reply = answer(200, 'application/octet-stream', new ArrayBuffer(0));
    if (fault === 'silent') {
      return new Promise<never>((_, reject) => init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))).finally(
        () => (inFlight -= 1),
      );
    }
    const waitFor = hold?.(`${id}/${what}`);
    return (waitFor ? waitFor.then(() => reply) : later(reply)).finally(() => (inFlight -= 1));
  });
  // Counts the arrays made for whole answers; what it makes are plain arrays.
  const Counted = new Proxy(Uint8Array, {
    construct(target, args: unknown[]) {
      if (typeof args[0] === 'number') {
        if (args[0] === badArray) throw new RangeError('Array buffer allocation failed');
        arrays.push(`${args[0]} after ${log.length}`);
      }
      return Reflect.construct(target, args);
    },
  });
  const window: { __VELCOR_IPC__?: Ipc } = {};
  new Function('window', 'fetch', 'Uint8Array', source)(window, fetch, Counted);
  return { ipc: window.__VELCOR_IPC__!, log, told, arrays, fetch, overlap: () => overlap };
}

const filled = (size: number, seed: number) => Uint8Array.from({ length: size }, (_, i) => (i * 7 + seed) % 251);
const read = (ipc: Ipc, path: string, options?: Parameters<Ipc['invoke']>[2]) =>
  ipc.invoke('read_file', { path }, options) as Promise<Uint8Array>;

afterEach(() => {
  vi.useRealTimers();
});

describe('held answers', () => {
  it('come one slice at a time, in turn: a small answer waits behind one slice of a large one', async () => {
    const files = { large: filled(4500, 1), small: filled(1500, 2), inline: filled(10, 3) };
    const { ipc, log, overlap } = loadTransport(files);
    const answers = await Promise.all([read(ipc, 'large'), read(ipc, 'small'), read(ipc, 'inline')]);
    expect(answers).toEqual([files.large, files.small, files.inline]);
    expect(log).toEqual(['1/0', '2/0', '1/1', '2/1', '1/2', '1/3', '1/4']);
    expect(overlap()).toBe(1);
  });

  it('are taken from the address the native side names for them', async () => {
    const files = { one: filled(2500, 1) };
    const { ipc, log, fetch } = loadTransport(files, { loopback: true });
    expect(await read(ipc, 'one')).toEqual(files.one);
    expect(log).toEqual(['1/0', '1/1', '1/2']);
    // The port's last slice leaves the answer held until the page says it has it all.
    expect(fetch.mock.calls.slice(1).map(([url]) => url)).toEqual([
      ...[0, 1, 2].map((i) => `http://127.0.0.1:9/secret/__bytes/1/${i}`),
      'app://localhost/__bytes/1/done',
    ]);
  });

  it('come on the app scheme when that address cannot be reached', async () => {
    const files = { one: filled(2500, 1) };
    const { ipc, fetch } = loadTransport(files, { loopback: true, unreachable: true });
    expect(await read(ipc, 'one')).toEqual(files.one);
    expect(fetch.mock.calls.slice(1).map(([url]) => url)).toEqual([
      'http://127.0.0.1:9/secret/__bytes/1/0',
      ...[0, 1, 2].map((i) => `app://localhost/__bytes/1/${i}`),
    ]);
  });

  it('a slice no longer held rejects its answer; the others still come', async () => {
    const files = { gone: filled(3000, 1), kept: filled(2500, 2) };
    const { ipc } = loadTransport(files, { lost: new Set([1]) });
    const [gone, kept] = await Promise.allSettled([read(ipc, 'gone'), read(ipc, 'kept')]);
    expect(gone).toEqual({ status: 'rejected', reason: "the answer's bytes are no longer held" });
    expect(kept).toEqual({ status: 'fulfilled', value: files.kept });
  });

  it('of answers over 64 MiB one is filled at a time; its array is made when its turn starts', async () => {
    const size = 64 * MiB + 1;
    const slice = 32 * MiB;
    const files = { first: new Uint8Array(size), second: new Uint8Array(size), small: new Uint8Array(slice + 5) };
    files.first[size - 1] = 1;
    files.second[size - 1] = 2;
    files.small[slice + 4] = 3;
    const { ipc, log, arrays } = loadTransport(files, { slice });
    const got = await Promise.all([read(ipc, 'first'), read(ipc, 'second'), read(ipc, 'small')]);
    expect(got.map((v) => [v.length, v[v.length - 1]])).toEqual([[size, 1], [size, 2], [slice + 5, 3]]);
    // The small one shares the channel with the first; the second waits for the first to be whole.
    expect(log).toEqual(['1/0', '3/0', '1/1', '3/1', '1/2', '2/0', '2/1', '2/2']);
    expect(arrays).toEqual([`${size} after 0`, `${slice + 5} after 1`, `${size} after 5`]);
  });
});

describe('admission', () => {
  it('is awaited with the size before the answer takes an array or fetches a slice', async () => {
    const files = { big: filled(2500, 5) };
    const { ipc, log, arrays } = loadTransport(files);
    let admitted!: () => void;
    const admit = vi.fn(() => new Promise<void>((resolve) => (admitted = resolve)));
    const answer = read(ipc, 'big', { admit });
    await vi.waitFor(() => expect(admit).toHaveBeenCalledWith(2500));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect({ log, arrays }).toEqual({ log: [], arrays: [] });
    admitted();
    expect(await answer).toEqual(files.big);
    expect(log).toEqual(['1/0', '1/1', '1/2']);
  });

  it('refused, or failing at once, rejects the call with its reason and fetches nothing', async () => {
    const files = { a: filled(2000, 1), b: filled(2000, 2), inline: filled(5, 3) };
    const { ipc, log } = loadTransport(files);
    const refusal = new Error('no room');
    const results = await Promise.allSettled([
      read(ipc, 'a', { admit: () => Promise.reject(refusal) }),
      read(ipc, 'b', {
        admit: () => {
          throw refusal;
        },
      }),
      read(ipc, 'inline', { admit: () => Promise.reject(refusal) }), // bytes already here: no admission
    ]);
    expect(results).toEqual([
      { status: 'rejected', reason: refusal },
      { status: 'rejected', reason: refusal },
      { status: 'fulfilled', value: files.inline },
    ]);
    expect(log).toEqual([]);
  });

  it('an admitted answer joins the turns of those already coming', async () => {
    const files = { first: filled(3500, 1), second: filled(1500, 2) };
    let admitted!: () => void;
    const { ipc, log } = loadTransport(files, { onSlice: (asked) => asked === '1/1' && admitted() });
    const first = read(ipc, 'first');
    const second = read(ipc, 'second', { admit: () => new Promise<void>((resolve) => (admitted = resolve)) });
    expect(await Promise.all([first, second])).toEqual([files.first, files.second]);
    expect(log).toEqual(['1/0', '1/1', '2/0', '1/2', '2/1', '1/3']);
  });

  it('keeps a waiting answer held on the native side; one let go meanwhile rejects', async () => {
    vi.useFakeTimers();
    const files = { kept: filled(2000, 1), lost: filled(2000, 2) };
    const lost = new Set<number>();
    const { ipc, log } = loadTransport(files, { lost });
    let admitKept!: () => void;
    const kept = read(ipc, 'kept', { admit: () => new Promise<void>((resolve) => (admitKept = resolve)) });
    const gone = read(ipc, 'lost', { admit: () => new Promise<void>(() => {}) });
    const goneResult = gone.catch((e) => `rejected: ${e}`);
    await vi.advanceTimersByTimeAsync(0);
    lost.add(2);
    await vi.advanceTimersByTimeAsync(130_000);
    expect(log.filter((e) => e === '1/keep').length).toBeGreaterThanOrEqual(3);
    expect(log.filter((e) => e === '2/keep')).toEqual(['2/keep']); // the first loss ends its keeping
    expect(await goneResult).toBe("rejected: the answer's bytes are no longer held");
    admitKept();
    const keepsBefore = log.length;
    await vi.advanceTimersByTimeAsync(130_000);
    expect(await kept).toEqual(files.kept);
    expect(log.slice(keepsBefore)).toEqual(['1/0', '1/1']); // no keeping once admitted
  });
});

describe('the loopback port', () => {
  const port = (i: number) => `http://127.0.0.1:9/secret/__bytes/1/${i}`;
  const scheme = (i: number) => `app://localhost/__bytes/1/${i}`;

  // Whichever way the port fails, the rest of that answer comes on the app
  // scheme, and the file is read; the scheme's last slice lets it go natively.
  it.each<[PortFault, number]>([
    ['refused', 0],
    ['status', 0],
    ['silent', 0],
    ['broken', 0],
    ['empty', 0],
    ['refused', 1],
    ['silent', 2],
  ])('a port that fails (%s) at slice %i: the app scheme for the rest of the answer', async (fault, at) => {
    vi.useFakeTimers();
    const files = { one: filled(2500, 1) };
    const { ipc, fetch, told } = loadTransport(files, { loopback: true, portFault: (asked) => (asked === `1/${at}` ? fault : undefined) });
    const answer = read(ipc, 'one');
    await vi.advanceTimersByTimeAsync(11_000);
    expect(await answer).toEqual(files.one);
    const fromPort = Array.from({ length: at + 1 }, (_, i) => port(i));
    const fromScheme = Array.from({ length: 3 - at }, (_, i) => scheme(at + i));
    expect(fetch.mock.calls.slice(1).map(([url]) => url)).toEqual([...fromPort, ...fromScheme]);
    expect(told).toEqual([]);
  });

  it('a port that answers in time is not given up, however long the slice takes', async () => {
    vi.useFakeTimers();
    const files = { one: filled(1500, 1) };
    let late!: () => void;
    const { ipc, fetch, told } = loadTransport(files, {
      loopback: true,
      hold: (asked) => (asked === '1/0' ? new Promise<void>((resolve) => (late = resolve)) : undefined),
    });
    const answer = read(ipc, 'one');
    await vi.advanceTimersByTimeAsync(9_000);
    late();
    await vi.advanceTimersByTimeAsync(500);
    expect(await answer).toEqual(files.one);
    expect(fetch.mock.calls.slice(1).map(([url]) => url)).toEqual([port(0), port(1), 'app://localhost/__bytes/1/done']);
    expect(told).toEqual(['1/done']);
  });
});

describe('an answer the page gives up on', () => {
  // Told to the native side at once, and only once; the others still come.
  it.each<[string, FakeOptions, Parameters<Ipc['invoke']>[2] | undefined, unknown]>([
    ['its array cannot be made', { badArray: 3000 }, undefined, new RangeError('Array buffer allocation failed')],
    ['a slice is no longer held', { lost: new Set([1]) }, undefined, "the answer's bytes are no longer held"],
    ['its admission is refused', {}, { admit: () => Promise.reject('no room') }, 'no room'],
    ['the port fails and so does the scheme', { loopback: true, unreachable: true, lost: new Set([1]) }, undefined, "the answer's bytes are no longer held"],
  ])('when %s, is let go natively', async (_, options, invokeOptions, reason) => {
    const files = { given: filled(3000, 1), kept: filled(2500, 2) };
    const { ipc, told } = loadTransport(files, options);
    const [given, kept] = await Promise.allSettled([read(ipc, 'given', invokeOptions), read(ipc, 'kept')]);
    expect(given).toEqual({ status: 'rejected', reason });
    expect(kept).toEqual({ status: 'fulfilled', value: files.kept });
    expect(told).toEqual(['1/drop']);
  });
});

describe('keeping', () => {
  it('an answer waiting its turn behind a large one says every 40 s that it is still wanted; the one coming does not', async () => {
    vi.useFakeTimers();
    const size = 64 * MiB + 1;
    const files = { first: new Uint8Array(size), second: new Uint8Array(size) };
    let letGo!: () => void;
    const gate = new Promise<void>((resolve) => (letGo = resolve));
    const { ipc, log } = loadTransport(files, { slice: 32 * MiB, hold: (asked) => (asked === '1/1' ? gate : undefined) });
    const both = Promise.all([read(ipc, 'first'), read(ipc, 'second')]);
    await vi.advanceTimersByTimeAsync(130_000);
    expect(log.filter((e) => e === '2/keep').length).toBe(3);
    expect(log.filter((e) => e.startsWith('2/') && e !== '2/keep')).toEqual([]);
    letGo();
    await vi.advanceTimersByTimeAsync(1000);
    const got = await both;
    expect(got.map((v) => v.length)).toEqual([size, size]);
    const keepsAfter = log.length;
    await vi.advanceTimersByTimeAsync(130_000);
    expect(log.length).toBe(keepsAfter);
  });

  it('one found gone while waiting rejects without telling the native side again', async () => {
    vi.useFakeTimers();
    const files = { waiting: filled(2000, 1) };
    const lost = new Set<number>();
    const { ipc, told, log } = loadTransport(files, { lost });
    const answer = read(ipc, 'waiting', { admit: () => new Promise<void>(() => {}) }).catch((e) => `rejected: ${e}`);
    await vi.advanceTimersByTimeAsync(0);
    lost.add(1);
    await vi.advanceTimersByTimeAsync(41_000);
    expect(await answer).toBe("rejected: the answer's bytes are no longer held");
    expect(log).toEqual(['1/keep']);
    expect(told).toEqual([]);
  });
});
