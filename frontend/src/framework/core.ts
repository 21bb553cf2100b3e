/**
 * The framework's script interface, core module: sends a command by name with
 * an argument object and answers with the command's answer, or rejects with
 * the native failure text (Part 3.102).
 *
 * Placeholder: the window's transport is built in its own issue, which
 * replaces these bodies and keeps the signatures.
 */

/** The failure text of every call until the transport exists. */
export const TRANSPORT_NOT_BUILT = 'framework transport not built yet';

/** A promise rejected with {@link TRANSPORT_NOT_BUILT}. */
export function transportNotBuilt(): Promise<never> {
  return Promise.reject(TRANSPORT_NOT_BUILT);
}

export function invoke(cmd: string, args: object = {}): Promise<unknown> {
  void cmd;
  void args;
  return transportNotBuilt();
}
