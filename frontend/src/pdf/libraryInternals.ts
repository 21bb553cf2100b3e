/**
 * The drawing code's reach into members the PDF library keeps to itself:
 * absent from a test's stand-in, where each accessor answers nothing.
 */
import type { OperatorListView } from './operationWeights';

/**
 * The operations the library holds for the drawing so far, through its
 * task's own bookkeeping. The worker reads them far faster than the page
 * draws them (here about ten times), so the list that fills memory is this one.
 */
export function receivedOperations(task: object): Partial<OperatorListView> | undefined {
  return (task as { _internalRenderTask?: { operatorList?: Partial<OperatorListView> } })._internalRenderTask?.operatorList;
}

export function operationsReceived(task: object): number {
  const length = receivedOperations(task)?.fnArray?.length;
  return typeof length === 'number' ? length : 0;
}

/** The library's state of one drawing intent of a page: its list of operations and the drawings reading it. */
export interface IntentStateView {
  operatorList?: unknown;
  renderTasks?: { size: number };
}

/** The page's drawing intents, by the library's key. */
export function intentStates(page: object): Map<unknown, IntentStateView> | undefined {
  const states = (page as { _intentStates?: unknown })._intentStates;
  return states instanceof Map ? (states as Map<unknown, IntentStateView>) : undefined;
}

/** The key of the page's intent whose list is `list`, if the page has it. */
export function intentKeyOf(page: object, list: unknown): { key: unknown; state: IntentStateView } | undefined {
  for (const [key, state] of intentStates(page) ?? []) if (state.operatorList === list) return { key, state };
  return undefined;
}

/** The library's own task behind the one it hands out. */
export function internalTask(task: object): { _useRequestAnimationFrame?: boolean } | undefined {
  return (task as { _internalRenderTask?: { _useRequestAnimationFrame?: boolean } })._internalRenderTask;
}
