/**
 * Bridge wrappers: the front-end's only ways to the native side.
 *
 * `invokeCommand` sends a command once and yields its answer, or null when the
 * native side rejects it or the framework's script interface cannot be loaded.
 * `listenEvent` yields an unsubscribe function, or one that does nothing.
 * Neither throws, and neither's promise rejects.
 *
 * The framework's three script modules are loaded on demand, at every call
 * (the module system keeps a module once loaded): the core module, or the
 * event module, first; the full interface bundle only after that load failed.
 */
import type { InvokeOptions } from '../framework/core';
import type { EventHandler, UnlistenFn } from '../framework/event';
import type { CommandAnswer, CommandArgList, CommandArgs, CommandName } from './commands';

export type { EventHandler, FrameworkEvent, UnlistenFn } from '../framework/event';
export type { InvokeOptions } from '../framework/core';
export type * from './commands';

/** What the bridge uses of the core module. */
export interface CoreModule {
  invoke(cmd: string, args?: object, options?: InvokeOptions): Promise<unknown>;
}

/** What the bridge uses of the event module. */
export interface EventModule {
  listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
}

/** What the bridge uses of the full interface bundle. */
export interface BundleModule {
  core: CoreModule;
  event: EventModule;
}

/** Loaders of the three modules; tests replace them with fakes. */
export interface FrameworkLoaders {
  core: () => Promise<CoreModule>;
  event: () => Promise<EventModule>;
  bundle: () => Promise<BundleModule>;
}

/** The real loaders: each dynamic import makes its module a chunk of its own. */
export const defaultFrameworkLoaders: Readonly<FrameworkLoaders> = Object.freeze({
  core: () => import('../framework/core'),
  event: () => import('../framework/event'),
  bundle: () => import('../framework/index'),
});

let loaders: FrameworkLoaders = { ...defaultFrameworkLoaders };

/**
 * Replaces some or all of the module loaders (for tests); `null` restores the
 * real ones.
 */
export function setFrameworkLoaders(replacement: Partial<FrameworkLoaders> | null): void {
  loaders = { ...defaultFrameworkLoaders, ...(replacement ?? {}) };
}

/** The unsubscribe function of a subscription that was not made. */
export const NOOP_UNLISTEN: UnlistenFn = () => {};

