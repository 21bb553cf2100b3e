import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invokeCommand } from '../bridge/bridge';
import { flowsHooks } from './automationHooks';

/** The window's transport, faked: every call waits until the test answers it. */
function fakeTransport() {
  const sent: { cmd: string; answer: (value: unknown) => void; fail: (text: string) => void }[] = [];
  (globalThis as { __VELCOR_IPC__?: unknown }).__VELCOR_IPC__ = {
    invoke: (cmd: string) =>
      new Promise((answer, fail) => {
        sent.push({ cmd, answer, fail });
      }),
    register: () => 0,
    unregister: () => {},
  };
  return sent;
}

/** Whether `promise` has settled once every task queued so far has run. */
async function settled(promise: Promise<unknown>): Promise<boolean> {
  let done = false;
  void promise.then(
    () => (done = true),
    () => (done = true),
  );
  await new Promise((r) => setTimeout(r, 0));
  return done;
}

let sent: ReturnType<typeof fakeTransport>;
// The first call loads the framework's module: slow beside a busy machine's other work.
const until = (check: () => void) => vi.waitFor(check, { timeout: 30_000, interval: 5 });

beforeEach(() => {
  sent = fakeTransport();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  flowsHooks.releaseAll();
  delete (globalThis as { __VELCOR_IPC__?: unknown }).__VELCOR_IPC__;
  vi.restoreAllMocks();
});

describe('commands held on their way', () => {
  it('holds a call before it is sent: the native side sees nothing until the release', async () => {
    flowsHooks.holdNext('read_file', 'send');
    const call = invokeCommand('read_file', { path: '/a.pdf' });
    await flowsHooks.untilHeld('read_file');
    expect(await settled(call)).toBe(false);
    expect(sent).toHaveLength(0);

    expect(flowsHooks.release('read_file')).toBe(true);
    await until(() => expect(sent.map((s) => s.cmd)).toEqual(['read_file']));
    sent[0].answer(new Uint8Array([1, 2]));
    expect(await call).toEqual(new Uint8Array([1, 2]));
    expect(flowsHooks.release('read_file')).toBe(false);
  });

  it('holds a call after its answer came, also a rejection: the page sees it only after the release', async () => {
    flowsHooks.holdNext('rename_file', 'answer');
    flowsHooks.holdNext('rename_file', 'answer');
    const renamed = invokeCommand('rename_file', { sourcePath: '/a.pdf', newFilename: 'b.pdf' });
    await until(() => expect(sent).toHaveLength(1));
    sent[0].answer({ ok: true });
    await flowsHooks.untilHeld('rename_file');
    expect(await settled(renamed)).toBe(false);
    flowsHooks.release('rename_file');
    expect(await renamed).toEqual({ ok: true });

    const refused = invokeCommand('rename_file', { sourcePath: '/a.pdf', newFilename: 'b.pdf' });
    await until(() => expect(sent).toHaveLength(2));
    sent[1].fail('The file changed on disk since it was read');
    await flowsHooks.untilHeld('rename_file');
    expect(await settled(refused)).toBe(false);
    flowsHooks.release('rename_file');
    expect(await refused).toBeNull();
  });

  it('takes holds in call order, one per call; other commands and later calls pass; counts every call sent', async () => {
    const before = flowsHooks.commandCalls();
    flowsHooks.holdNext('read_file', 'send');
    const held = invokeCommand('read_file', { path: '/a.pdf' });
    const other = invokeCommand('read_field_cache');
    await flowsHooks.untilHeld('read_file');
    const later = invokeCommand('read_file', { path: '/b.pdf' });
    await until(() => expect(sent.map((s) => s.cmd)).toEqual(['read_field_cache', 'read_file']));
    for (const s of sent) s.answer(null);
    await Promise.all([other, later]);
    expect(await settled(held)).toBe(false);

    const count = (cmd: string, calls = flowsHooks.commandCalls()) => calls[cmd]?.count ?? 0;
    expect(count('read_file') - count('read_file', before)).toBe(1);
    expect(count('read_field_cache') - count('read_field_cache', before)).toBe(1);

    // The cleanup lets the held call go and forgets holds nobody took.
    flowsHooks.holdNext('read_file', 'send');
    flowsHooks.releaseAll();
    await until(() => expect(sent).toHaveLength(3));
    sent[2].answer(null);
    await held;
    const free = invokeCommand('read_file', { path: '/c.pdf' });
    await until(() => expect(sent).toHaveLength(4));
    sent[3].answer(null);
    await free;
    expect(count('read_file') - count('read_file', before)).toBe(3);
    expect(flowsHooks.commandCalls().read_file.ms.every((ms) => ms >= 0)).toBe(true);
  });
});
