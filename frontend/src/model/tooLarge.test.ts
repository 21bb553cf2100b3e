import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invokeCommand, invokeCommandOrRefusal, setFrameworkLoaders } from '../bridge/bridge';
import { resetCacheCycles } from './cacheCycle';
import { extractOne } from './extraction';
import { createRemoteBrowserState, loadRemoteFile, type RemoteBrowserProps } from './remoteBrowser';
import { renameOne } from './rename';
import { fakeApp, fakeCacheFile, installFakeBridge, wholeFile, withTimers } from './testing';
import { isTooLargeText } from './tooLarge';
import { handleWatchedFile } from './watch';

const TEXT = 'ORDER NO: PO-4521\nBILL TO: ACME TRADERS LTD\nDATE 2024';
const BYTES = wholeFile(TEXT);
const REFUSAL = 'too large to open: 1.0 GB';

beforeEach(() => {
  resetCacheCycles();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  setFrameworkLoaders(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('a read refused', () => {
  it('keeps its text for the caller that asks; invokeCommand still answers null', async () => {
    installFakeBridge({
      read_file: ({ path }) => {
        if (path === '/big.pdf') throw REFUSAL;
        return [1];
      },
    });
    expect(await invokeCommandOrRefusal('read_file', { path: '/big.pdf' })).toEqual({ refusal: REFUSAL });
    expect(await invokeCommandOrRefusal('read_file', { path: '/a.pdf' })).toEqual({ answer: [1] });
    expect(await invokeCommand('read_file', { path: '/big.pdf' })).toBeNull();
    // A command the native side does not have: its own text.
    expect(await invokeCommandOrRefusal('watch_stop', {})).toEqual({ refusal: 'The command watch_stop is not available' });
  });

  it.each([
    [REFUSAL, true],
    ['too large to open: 725 MB', true],
    ['No such file or directory (os error 2)', false],
    ['out of memory', false],
    [null, false],
  ])('%s is a file too large: %s', (text, tooLarge) => {
    expect(isTooLargeText(text)).toBe(tooLarge);
  });
});

describe('a watched file too large to open', () => {
  function setUp(read: (path: string, count: number) => unknown) {
    vi.useFakeTimers();
    const { handlers } = fakeCacheFile();
    let count = 0;
    const bridge = installFakeBridge({ ...handlers, read_file: ({ path }) => read(path as string, count++) });
    const reads = () => bridge.commands().filter((c) => c === 'read_file').length;
    return { app: fakeApp(), reads };
  }

  it('is listed at once without bytes, showing the refusal; Extract says the same; nothing renames it', async () => {
    const { app, reads } = setUp(() => {
      throw REFUSAL;
    });
    const watched = handleWatchedFile(app.ctx, '/in/huge.pdf');
    await vi.advanceTimersByTimeAsync(250);
    await watched;
    // One read: waiting does not make a file smaller.
    expect(reads()).toBe(1);
    expect(app.records()).toHaveLength(1);
    const [card] = app.records();
    expect(card).toMatchObject({ name: 'huge.pdf', filePath: '/in/huge.pdf', isRemote: false, tooLarge: REFUSAL, processed: false });
    expect(card!.buffer).toHaveLength(0);
    expect(app.loaded).toEqual([]);
    expect(app.toasts).toEqual([]);

    expect(await extractOne(app.ctx, card!.id)).toBe(false);
    expect(app.toasts).toEqual([[`❌ Extraction failed: ${REFUSAL}`, 'error']]);
    expect(reads()).toBe(1);
    await renameOne(app.ctx, card!.id);
    expect(app.records()).toHaveLength(1);
    expect(reads()).toBe(1);
  });

  it('a card whose file grew too large drops its bytes and values; a file that shrank again is read into it', async () => {
    let huge = false;
    const { app } = setUp(() => {
      if (huge) throw REFUSAL;
      return BYTES;
    });
    const first = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await withTimers(first);
    const [card] = app.records();
    expect(card).toMatchObject({ processed: true, suggestedName: 'PO-4521_ACME-TRADERS-LTD.pdf' });

    huge = true;
    const grown = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await withTimers(grown);
    expect(app.records()).toHaveLength(1);
    expect(app.records()[0]).toMatchObject({ id: card!.id, tooLarge: REFUSAL, processed: false, fields: {}, rawText: '' });
    expect(app.records()[0]!.suggestedName).toBeUndefined();
    expect(app.records()[0]!.buffer).toHaveLength(0);

    huge = false;
    app.toasts.length = 0;
    const shrunk = handleWatchedFile(app.ctx, '/in/scan.pdf');
    await withTimers(shrunk);
    expect(app.records()).toHaveLength(1);
    expect(app.records()[0]).toMatchObject({ id: card!.id, processed: true, suggestedName: 'PO-4521_ACME-TRADERS-LTD.pdf' });
    expect(app.records()[0]!.tooLarge).toBeUndefined();
    expect(app.toasts.at(-1)).toEqual(['✅ Extracted from scan.pdf', 'success']);
  });
});

describe('a remote file too large to open', () => {
  it('is listed with the refusal and never loaded', async () => {
    installFakeBridge({
      ssh_read_file: ({ remotePath }) => {
        if (remotePath === '/big.pdf') throw REFUSAL;
        return { ok: true, buffer: btoa('small\n%%EOF') };
      },
    });
    const events: string[] = [];
    const props: RemoteBrowserProps = {
      onLoadFile: async (name) => void events.push(`loaded ${name}`),
      onError: (text) => void events.push(`error ${text}`),
      onTooLarge: (name, filePath, isRemote, text) => void events.push(`too large ${name} ${filePath} ${isRemote} ${text}`),
    };
    const state = createRemoteBrowserState();
    await loadRemoteFile(state, props, '/big.pdf', 'big.pdf');
    await loadRemoteFile(state, props, '/small.pdf', 'small.pdf');
    expect(events).toEqual([`too large big.pdf /big.pdf true ${REFUSAL}`, 'loaded small.pdf']);
  });
});
