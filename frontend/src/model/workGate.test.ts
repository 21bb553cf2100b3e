import { afterEach, describe, expect, it, vi } from 'vitest';
import { setFrameworkLoaders } from '../bridge/bridge';
import { resetCacheCycles } from './cacheCycle';
import { deferred, fakeApp, fakeCacheFile, installFakeBridge, wholeFile } from './testing';
import { handleWatchedFile } from './watch';
import { workGate, type Pass } from './workGate';

/** Lets every promise that can move on do so. */
const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

/** Passes that enter with these sizes, in turn; `order` records who got in. */
function line(gate: ReturnType<typeof workGate>, sizes: number[]) {
  const order: number[] = [];
  const passes: Pass[] = sizes.map((size, i) => {
    const pass = gate.pass(`/in/${i}.pdf`);
    void pass.enter(size).then(() => order.push(i));
    return pass;
  });
  return { order, passes };
}

describe('workGate', () => {
  it.each<[string, { files: number; bytes: number }, number[], number[]]>([
    ['the count', { files: 2, bytes: 1000 }, [10, 10, 10, 10], [0, 1]],
    ['the byte budget', { files: 9, bytes: 100 }, [60, 30, 20, 5], [0, 1]],
    // A small file behind a large one waits for it: turns are never overtaken.
    ['in turn, a small one waiting behind a large one', { files: 9, bytes: 100 }, [60, 50, 1], [0]],
    ['a file larger than the budget goes alone', { files: 9, bytes: 100 }, [500, 1], [0]],
  ])('%s bounds who is in', async (_label, bounds, sizes, firstIn) => {
    const gate = workGate(bounds);
    const { order, passes } = line(gate, sizes);
    await flush();
    expect(order).toEqual(firstIn);
    expect(gate.waiting.value).toEqual(sizes.slice(firstIn.length).map((_s, i) => `/in/${i + firstIn.length}.pdf`));
    // Each leaving lets the next in, first come first served, until all have been in.
    for (let i = 0; i < sizes.length; i++) {
      passes[i]!.leave();
      await flush();
    }
    expect(order).toEqual(sizes.map((_s, i) => i));
    expect(gate.inside()).toEqual({ files: 0, bytes: 0 });
    expect(gate.waiting.value).toEqual([]);
  });

  it('a pass that leaves while it waits gives its turn to the next, and entering twice holds one place', async () => {
    const gate = workGate({ files: 1, bytes: 1000 });
    const { order, passes } = line(gate, [10, 10, 10]);
    await flush();
    const again = passes[0]!.enter(10);
    await again;
    expect(gate.inside()).toEqual({ files: 1, bytes: 10 });
    passes[1]!.leave();
    // Its own wait ends too, so that no caller hangs.
    await passes[1]!.enter(10);
    expect(gate.waiting.value).toEqual(['/in/2.pdf']);
    passes[0]!.leave();
    passes[0]!.leave();
    await flush();
    // The one that left was let go without a place: only the third is in.
    expect(order).toEqual([0, 1, 2]);
    expect(gate.inside()).toEqual({ files: 1, bytes: 10 });
    expect(gate.waiting.value).toEqual([]);
  });
});

