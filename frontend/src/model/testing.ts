/**
 * Test doubles for the flows: a fake framework core (the bridge's lowest
 * layer) with per-command handlers, and a fake application state.
 */
import { vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import type { FieldCache } from '../text/fieldCache';
import type { FlowContext, FlowRecord, RecordPatch, ToastType } from './flowContext';
import { looksWhole } from './looksWhole';
import { workGate, type GateBounds } from './workGate';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { command: string; args: Record<string, unknown> }[];
  commands(): string[];
  handlers: Record<string, Handler>;
}

/** Routes every command to `handlers`; a missing handler or a throw rejects the call. */
export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const bridge: FakeBridge = {
    calls: [],
    commands: () => bridge.calls.map((c) => c.command),
    handlers,
  };
  const invoke = async (command: string, args?: object) => {
    const copy = structuredClone((args ?? {}) as Record<string, unknown>);
    bridge.calls.push({ command, args: copy });
    const handler = bridge.handlers[command];
    if (!handler) throw `The command ${command} is not available`;
    return await handler(copy);
  };
  setFrameworkLoaders({ core: async () => ({ invoke }) });
  return bridge;
}

/** A field cache file held in memory: reads give a copy, writes store a copy. */
export function fakeCacheFile(initial: FieldCache = { fields: {} }) {
  const file = { stored: structuredClone(initial), reads: 0, writes: 0 };
  const handlers: Record<string, Handler> = {
    read_field_cache: () => {
      file.reads += 1;
      return structuredClone(file.stored);
    },
    write_field_cache: (args) => {
      file.writes += 1;
      file.stored = structuredClone(args.cache as FieldCache);
      return { ok: true };
    },
  };
  return { file, handlers };
}

/** A fake document: its page-1 text, or an error to throw when it is opened. */
export interface FakeDocument {
  text: string;
}

export interface FakeApp {
  ctx: FlowContext<FakeDocument>;
  records(): readonly FlowRecord[];
  toasts: [string, ToastType][];
  renamed: number;
  fields: string[];
  /** Page-1 text per record id; an Error is thrown by ensureDocument, null means no document. */
  texts: Map<number, string | Error | null>;
  loaded: { name: string; filePath: string; bytes: Uint8Array; isRemote: boolean; readToken?: string }[];
  /** The bytes given to listed records by `replaceFile`. */
  replaced: { id: number; bytes: Uint8Array; readToken?: string }[];
  /** Documents that ensureDocument handed out and releaseDocument has not yet taken back. */
  held: number;
}

/** Text that stands for a file cut short: its "document" fails to open. */
export const PARTIAL_MARK = '%PARTIAL';

const WHOLE_HEAD = '%PDF-1.7\n';
const WHOLE_TAIL = '\nxref\n';

/** A file that looks whole (header, cross-reference, trailer) around `text`, which its document reads as page 1. */
export function wholeFile(text: string): Uint8Array {
  const body = new TextEncoder().encode(`${WHOLE_HEAD}${text}\n`);
  const tail = `xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1 >>\nstartxref\n${body.length}\n%%EOF\n`;
  return new Uint8Array([...body, ...new TextEncoder().encode(tail)]);
}

/**
 * A loaded file's "page-1 text" is its bytes read as UTF-8 (without the
 * frame of `wholeFile`), unless they are marked as cut short.
 */
function documentOf(bytes: Uint8Array): string | Error {
  let text = new TextDecoder().decode(bytes);
  if (text.startsWith(WHOLE_HEAD)) {
    const end = text.lastIndexOf(WHOLE_TAIL);
    text = text.slice(WHOLE_HEAD.length, end < 0 ? text.length : end);
  }
  return text.startsWith(PARTIAL_MARK) ? new Error('Invalid PDF structure.') : text;
}

let nextId = 1;

/** A gate as wide as a large machine's; a test of the gate gives its own bounds. */
const WIDE_GATE: GateBounds = { files: 4, bytes: 760 << 20 };

