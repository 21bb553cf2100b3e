import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import {
  NOOP_UNLISTEN,
  invokeCommand,
  invokeCommandOrRefusal,
  listenEvent,
  setFrameworkLoaders,
  type BundleModule,
  type CoreModule,
  type EventModule,
} from './bridge';
import { TRANSPORT_NOT_BUILT } from '../framework/core';

type Invoke = (cmd: string, args?: object) => Promise<unknown>;

function fakeCore(impl: Invoke) {
  const invoke = vi.fn(impl);
  return { module: { invoke } satisfies CoreModule, invoke };
}

function fakeEvents(impl: (event: string, handler: unknown) => Promise<() => void>) {
  const listen = vi.fn(impl);
  return { module: { listen } as unknown as EventModule, listen };
}

const loadFails = (message: string) => () => Promise.reject(new Error(message));
const never = () => Promise.reject(new Error('must not be loaded'));

let warn: MockInstance<typeof console.warn>;

beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  setFrameworkLoaders(null);
  vi.restoreAllMocks();
});

describe('invokeCommand', () => {
  it('yields the answer of the core module unchanged, sends {} when no arguments are given', async () => {
    const answer = { ok: true, dest: 'C:\\x\\b.pdf' };
    const core = fakeCore(async () => answer);
    const bundle = vi.fn(never);
    setFrameworkLoaders({ core: async () => core.module, bundle });

    await expect(invokeCommand('get_machine_info')).resolves.toBe(answer);
    expect(core.invoke).toHaveBeenCalledTimes(1);
    expect(core.invoke).toHaveBeenCalledWith('get_machine_info', {});
    expect(bundle).not.toHaveBeenCalled();
    expect(warn).not.toHaveBeenCalled();
  });

  it('passes the argument object as given', async () => {
    const core = fakeCore(async () => true);
    setFrameworkLoaders({ core: async () => core.module });
    const args = { sourcePath: 'C:\\a.pdf', newFilename: 'b.pdf' };
    await invokeCommand('rename_file', args);
    expect(core.invoke).toHaveBeenCalledWith('rename_file', args);
  });

  it.each([null, false, 0, '', []])('yields an answer of %j unchanged', async (value) => {
    setFrameworkLoaders({ core: async () => fakeCore(async () => value).module });
    await expect(invokeCommand('pick_folder')).resolves.toEqual(value);
  });

  it('a rejected command yields null, warns with name and failure text, and is sent once', async () => {
    const core = fakeCore(() => Promise.reject('Destination already exists'));
    const bundle = vi.fn(never);
    setFrameworkLoaders({ core: async () => core.module, bundle });

    await expect(invokeCommand('rename_file', { sourcePath: 'a', newFilename: 'b' })).resolves.toBeNull();
    expect(core.invoke).toHaveBeenCalledTimes(1);
    expect(bundle).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0]).toEqual(['[invokeCommand] command rejected:', 'rename_file', 'Destination already exists']);
  });

  it('sends reads of files side by side: one that is not answered holds no other, nor a later one', async () => {
    const pending = new Map<unknown, { answer: (value: unknown) => void; fail: (reason: unknown) => void }>();
    const core = fakeCore(
      (cmd, args) => new Promise((answer, fail) => pending.set((args as { path?: unknown }).path ?? cmd, { answer, fail })),
    );
    setFrameworkLoaders({ core: async () => core.module });
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    const sent = () => [...pending.keys()].sort();

    const stuck = invokeCommand('read_file', { path: 'stuck.pdf' });
    const failed = invokeCommand('read_file', { path: 'a.pdf' });
    const info = invokeCommand('get_machine_info');
    await settle();
    expect(sent()).toEqual(['a.pdf', 'get_machine_info', 'stuck.pdf']);
    pending.get('a.pdf')!.fail('No such file');
    await expect(failed).resolves.toBeNull();
    pending.get('get_machine_info')!.answer({ hostname: 'h' });
    await expect(info).resolves.toEqual({ hostname: 'h' });

    const later = invokeCommand('read_file', { path: 'b.pdf' });
    await settle();
    expect(sent()).toEqual(['a.pdf', 'b.pdf', 'get_machine_info', 'stuck.pdf']);
    const bytes = new Uint8Array([1, 2]);
    pending.get('b.pdf')!.answer(bytes);
    await expect(later).resolves.toBe(bytes);
    pending.get('stuck.pdf')!.answer(bytes);
    await expect(stuck).resolves.toBe(bytes);
  });

  it('a core module whose invoke throws synchronously yields null', async () => {
    const core = fakeCore(() => {
      throw new Error('boom');
    });
    setFrameworkLoaders({ core: async () => core.module });
    await expect(invokeCommand('ssh_is_connected')).resolves.toBeNull();
    expect(core.invoke).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0]).toEqual(['[invokeCommand] command rejected:', 'ssh_is_connected', 'boom']);
  });

  it('falls back to the full bundle when the core module fails to load', async () => {
    const bundleCore = fakeCore(async () => ({ ok: true }));
    const bundle: BundleModule = { core: bundleCore.module, event: fakeEvents(never).module };
    setFrameworkLoaders({ core: loadFails('Failed to fetch core'), bundle: async () => bundle });

    await expect(invokeCommand('watch_stop')).resolves.toEqual({ ok: true });
    expect(bundleCore.invoke).toHaveBeenCalledTimes(1);
    expect(bundleCore.invoke).toHaveBeenCalledWith('watch_stop', {});
    expect(warn.mock.calls).toEqual([['[invokeCommand] primary interface failed to load:', 'Failed to fetch core']]);
  });

  it('a rejection through the bundle yields null and is sent once', async () => {
    const bundleCore = fakeCore(() => Promise.reject('Not connected'));
    setFrameworkLoaders({
      core: () => Promise.reject('no message'),
      bundle: async () => ({ core: bundleCore.module, event: fakeEvents(never).module }),
    });
    await expect(invokeCommand('ssh_list_files', { remotePath: '/' })).resolves.toBeNull();
    expect(bundleCore.invoke).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls).toEqual([
      ['[invokeCommand] primary interface failed to load:', 'no message'],
      ['[invokeCommand] command rejected:', 'ssh_list_files', 'Not connected'],
    ]);
  });

  it('yields null after three warnings when the bundle fails to load as well', async () => {
    setFrameworkLoaders({ core: loadFails('core gone'), bundle: loadFails('bundle gone') });
    await expect(invokeCommand('read_field_cache')).resolves.toBeNull();
    expect(warn).toHaveBeenCalledTimes(3);
    expect(warn.mock.calls[0]).toEqual(['[invokeCommand] primary interface failed to load:', 'core gone']);
    expect(warn.mock.calls[1]).toEqual(['[invokeCommand] fallback interface failed to load:', 'bundle gone']);
    expect(warn.mock.calls[2]).toHaveLength(3);
    expect(warn.mock.calls[2]?.[1]).toBe('read_field_cache');
    expect(String(warn.mock.calls[2]?.[2])).toContain('"read_field_cache"');
    expect(String(warn.mock.calls[2]?.[2])).toContain('unavailable');
  });

  it('never throws, also when a loader throws synchronously', async () => {
    setFrameworkLoaders({
      core: () => {
        throw new Error('sync core');
      },
      bundle: () => {
        throw new Error('sync bundle');
      },
    });
    await expect(invokeCommand('pick_files')).resolves.toBeNull();
  });

  it('with the placeholder modules: rejected with the placeholder text, null', async () => {
    // The real loaders (dynamic imports of src/framework/*).
    await expect(invokeCommand('get_machine_info')).resolves.toBeNull();
    expect(warn.mock.calls).toEqual([['[invokeCommand] command rejected:', 'get_machine_info', TRANSPORT_NOT_BUILT]]);
  });
});

