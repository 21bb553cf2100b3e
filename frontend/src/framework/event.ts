/**
 * The framework's script interface, event module (it loads the core module):
 * subscribes a handler to a native event by name and answers with an
 * unsubscribe function (Part 3.102).
 *
 * Placeholder: the window's transport is built in its own issue, which
 * replaces these bodies and keeps the signatures.
 */
import { transportNotBuilt } from './core';

/** What a handler receives for each event. */
export interface FrameworkEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (event: FrameworkEvent<T>) => void;

export type UnlistenFn = () => void;

export function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  void event;
  void handler;
  return transportNotBuilt();
}