/** The error's message, or the error value itself when it has no message. */
function errorText(error: unknown): unknown {
  if (typeof error === 'object' && error !== null && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return error;
}

/**
 * The SSH connections this page made: a call goes to the one made last
 * before it was sent (an earlier one's calls may still be waiting on it).
 */
let sshConnection = 0;

/** The number of the page's current SSH connection. */
export function currentSshConnection(): number {
  return sshConnection;
}

/** How one call ended: refused with `refusal`, or answered (null); `connection` is the SSH connection it went to. */
export interface CallEnd {
  command: CommandName;
  refusal: string | null;
  connection: number;
}

type CallEndListener = (end: CallEnd) => void;
const callEndListeners = new Set<CallEndListener>();

function tellCallEnd(end: CallEnd): void {
  for (const listener of [...callEndListeners]) {
    try {
      listener(end);
    } catch (failure) {
      // The call's own caller still hears of it.
      console.warn('[invokeCommand] call-end listener failed:', errorText(failure));
    }
  }
}

/**
 * Calls `listener` as each call ends, before the caller hears of it: what
 * tells of the connection rather than of the call (a server that does not
 * answer fails every call waiting on it) is seen once by whoever shows that
 * connection. Yields the function that ends the listening.
 */
export function listenCallEnds(listener: CallEndListener): () => void {
  callEndListeners.add(listener);
  return () => {
    callEndListeners.delete(listener);
  };
}

/**
 * Sends `command` with `args` ({} when not given) and yields the answer
 * unchanged, or null when the command is rejected or cannot be sent. Every
 * call goes at once, reads of files too: a read the disk holds up holds no
 * other. What must wait, the large answers' bytes on the window's one channel
 * to the page, waits in the window's transport, one slice at a time.
 */
export async function invokeCommand<C extends CommandName>(
  command: C,
  ...argList: CommandArgList<C>
): Promise<CommandAnswer<C> | null> {
  return sendCommand(command, argList);
}

async function sendCommand<C extends CommandName>(
  command: C,
  argList: CommandArgList<C>,
  options?: InvokeOptions,
): Promise<CommandAnswer<C> | null> {
  const payload: object = argList[0] ?? {};
  const connection = sshConnection;
  let core: CoreModule;
  try {
    core = await loaders.core();
  } catch (primaryError) {
    console.warn('[invokeCommand] primary interface failed to load:', errorText(primaryError));
    try {
      core = (await loaders.bundle()).core;
    } catch (fallbackError) {
      console.warn('[invokeCommand] fallback interface failed to load:', errorText(fallbackError));
      console.warn(
        '[invokeCommand] command call failed:',
        command,
        `Cannot invoke "${command}": the framework's script interface is unavailable.`,
      );
      return null;
    }
  }
  let answer: CommandAnswer<C>;
  try {
    // Sent once: a rejection is reported, never retried.
    const pending = options ? core.invoke(command, payload, options) : core.invoke(command, payload);
    answer = (await pending) as CommandAnswer<C>;
  } catch (failure) {
    const text = errorText(failure);
    console.warn('[invokeCommand] command rejected:', command, text);
    refusals.set(payload, text);
    if (typeof text === 'string') tellCallEnd({ command, refusal: text, connection });
    return null;
  }
  if (command === 'ssh_connect' && (answer as { ok?: unknown } | null)?.ok === true) sshConnection += 1;
  tellCallEnd({ command, refusal: null, connection });
  return answer;
}

/**
 * The rejection of each call made through `invokeCommandOrRefusal`, by its
 * arguments object (every call has its own).
 */
const refusals = new WeakMap<object, unknown>();

/**
 * `invokeCommand`, but a rejection yields `{ refusal }` with the native
 * failure text (a call that could not be sent: `refusal` null) instead of null.
 */
export async function invokeCommandOrRefusal<C extends CommandName>(
  command: C,
  args: CommandArgs<C>,
  options?: InvokeOptions,
): Promise<{ answer: CommandAnswer<C> } | { refusal: string | null }> {
  refusals.delete(args);
  const answer = await sendCommand(command, [args] as CommandArgList<C>, options);
  if (answer !== null) return { answer };
  const refusal = refusals.get(args);
  refusals.delete(args);
  return { refusal: typeof refusal === 'string' ? refusal : null };
}

/**
 * Subscribes `handler` to the native event `event` (whichever window it is
 * addressed to) and yields the unsubscribe function, or a function that does
 * nothing when no subscription was made.
 */
export async function listenEvent<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let events: EventModule;
  try {
    events = await loaders.event();
  } catch (primaryError) {
    console.warn('[listenEvent] event module failed to load:', event, errorText(primaryError));
    try {
      events = (await loaders.bundle()).event;
    } catch (fallbackError) {
      console.warn('[listenEvent] fallback failed to load:', event, errorText(fallbackError));
      console.warn('[listenEvent] subscription failed:', event, 'event API unavailable');
      return NOOP_UNLISTEN;
    }
  }
  try {
    // Tried once: a rejected subscription is reported, never retried.
    const unlisten = await events.listen<T>(event, handler);
    return typeof unlisten === 'function' ? unlisten : NOOP_UNLISTEN;
  } catch (failure) {
    console.warn('[listenEvent] subscription rejected:', event, errorText(failure));
    return NOOP_UNLISTEN;
  }
}

/** Sends the window layer itself one of its own events; never rejects. */
async function tellWindow(event: string, payload: unknown): Promise<void> {
  try {
    const core = await loaders.core();
    await core.invoke('plugin:event|emit', { event, payload });
  } catch (failure) {
    console.warn('[tellWindow] not told:', event, errorText(failure));
  }
}

/**
 * Tells the window layer that the page cleared the cards of these files: the
 * message after a loss of the page then leaves them out.
 */
export function tellCardsCleared(paths: string[]): Promise<void> {
  return tellWindow('velcor:page-cleared', paths);
}

/**
 * Tells the window layer that the user closed the message of a loss: the
 * message of a later loss no longer names the files this one lost.
 */
export function tellLossMessageClosed(): Promise<void> {
  return tellWindow('velcor:loss-message-closed', null);
}