describe('listenEvent', () => {
  it('subscribes through the event module and yields its unsubscribe function', async () => {
    const unlisten = vi.fn();
    const events = fakeEvents(async () => unlisten);
    const bundle = vi.fn(never);
    setFrameworkLoaders({ event: async () => events.module, bundle });
    const handler = vi.fn();

    const result = await listenEvent('watch-new-file', handler);
    expect(result).toBe(unlisten);
    expect(events.listen).toHaveBeenCalledTimes(1);
    expect(events.listen).toHaveBeenCalledWith('watch-new-file', handler);
    expect(bundle).not.toHaveBeenCalled();
    expect(warn).not.toHaveBeenCalled();
  });

  it('the handler receives the events that the module delivers', async () => {
    let deliver: ((e: { event: string; payload: string }) => void) | undefined;
    const events = fakeEvents(async (_event, handler) => {
      deliver = handler as typeof deliver;
      return () => {};
    });
    setFrameworkLoaders({ event: async () => events.module });
    const seen: string[] = [];
    await listenEvent<string>('watch-new-file', (e) => seen.push(e.payload));
    deliver?.({ event: 'watch-new-file', payload: 'C:\\in\\a.pdf' });
    expect(seen).toEqual(['C:\\in\\a.pdf']);
  });

  it('a rejected subscription yields the do-nothing function, warns, and is tried once', async () => {
    const events = fakeEvents(() => Promise.reject('not allowed'));
    const bundle = vi.fn(never);
    setFrameworkLoaders({ event: async () => events.module, bundle });

    const result = await listenEvent('watch-new-file', () => {});
    expect(result).toBe(NOOP_UNLISTEN);
    expect(result()).toBeUndefined();
    expect(events.listen).toHaveBeenCalledTimes(1);
    expect(bundle).not.toHaveBeenCalled();
    expect(warn.mock.calls).toEqual([['[listenEvent] subscription rejected:', 'watch-new-file', 'not allowed']]);
  });

  it('falls back to the bundle when the event module fails to load', async () => {
    const unlisten = vi.fn();
    const bundleEvents = fakeEvents(async () => unlisten);
    setFrameworkLoaders({
      event: loadFails('event gone'),
      bundle: async () => ({ core: fakeCore(never).module, event: bundleEvents.module }),
    });
    await expect(listenEvent('watch-new-file', () => {})).resolves.toBe(unlisten);
    expect(bundleEvents.listen).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls).toEqual([['[listenEvent] event module failed to load:', 'watch-new-file', 'event gone']]);
  });

  it('a rejection through the bundle yields the do-nothing function', async () => {
    const bundleEvents = fakeEvents(() => Promise.reject(new Error('denied')));
    setFrameworkLoaders({
      event: loadFails('event gone'),
      bundle: async () => ({ core: fakeCore(never).module, event: bundleEvents.module }),
    });
    await expect(listenEvent('watch-new-file', () => {})).resolves.toBe(NOOP_UNLISTEN);
    expect(bundleEvents.listen).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[1]).toEqual(['[listenEvent] subscription rejected:', 'watch-new-file', 'denied']);
  });

  it('yields the do-nothing function after three warnings when nothing loads', async () => {
    setFrameworkLoaders({ event: loadFails('event gone'), bundle: loadFails('bundle gone') });
    await expect(listenEvent('watch-new-file', () => {})).resolves.toBe(NOOP_UNLISTEN);
    expect(warn.mock.calls).toEqual([
      ['[listenEvent] event module failed to load:', 'watch-new-file', 'event gone'],
      ['[listenEvent] fallback failed to load:', 'watch-new-file', 'bundle gone'],
      ['[listenEvent] subscription failed:', 'watch-new-file', 'event API unavailable'],
    ]);
  });

  it('an answer that is not a function becomes the do-nothing function', async () => {
    const events = fakeEvents(async () => undefined as unknown as () => void);
    setFrameworkLoaders({ event: async () => events.module });
    await expect(listenEvent('watch-new-file', () => {})).resolves.toBe(NOOP_UNLISTEN);
  });

  it('with the placeholder modules: the do-nothing function', async () => {
    await expect(listenEvent('watch-new-file', () => {})).resolves.toBe(NOOP_UNLISTEN);
    expect(warn.mock.calls).toEqual([['[listenEvent] subscription rejected:', 'watch-new-file', TRANSPORT_NOT_BUILT]]);
  });
});

