/**
 * The framework's script interface, core module: sends a command by name with
 * an argument object and answers with the command's answer, or rejects with
 * the native failure text.
 *
 * The window injects the transport (`window.__VELCOR_IPC__`) before any page
 * script runs; outside the window there is none.
 */

/** The failure text of every call where the window's transport is missing. */
export const TRANSPORT_NOT_BUILT = 'framework transport not available outside the VelcorPDF window';

/** A promise rejected with {@link TRANSPORT_NOT_BUILT}. */
export function transportNotBuilt(): Promise<never> {
  return Promise.reject(TRANSPORT_NOT_BUILT);
}

/**
 * What a call may tell the transport. `admit(size)` is awaited before the
 * first slice of a held (large) answer of `size` bytes is fetched, so the
 * page decides when a large file's bytes cross.
 */
export interface InvokeOptions {
  admit?: (size: number) => Promise<void>;
}

/** What the window injects; shared with the event module. */
export interface Transport {
  invoke(cmd: string, args: object, options?: InvokeOptions): Promise<unknown>;
  register(handler: (event: { event: string; payload: unknown; id: number }) => void): number;
  unregister(id: number): void;
}

/** The injected transport, or undefined outside the window. */
export function transport(): Transport | undefined {
  return (globalThis as { __VELCOR_IPC__?: Transport }).__VELCOR_IPC__;
}

export function invoke(cmd: string, args: object = {}, options?: InvokeOptions): Promise<unknown> {
  const ipc = transport();
  if (!ipc) return transportNotBuilt();
  // A rejection is the native failure text itself, as in transportNotBuilt.
  // A transport without admission ignores the third argument.
  return options ? ipc.invoke(cmd, args, options) : ipc.invoke(cmd, args);
}
