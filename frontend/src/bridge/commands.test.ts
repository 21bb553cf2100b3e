import { describe, expect, it } from 'vitest';
import { invokeCommand } from './bridge';
import { COMMAND_NAMES } from './commands';

describe('command map', () => {
  it('names the 17 commands once each', () => {
    expect(COMMAND_NAMES).toHaveLength(17);
    expect(new Set(COMMAND_NAMES).size).toBe(17);
  });

  it('refuses misspelt names and argument keys at type-check time', () => {
    // Never called: the type checker reads these lines, the test only keeps them compiled.
    const typeChecks = () => {
      // @ts-expect-error a misspelt argument key
      void invokeCommand('rename_file', { sourcePath: 'a', newFileName: 'b.pdf' });
      // @ts-expect-error a missing argument
      void invokeCommand('read_file');
      // @ts-expect-error a command that does not exist
      void invokeCommand('read_files', { path: 'a' });
      // @ts-expect-error arguments for a command without any
      void invokeCommand('pick_files', { multiple: true });
      void invokeCommand('ssh_connect', { host: 'h', port: null, username: 'u', password: 'p' });
      void invokeCommand('get_machine_info');
    };
    expect(typeof typeChecks).toBe('function');
  });
});