export function fakeApp(initial: Partial<FlowRecord>[] = [], fields: string[] = ['ORDER', 'TO'], gate: GateBounds = WIDE_GATE): FakeApp {
  let list: FlowRecord[] = [];
  const app: FakeApp = {
    ctx: undefined as unknown as FlowContext<FakeDocument>,
    records: () => list,
    toasts: [],
    renamed: 0,
    fields,
    texts: new Map(),
    loaded: [],
    replaced: [],
    held: 0,
  };
  const add = (record: Partial<FlowRecord>): FlowRecord => {
    const id = record.id ?? nextId++;
    const full: FlowRecord = {
      id,
      name: `file${id}.pdf`,
      filePath: `/in/file${id}.pdf`,
      isRemote: false,
      buffer: new Uint8Array(0),
      fields: {},
      processed: false,
      rawText: '',
      ...record,
    };
    list = [...list, full];
    return full;
  };
  for (const record of initial) add(record);
  let watch = { watching: false, watchFolder: null as string | null };
  app.ctx = {
    records: () => list,
    renameFields: () => app.fields,
    updateRecord: (id: number, patch: RecordPatch) => {
      list = list.map((r) => (r.id === id ? { ...r, ...patch } : r));
    },
    removeRecord: (id: number) => {
      list = list.filter((r) => r.id !== id);
    },
    showToast: (text: string, type: ToastType = 'info') => {
      app.toasts.push([text, type]);
    },
    countRename: () => {
      app.renamed += 1;
    },
    ensureDocument: async (record: FlowRecord) => {
      await Promise.resolve();
      const text = app.texts.get(record.id);
      if (text instanceof Error) throw text;
      if (text === null || text === undefined) return null;
      app.held += 1;
      return { text };
    },
    releaseDocument: () => {
      app.held -= 1;
    },
    extractDocumentText: async (document: FakeDocument) => document.text,
    loadFile: async (name: string, filePath: string, bytes: Uint8Array, isRemote = false, readToken?: string) => {
      app.loaded.push({ name, filePath, bytes, isRemote, ...(readToken === undefined ? {} : { readToken }) });
      const id = add({ name, filePath, isRemote, buffer: bytes, readToken }).id;
      if (!app.texts.has(id)) app.texts.set(id, documentOf(bytes));
      return id;
    },
    hasDocument: (record: FlowRecord) => typeof app.texts.get(record.id) === 'string',
    replaceFile: async (id: number, bytes: Uint8Array, readToken?: string) => {
      await Promise.resolve();
      if (!list.some((r) => r.id === id)) return;
      app.replaced.push({ id, bytes, ...(readToken === undefined ? {} : { readToken }) });
      list = list.map((r) => (r.id === id ? { ...r, buffer: bytes, readToken, tooLarge: undefined } : r));
      app.texts.set(id, documentOf(bytes));
    },
    listTooLarge: (name: string, filePath: string, isRemote: boolean, text: string, id?: number) => {
      const unread = { buffer: new Uint8Array(0), readToken: undefined, tooLarge: text };
      if (id !== undefined && list.some((r) => r.id === id)) {
        list = list.map((r) => (r.id === id ? { ...r, ...unread, fields: {}, rawText: '', processed: false, suggestedName: undefined } : r));
      } else {
        id = add({ name, filePath, isRemote, ...unread }).id;
      }
      app.texts.set(id, null);
      return id;
    },
    watchState: () => watch,
    setWatchState: (watching: boolean, watchFolder: string | null) => {
      watch = { watching, watchFolder };
    },
    gate: workGate(gate),
    pendingPaths: new Set<string>(),
    announcedAgain: new Set<string>(),
  };
  return app;
}

/** A promise with its resolve function, for answers held back by a test. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

/** Moves fake timers on until `work` settles (at most `limitMs`): its waits are timers and the fake commands. */
export async function withTimers<T>(work: Promise<T>, limitMs = 100_000): Promise<T> {
  let done = false;
  const watched = work.finally(() => {
    done = true;
  });
  for (let step = 0; step < limitMs / 50 && !done; step++) await vi.advanceTimersByTimeAsync(50);
  return watched;
}

/** The native settle rule's schedule, as the native side keeps it. */
export const NATIVE_SETTLE = Object.freeze({
  /** Looks without a byte before the read gives up. */
  attempts: 12,
  /** The wait before look `n` (from 0): 250, 400, ... 1900 ms. */
  delay: (n: number) => 250 + 150 * n,
  /** How long bytes that do not look whole must stay the same. */
  quietMs: 10_500,
  /** How long a file that keeps changing is waited for. */
  stillWrittenMs: 300_000,
});

export const CHANGED_SINCE_READ = 'The file changed on disk since it was read';

/** What one look at a file gave: its bytes (as the answer form), or the look failed (`look` threw). */
type Look = unknown;

const lookBytes = (answer: Look): Uint8Array | null => {
  if (answer instanceof Uint8Array) return answer;
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  const buffer = (answer as { buffer?: unknown } | null)?.buffer;
  if (typeof buffer === 'string') return Uint8Array.from(atob(buffer), (c) => c.charCodeAt(0));
  return null;
};
const lookKey = (answer: Look): string | null => {
  const bytes = lookBytes(answer);
  return bytes === null ? null : Array.from(bytes).join(',');
};
const sleepFor = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * The native side of reads and renames over a fake disk whose content `look`
 * gives (it may throw: the file cannot be opened), with the settle rule and
 * read tokens as the native side applies them. `look` is called once per
 * look of the native loop and once for a plain read; its answer (an array of
 * values, a `Uint8Array`, or `{ok, buffer}` for SFTP) is what the taken read
 * answers. `writer(path)` says whether a writer holds the file open.
 */