describe('the watch through the gate', () => {
  afterEach(() => {
    setFrameworkLoaders(null);
    vi.restoreAllMocks();
  });

  /** Reads answered by the test: the native side's settled answer of each path. */
  function setUp(files: number) {
    resetCacheCycles();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const answers = new Map<string, ReturnType<typeof deferred<unknown>>>();
    const opened: string[] = [];
    const bridge = installFakeBridge({
      ...fakeCacheFile().handlers,
      read_file: (args) => {
        const answer = deferred<unknown>();
        answers.set(args.path as string, answer);
        return answer.promise;
      },
    });
    const app = fakeApp([], ['ORDER', 'TO'], { files, bytes: 1 << 30 });
    const ensure = app.ctx.ensureDocument;
    const held = new Map<string, ReturnType<typeof deferred<void>>>();
    // Each file's opening waits until the test lets it go.
    app.ctx.ensureDocument = async (record) => {
      opened.push(record.filePath);
      const gate = deferred<void>();
      held.set(record.filePath, gate);
      await gate.promise;
      return ensure(record);
    };
    return { app, bridge, answers, opened, held };
  }
  const order = (n: number) => [...wholeFile(`ORDER NO: PO-${n}\nBILL TO: ACME LTD`)];

  it('files are worked on in the order their bytes came, a few at a time, and a stuck read holds no place', async () => {
    const { app, answers, opened, held } = setUp(2);
    const paths = ['/in/stuck.pdf', '/in/a.pdf', '/in/b.pdf', '/in/c.pdf'];
    const handled = paths.map((p) => handleWatchedFile(app.ctx, p));
    await flush();
    // Every announced file's read starts at once.
    expect([...answers.keys()]).toEqual(paths);
    // The stuck disk never answers; the others come in turn c, a, b.
    for (const p of ['/in/c.pdf', '/in/a.pdf', '/in/b.pdf']) answers.get(p)!.resolve(order(p.length));
    await flush();
    expect(opened).toEqual(['/in/c.pdf', '/in/a.pdf']);
    expect(app.ctx.gate.waiting.value).toEqual(['/in/b.pdf']);
    held.get('/in/c.pdf')!.resolve();
    await handled[3];
    await flush();
    expect(opened).toEqual(['/in/c.pdf', '/in/a.pdf', '/in/b.pdf']);
    held.get('/in/a.pdf')!.resolve();
    held.get('/in/b.pdf')!.resolve();
    await Promise.all(handled.slice(1));
    expect(app.records().map((r) => r.filePath)).toEqual(['/in/c.pdf', '/in/a.pdf', '/in/b.pdf']);
    expect(app.records().every((r) => r.processed)).toBe(true);
    expect(app.ctx.gate.inside()).toEqual({ files: 0, bytes: 0 });
    // The stuck read still waits, outside the gate.
    expect(app.ctx.pendingPaths).toEqual(new Set(['/in/stuck.pdf']));
  });

  it('a dump of 250 files: no more than the count worked on at once, and the first named before the fifth is opened', async () => {
    resetCacheCycles();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    installFakeBridge({ ...fakeCacheFile().handlers, read_file: (args) => order(Number(String(args.path).match(/\d+/)![0])) });
    const app = fakeApp([], ['ORDER', 'TO'], { files: 4, bytes: 1 << 30 });
    let open = 0;
    let most = 0;
    const events: string[] = [];
    const ensure = app.ctx.ensureDocument;
    app.ctx.ensureDocument = async (record) => {
      open += 1;
      most = Math.max(most, open);
      events.push(`open ${record.filePath}`);
      try {
        return await ensure(record);
      } finally {
        open -= 1;
      }
    };
    const update = app.ctx.updateRecord;
    app.ctx.updateRecord = (id, patch) => {
      if (patch.processed) events.push(`named ${app.records().find((r) => r.id === id)!.filePath}`);
      update(id, patch);
    };
    const paths = Array.from({ length: 250 }, (_v, i) => `/in/${i}.pdf`);
    await Promise.all(paths.map((p) => handleWatchedFile(app.ctx, p)));
    expect(app.records()).toHaveLength(250);
    expect(app.records().every((r) => r.processed)).toBe(true);
    expect(most).toBeLessThanOrEqual(4);
    expect(events.indexOf('named /in/0.pdf')).toBeLessThan(events.indexOf('open /in/4.pdf'));
    // Taken in the order the bytes came.
    expect(app.records().map((r) => r.filePath)).toEqual(paths);
  });

  it('a large answer is admitted by the gate before its bytes cross', async () => {
    resetCacheCycles();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const admitted: number[] = [];
    const crossing = deferred<void>();
    // A transport that holds a large answer: it asks for admission, then fetches the bytes.
    const invoke = vi.fn(async (command: string, args?: object, options?: { admit?: (size: number) => Promise<void> }) => {
      if (command !== 'read_file') return fakeCacheFile().handlers[command]!((args ?? {}) as Record<string, unknown>);
      const bytes = order(7);
      await options!.admit!(bytes.length);
      admitted.push(bytes.length);
      await crossing.promise;
      return bytes;
    });
    setFrameworkLoaders({ core: async () => ({ invoke }) });
    const app = fakeApp([], ['ORDER', 'TO'], { files: 1, bytes: 1 << 30 });
    const blocker = app.ctx.gate.pass('/in/other.pdf');
    await blocker.enter(10);
    const handled = handleWatchedFile(app.ctx, '/in/large.pdf');
    await flush();
    // The file's turn has not come: its bytes wait on the native side.
    expect(admitted).toEqual([]);
    expect(app.ctx.gate.waiting.value).toEqual(['/in/large.pdf']);
    blocker.leave();
    await flush();
    expect(admitted).toEqual([order(7).length]);
    expect(app.ctx.gate.inside().files).toBe(1);
    crossing.resolve();
    await handled;
    expect(app.records()).toMatchObject([{ filePath: '/in/large.pdf', processed: true }]);
    expect(app.ctx.gate.inside()).toEqual({ files: 0, bytes: 0 });
  });
});
