import { describe, expect, it, vi } from 'vitest';
import { renderWithinBudget } from './renderBudget';

type Filter = (index: number) => boolean;

describe('renderWithinBudget lets go of what it has drawn', () => {
  /**
   * A page that draws its list the library's way, keeping the list in its
   * intent state with the drawings that read it (`readers` besides this one).
   */
  function listedPage(operations: number, readers = 1) {
    const list = { fnArray: Array.from({ length: operations }, () => 1), argsArray: Array.from({ length: operations }, (_, i) => [i]) };
    const renderTasks = new Set<unknown>(Array.from({ length: readers - 1 }, (_, i) => `other ${i}`));
    const state = { operatorList: list, renderTasks };
    const seen: unknown[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const page = {
      _intentStates: new Map<unknown, typeof state>([['display', state]]),
      render: vi.fn((params: { operationsFilter?: Filter }) => {
        const internal = { operatorList: list };
        renderTasks.add(internal);
        const promise = (async () => {
          await held;
          try {
            for (let i = 0; i < operations; i++) if (params.operationsFilter!(i)) seen.push(list.argsArray[i]);
          } finally {
            renderTasks.delete(internal);
          }
        })();
        return { promise, cancel: vi.fn(), _internalRenderTask: internal };
      }),
    };
    return { page, list, state, seen, release };
  }

  it('drops the operations drawn from a list only it reads, and the list with them; a shared list stays whole', async () => {
    const alone = listedPage(5);
    alone.release();
    await renderWithinBudget(alone.page, {}, { timeMs: 60_000, operators: 1000 });
    expect(alone.seen).toEqual([[0], [1], [2], [3], [4]]);
    expect(alone.list.argsArray).toEqual([null, null, null, null, [4]]);
    // A later drawing gets a list of its own from the library.
    expect(alone.page._intentStates.size).toBe(0);

    const shared = listedPage(5, 2);
    shared.release();
    await renderWithinBudget(shared.page, {}, { timeMs: 60_000, operators: 1000 });
    expect(shared.list.argsArray).toEqual([[0], [1], [2], [3], [4]]);
    expect(shared.page._intentStates.get('display')).toBe(shared.state);
  });

  it('draws a page once at a time: a second drawing of it begins when the first has ended', async () => {
    const { page, release } = listedPage(3);
    const first = renderWithinBudget(page, {}, { timeMs: 60_000, operators: 1000 });
    const second = renderWithinBudget(page, {}, { timeMs: 60_000, operators: 1000 });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(page.render).toHaveBeenCalledTimes(1);
    release();
    await first;
    await second;
    expect(page.render).toHaveBeenCalledTimes(2);
  });
});
