/**
 * The framework's script interface, event module (it loads the core module):
 * subscribes a handler to a native event by name and answers with an
 * unsubscribe function.
 */
import { invoke, transport, transportNotBuilt } from './core';

/** What a handler receives for each event. */
export interface FrameworkEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (event: FrameworkEvent<T>) => void;

export type UnlistenFn = () => void;

export function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const ipc = transport();
  if (!ipc) return transportNotBuilt();
  const id = ipc.register((e) => handler({ event: e.event, payload: e.payload as T }));
  return invoke('plugin:event|listen', { event, handler: id }).then(
    () => {
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        ipc.unregister(id);
        invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
      };
    },
    (failure: unknown) => {
      ipc.unregister(id);
      throw failure;
    },
  );
}