describe('framework bundle', () => {
  it('offers the core and event parts of the other two modules', async () => {
    const bundle = await import('../framework/index');
    const core = await import('../framework/core');
    const event = await import('../framework/event');
    expect(bundle.core.invoke).toBe(core.invoke);
    expect(bundle.event.listen).toBe(event.listen);
    await expect(core.invoke('x')).rejects.toBe(TRANSPORT_NOT_BUILT);
    await expect(event.listen('x', () => {})).rejects.toBe(TRANSPORT_NOT_BUILT);
  });
});

describe('the admission of a large answer', () => {
  afterEach(() => {
    delete (globalThis as { __VELCOR_IPC__?: unknown }).__VELCOR_IPC__;
  });

  it('reaches the window\'s transport as the third argument, and only when given', async () => {
    const seen: unknown[][] = [];
    (globalThis as { __VELCOR_IPC__?: unknown }).__VELCOR_IPC__ = {
      invoke: async (...args: unknown[]) => {
        seen.push(args);
        return [1, 2];
      },
      register: () => 0,
      unregister: () => {},
    };
    const admit = async () => {};
    await expect(invokeCommandOrRefusal('read_file', { path: '/a.pdf' }, { admit })).resolves.toEqual({ answer: [1, 2] });
    await expect(invokeCommand('read_file', { path: '/b.pdf' })).resolves.toEqual([1, 2]);
    expect(seen).toEqual([
      ['read_file', { path: '/a.pdf' }, { admit }],
      ['read_file', { path: '/b.pdf' }],
    ]);
  });
});
