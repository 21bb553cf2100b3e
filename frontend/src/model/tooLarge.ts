/**
 * Files too large for the window to hold: the native side refuses to read one
 * ("too large to open: 1.0 GB") before any of its bytes cross into the page,
 * and the file is listed as a card without bytes that shows the refusal.
 */
import { invokeCommandOrRefusal, type CommandAnswer, type CommandArgs } from '../bridge/bridge';

const TOO_LARGE = 'too large to open: ';

/** A read refused because the file is too large; `text` is the refusal. */
export class TooLarge {
  constructor(readonly text: string) {}
}

/** Whether a read's refusal text says the file is too large to open. */
export function isTooLargeText(text: unknown): text is string {
  return typeof text === 'string' && text.startsWith(TOO_LARGE);
}

type ReadCommand = 'read_file' | 'ssh_read_file';

/** One read: its answer, `TooLarge` when the file is too large to open, or null for any other failure. */
export async function readOrTooLarge<C extends ReadCommand>(
  command: C,
  args: CommandArgs<C>,
): Promise<CommandAnswer<C> | TooLarge | null> {
  const read = await invokeCommandOrRefusal(command, args);
  if ('answer' in read) return read.answer as CommandAnswer<C>;
  return isTooLargeText(read.refusal) ? new TooLarge(read.refusal) : null;
}