export function fakeNative(look: Handler, writer: (args: Record<string, unknown>) => boolean = () => false) {
  const reads = new Map<string, { path: unknown; key: string | null; settled: boolean }>();
  const pathOf = (args: Record<string, unknown>) => args.path ?? args.remotePath ?? args.sourcePath ?? args.oldPath;
  const remember = (args: Record<string, unknown>, answer: Look, settled: boolean) => {
    if (typeof args.readToken === 'string') reads.set(args.readToken, { path: pathOf(args), key: lookKey(answer), settled });
  };
  const same = (args: Record<string, unknown>, answer: Look) => {
    const earlier = typeof args.sameAs === 'string' ? reads.get(args.sameAs) : undefined;
    return earlier !== undefined && earlier.key !== null && earlier.key === lookKey(answer);
  };
  const read: Handler = async (args) => {
    if (args.settle === undefined) {
      const answer = await look(args);
      remember(args, answer, false);
      return answer;
    }
    const watch = args.settle === 'watch';
    const started = Date.now();
    let step = 0;
    const nextWait = () => NATIVE_SETTLE.delay(Math.min(step++, NATIVE_SETTLE.attempts - 1));
    let attempts = 0;
    let sawBytes = false;
    let run: string | null = null;
    let quietFrom = started;
    let failure: unknown = 'The file holds no bytes';
    if (watch) await sleepFor(nextWait());
    for (;;) {
      const sentAt = Date.now();
      let answer: Look = null;
      let failed = false;
      try {
        answer = await look(args);
      } catch (error) {
        if (sawBytes || !watch) throw error;
        failed = true;
        failure = error;
      }
      attempts++;
      const bytes = failed ? null : lookBytes(answer);
      const key = bytes === null || bytes.length === 0 ? null : lookKey(answer);
      const whole = bytes !== null && looksWhole(bytes) && !writer(args);
      if (key === null) {
        run = null;
      } else {
        sawBytes = true;
        if (run === key) {
          if (whole || (sentAt - quietFrom >= NATIVE_SETTLE.quietMs && !writer(args))) {
            remember(args, answer, true);
            if (same(args, answer)) return 'remotePath' in args ? { ok: true, same: true } : { same: true };
            return answer;
          }
        } else {
          run = key;
          quietFrom = Date.now();
        }
      }
      if (!sawBytes && attempts >= NATIVE_SETTLE.attempts) throw failure;
      if (Date.now() - started >= NATIVE_SETTLE.stillWrittenMs) throw 'The file is still being written';
      await sleepFor(run !== null && run === key && whole ? NATIVE_SETTLE.delay(0) : nextWait());
    }
  };
  const renamed: Record<string, unknown>[] = [];
  /** The rename's check: the file as the token's read saw it, and settled. */
  const rename =
    (answer: (args: Record<string, unknown>) => unknown): Handler =>
    async (args) => {
      const token = typeof args.readToken === 'string' ? reads.get(args.readToken) : undefined;
      if (args.readToken !== undefined && (token === undefined || token.path !== pathOf(args) || token.key === null)) throw CHANGED_SINCE_READ;
      if (token !== undefined) {
        let now: Look;
        try {
          now = await look({ path: pathOf(args), remotePath: pathOf(args) });
        } catch {
          throw CHANGED_SINCE_READ;
        }
        if (lookKey(now) !== token.key) throw CHANGED_SINCE_READ;
        if (writer(args) || (!token.settled && !looksWhole(lookBytes(now)!))) throw 'The file may still be being written';
      }
      renamed.push(args);
      return answer(args);
    };
  return {
    read,
    renamed,
    /** A rename handler with the native check before `answer`. */
    renameWith: rename,
    /** A read the page made before this fake came in: `token` then names `bytes` of `path`. */
    know(token: string, path: string, bytes: Look, settled = true) {
      reads.set(token, { path, key: lookKey(bytes), settled });
    },
    handlers: {
      read_file: read,
      ssh_read_file: read,
      rename_file: rename(() => ({ ok: true, dest: 'x' })),
      ssh_rename_file: rename(() => ({ ok: true, newPath: 'y' })),
    } satisfies Record<string, Handler>,
  };
}
