import { describe, expect, it } from 'vitest';
import { pageLossMessage, readNativeWatch, readPageLoss } from './pageLoss';

describe('readPageLoss', () => {
  it('is null for a page loaded as usual', () => {
    expect(readPageLoss('')).toBeNull();
    expect(readPageLoss('?watch=%2Ftmp')).toBeNull();
  });

  it('reads the reason, the watched folder and the files as the native side encodes them', () => {
    expect(
      readPageLoss('?lost=memory&losses=2&watch=%2Fhome%2Fa%20b%2F%C3%A9%26x&file=po%2B1.pdf&file=%E2%82%AC.pdf&more=3'),
    ).toEqual({ reason: 'memory', losses: 2, watchFolder: '/home/a b/é&x', files: ['po+1.pdf', '€.pdf'], moreFiles: 3 });
  });

  it.each([
    ['?lost=', { reason: 'crashed', losses: 1, watchFolder: null, files: [], moreFiles: 0 }],
    ['?lost=other&losses=-4&more=x&watch=', { reason: 'crashed', losses: 1, watchFolder: null, files: [], moreFiles: 0 }],
    ['?lost=stopped&losses=99999999999999999999&file=', { reason: 'stopped', losses: 1, watchFolder: null, files: [], moreFiles: 0 }],
  ])('takes a damaged query %s for what it can tell', (search, expected) => {
    expect(readPageLoss(search)).toEqual(expected);
  });
});

describe('readNativeWatch', () => {
  it.each([
    [{ folder: '/home/u/Orders' }, '/home/u/Orders'],
    [{ folder: null }, null],
    [{ folder: '' }, null],
    [{ folder: 7 }, null],
    [undefined, null],
    [null, null],
    ['/home/u/Orders', null],
  ])('reads the folder the native watch watches from %j', (state, expected) => {
    expect(readNativeWatch(state)).toBe(expected);
  });
});

describe('pageLossMessage', () => {
  it('says what happened, what was lost, that the watch goes on and that the files are safe', () => {
    expect(
      pageLossMessage({ reason: 'memory', losses: 1, watchFolder: '/srv/in/Orders/', files: ['a.pdf', 'b.pdf'], moreFiles: 4 }),
    ).toEqual({
      title: 'The window ran out of memory and was loaded again',
      lines: [
        'Its list of files was lost: a.pdf, b.pdf and 4 more. Load them again to go on.',
        'Still watching “Orders”: new files there are handled as before.',
        'Your files are safe: a Rename under way either finished or never started.',
      ],
    });
  });

  it('names the reason, leaves out what did not happen and counts repeated losses', () => {
    const crashed = pageLossMessage({ reason: 'crashed', losses: 2, watchFolder: null, files: [], moreFiles: 0 });
    expect(crashed).toEqual({
      title: 'The window crashed and was loaded again',
      lines: [
        'Your files are safe: a Rename under way either finished or never started.',
        'This has happened 2 times within 2 minutes.',
      ],
    });
    expect(pageLossMessage({ reason: 'stopped', losses: 1, watchFolder: null, files: ['x.pdf'], moreFiles: 0 }).title).toBe(
      'The window was stopped and loaded again',
    );
  });

  it('tells of each remote watch that ended with the page, and whether watching again loads what came meanwhile', () => {
    const { lines } = pageLossMessage({
      reason: 'crashed',
      losses: 1,
      watchFolder: null,
      files: [],
      moreFiles: 0,
      remoteWatches: [
        { host: 'srv', folder: '/home/u/Orders/', seen: ['/home/u/Orders/a.pdf'] },
        { host: '10.0.0.2', folder: '/big', seen: null },
      ],
    });
    expect(lines).toEqual([
      'The watch of “Orders” on srv stopped with the page. Connect and watch it again: the files that came meanwhile are loaded then.',
      'The watch of “big” on 10.0.0.2 stopped with the page. Files that came meanwhile are not loaded on their own: Browse and Load them.',
      'Your files are safe: a Rename under way either finished or never started.',
    ]);
  });
});
