/**
 * The 17 native commands: what each one takes and what it answers on success.
 * `invokeCommand` is typed by this map, so a misspelt command name or argument
 * key fails the type check.
 */
import type { FieldCache } from '../text/fieldCache';
import type { FileBytes } from './fileBytes';

/** The machine facts of the start-up overlay. */
export interface MachineInfo {
  hostname: string;
  ips: string[];
}

/** One entry of a remote folder listing. */
export interface RemoteFileEntry {
  name: string;
  path: string;
  size: number;
}

/**
 * The answer of a command that acts. Only `watch_start` answers `ok: false`
 * (with `error`); the others reject instead, but callers read both members
 * the same way.
 */
export type ActingAnswer<Data extends object = object> = Data & {
  ok: boolean;
  error?: string;
};

/** No arguments: an empty object is sent. */
export type NoArgs = Record<string, never>;

/**
 * How a read waits for the file's writer: "watch" for an announced file (it
 * waits before its first look, and a file that cannot be opened yet may still
 * come), "read" for any other.
 */
export type SettleMode = 'watch' | 'read';

/** The answer of a settled read whose content is that of the `sameAs` read: no bytes cross. */
export interface SameContent {
  same: true;
}

export interface CommandMap {
  // With `readToken` the native side also keeps what this read saw under that token;
  // with `settle` it answers only once the file's writer is done.
  read_file: {
    args: { path: string; readToken?: string; settle?: SettleMode; sameAs?: string };
    answer: FileBytes | SameContent;
  };
  pick_files: { args: NoArgs; answer: string[] };
  pick_folder: { args: NoArgs; answer: string | null };
  // With `readToken` the file must still be the one that read saw.
  rename_file: { args: { sourcePath: string; newFilename: string; readToken?: string }; answer: ActingAnswer<{ dest?: string }> };
  watch_start: { args: { folder: string }; answer: ActingAnswer };
  watch_stop: { args: NoArgs; answer: ActingAnswer };
  read_field_cache: { args: NoArgs; answer: FieldCache };
  write_field_cache: { args: { cache: FieldCache }; answer: ActingAnswer };
  levenshtein_similarity: { args: { a: string; b: string }; answer: number };
  get_machine_info: { args: NoArgs; answer: MachineInfo };
  enhance_fields: {
    args: { ocrText: string; fieldNames: string[] };
    answer: ActingAnswer<{ fields?: Record<string, unknown> }>;
  };
  ssh_connect: {
    // A port text without a number goes as null; the bridge then refuses the call.
    args: { host: string; port: number | null; username: string; password?: string | null };
    answer: ActingAnswer<{ hostname?: string }>;
  };
  ssh_disconnect: { args: NoArgs; answer: ActingAnswer };
  ssh_is_connected: { args: NoArgs; answer: boolean };
  ssh_list_files: { args: { remotePath: string }; answer: ActingAnswer<{ files?: RemoteFileEntry[] }> };
  ssh_read_file: {
    args: { remotePath: string; readToken?: string; settle?: SettleMode; sameAs?: string };
    answer: ActingAnswer<{ buffer?: string; same?: boolean }>;
  };
  ssh_rename_file: {
    args: { oldPath: string; newFilename: string; readToken?: string };
    answer: ActingAnswer<{ newPath?: string }>;
  };
}

export type CommandName = keyof CommandMap;
export type CommandArgs<C extends CommandName> = CommandMap[C]['args'];
export type CommandAnswer<C extends CommandName> = CommandMap[C]['answer'];

/** The argument list after the name: optional for a command without arguments. */
export type CommandArgList<C extends CommandName> =
  CommandArgs<C> extends NoArgs ? [args?: NoArgs] : [args: CommandArgs<C>];

/** Every command name, in the bridge's order. */
export const COMMAND_NAMES: readonly CommandName[] = Object.freeze([
  'read_file',
  'pick_files',
  'pick_folder',
  'rename_file',
  'watch_start',
  'watch_stop',
  'read_field_cache',
  'write_field_cache',
  'levenshtein_similarity',
  'get_machine_info',
  'enhance_fields',
  'ssh_connect',
  'ssh_disconnect',
  'ssh_is_connected',
  'ssh_list_files',
  'ssh_read_file',
  'ssh_rename_file',
] satisfies CommandName[]);
