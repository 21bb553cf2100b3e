/**
 * Every reach of the front-end into members pdf.js keeps to itself, each read
 * from pdfjs-dist 6.0.227 (`build/pdf.mjs`); no other module touches one.
 *
 * The members are checked once against the library in use: the drawing's at
 * the first drawing, the loading task's at the first document given a worker
 * of its own. One that is missing or changed gets one console warning naming
 * it and saying what is lost, and is not read again: each accessor then
 * answers nothing, and the caller takes the safe road it takes for a test's
 * stand-in, which has none of them (and is not checked: see `useLibrary`).
 */
import type { OperatorListView } from './operationWeights';

/** The members, by their names in pdf.js. */
export type LibraryMember =
  | 'RenderTask._internalRenderTask'
  | 'InternalRenderTask.operatorList'
  | 'InternalRenderTask._useRequestAnimationFrame'
  | 'PDFPageProxy._intentStates'
  | 'PDFDocumentLoadingTask._worker';

/** What the page goes without when a member is missing: each drawing is still bounded by its clock and its count of drawn operations. */
export const LOST_WITHOUT: Readonly<Record<LibraryMember, string>> = Object.freeze({
  'RenderTask._internalRenderTask':
    'every operation weighs one, those received and not yet drawn go uncounted, nothing drawn is let go of, and drawings wait for animation frames (a hidden window draws only once it shows)',
  'InternalRenderTask.operatorList':
    'every operation weighs one, those received and not yet drawn go uncounted, and nothing drawn is let go of',
  'InternalRenderTask._useRequestAnimationFrame': 'drawings wait for animation frames: a hidden window draws only once it shows',
  'PDFPageProxy._intentStates': 'a drawing keeps the operations it has drawn until it ends',
  'PDFDocumentLoadingTask._worker':
    'a document past the drawing limits stops its own worker only once that worker answers the end',
});

/** What is known of the library in use: its version names the warnings, its worker class shapes the loading task's check. */
interface KnownLibrary {
  version: string;
  PDFWorker?: abstract new (...args: never[]) => object;
}

let library: KnownLibrary | null = null;
/** Members found missing or changed: not read again. */
const broken = new Set<LibraryMember>();
let drawingChecked = false;
let workerChecked = false;

/**
 * The library has been loaded (`pdfjs.ts`). Only the real one, which has a
 * version, is checked: a test's stand-in library has none.
 */
export function useLibrary(pdfjs: { version?: unknown; PDFWorker?: unknown }): void {
  if (typeof pdfjs.version !== 'string') return;
  library = { version: pdfjs.version, PDFWorker: typeof pdfjs.PDFWorker === 'function' ? (pdfjs.PDFWorker as KnownLibrary['PDFWorker']) : undefined };
}

/** Members found missing or changed so far (the window tests read it). */
export function brokenLibraryMembers(): LibraryMember[] {
  return [...broken];
}

function markBroken(member: LibraryMember, problem: string): void {
  if (broken.has(member)) return;
  broken.add(member);
  console.warn(`pdf.js ${library?.version ?? ''}: ${member} ${problem}; without it ${LOST_WITHOUT[member]}.`);
}

const isObject = (value: unknown): value is object => typeof value === 'object' && value !== null;

/**
 * What is wrong with the drawing's members, by member, for a drawing the
 * library has just handed out for `page`: empty when each is there in the
 * shape read here.
 */
export function drawingMemberProblems(page: object, task: object): Partial<Record<LibraryMember, string>> {
  const problems: Partial<Record<LibraryMember, string>> = {};
  // RenderTask._internalRenderTask: the InternalRenderTask behind the task handed out.
  const internal = (task as { _internalRenderTask?: unknown })._internalRenderTask;
  if (!isObject(internal)) {
    problems['RenderTask._internalRenderTask'] = 'is missing';
  } else {
    // InternalRenderTask.operatorList: { fnArray: number[], argsArray: unknown[], lastChunk } as received so far.
    const list = (internal as { operatorList?: unknown }).operatorList;
    if (!isObject(list)) problems['InternalRenderTask.operatorList'] = 'is missing';
    else if (!Array.isArray((list as OperatorListView).fnArray) || !Array.isArray((list as OperatorListView).argsArray)) {
      problems['InternalRenderTask.operatorList'] = 'has no fnArray and argsArray';
    }
    // InternalRenderTask._useRequestAnimationFrame: true for a display drawing in a window.
    if (typeof (internal as { _useRequestAnimationFrame?: unknown })._useRequestAnimationFrame !== 'boolean') {
      problems['InternalRenderTask._useRequestAnimationFrame'] = 'is not a boolean';
    }
  }
  // PDFPageProxy._intentStates: Map of cache key to { operatorList, renderTasks: Set<InternalRenderTask>, ... };
  // render() has put its InternalRenderTask in the set of the intent whose list it reads.
  const states = (page as { _intentStates?: unknown })._intentStates;
  if (!(states instanceof Map)) {
    problems['PDFPageProxy._intentStates'] = 'is not a Map';
  } else if (isObject(internal) && !problems['InternalRenderTask.operatorList']) {
    const list = (internal as { operatorList?: unknown }).operatorList;
    const state = [...states.values()].find((s: unknown) => isObject(s) && (s as { operatorList?: unknown }).operatorList === list);
    const readers = (state as { renderTasks?: unknown } | undefined)?.renderTasks;
    if (!state) problems['PDFPageProxy._intentStates'] = 'holds no intent with the drawing\'s operatorList';
    else if (!(readers instanceof Set) || !readers.has(internal)) problems['PDFPageProxy._intentStates'] = 'holds no renderTasks set with the drawing in it';
  }
  return problems;
}

/** At the first drawing of the library in use: checks its members, and leaves out those found missing or changed. */
export function checkDrawingMembers(page: object, task: object): void {
  if (drawingChecked || !library) return;
  drawingChecked = true;
  for (const [member, problem] of Object.entries(drawingMemberProblems(page, task))) markBroken(member as LibraryMember, problem);
}

/**
 * What is wrong with `PDFDocumentLoadingTask._worker` for a loading task of a
 * document given no worker: the PDFWorker the library made for it alone.
 */
export function loadingTaskProblem(loadingTask: object): string | null {
  const worker = (loadingTask as { _worker?: unknown })._worker;
  if (!isObject(worker)) return 'is missing';
  if (library?.PDFWorker && !(worker instanceof library.PDFWorker)) return 'is not a PDFWorker';
  if (typeof (worker as { destroy?: unknown }).destroy !== 'function') return 'has no destroy()';
  return null;
}

/** At the first document of the library in use opened with a worker of its own. */
export function checkLoadingTask(loadingTask: object): void {
  if (workerChecked || !library) return;
  workerChecked = true;
  const problem = loadingTaskProblem(loadingTask);
  if (problem) markBroken('PDFDocumentLoadingTask._worker', problem);
}

/** `RenderTask._internalRenderTask` (pdf.js 6.0.227, a field set in its constructor): the InternalRenderTask behind a task the library handed out. */
function internalTask(task: object): { operatorList?: unknown; _useRequestAnimationFrame?: unknown } | undefined {
  if (broken.has('RenderTask._internalRenderTask')) return undefined;
  const internal = (task as { _internalRenderTask?: unknown })._internalRenderTask;
  return isObject(internal) ? internal : undefined;
}

/**
 * `InternalRenderTask.operatorList` (pdf.js 6.0.227: `{ fnArray, argsArray,
 * lastChunk, separateAnnots }`, the intent's list, grown chunk by chunk as the
 * worker sends it): the operations the library holds for the drawing so far. The worker reads them far faster than the page draws
 * them (here about ten times), so the list that fills memory is this one.
 */
export function receivedOperations(task: object): Partial<OperatorListView> | undefined {
  if (broken.has('InternalRenderTask.operatorList')) return undefined;
  const list = internalTask(task)?.operatorList;
  return isObject(list) ? (list as Partial<OperatorListView>) : undefined;
}

export function operationsReceived(task: object): number {
  const length = receivedOperations(task)?.fnArray?.length;
  return typeof length === 'number' ? length : 0;
}

/**
 * `InternalRenderTask._useRequestAnimationFrame` (pdf.js 6.0.227, a boolean
 * read by `_scheduleNext`): whether the library waits for an animation frame
 * before each slice. Turned off here, it queues the slice in a microtask
 * instead; true when it was on.
 */
export function leaveLibraryAnimationFrames(task: object): boolean {
  if (broken.has('InternalRenderTask._useRequestAnimationFrame')) return false;
  const internal = internalTask(task);
  if (internal?._useRequestAnimationFrame !== true) return false;
  internal._useRequestAnimationFrame = false;
  return true;
}

/** The library's state of one drawing intent of a page: its list of operations and the drawings reading it. */
interface IntentStateView {
  operatorList?: unknown;
  renderTasks?: { size: number };
}

/**
 * `PDFPageProxy._intentStates` (pdf.js 6.0.227, a Map of the rendering
 * intent's cache key to its state: `operatorList`, `renderTasks`, a Set of the
 * InternalRenderTasks reading that list, and more): the page's drawing intents.
 */
function intentStates(page: object): Map<unknown, IntentStateView> | undefined {
  if (broken.has('PDFPageProxy._intentStates')) return undefined;
  const states = (page as { _intentStates?: unknown })._intentStates;
  return states instanceof Map ? (states as Map<unknown, IntentStateView>) : undefined;
}

/** How many drawings read `list`, the list of one of the page's intents; undefined when the page has no such intent. */
export function readersOfList(page: object, list: unknown): number | undefined {
  for (const state of intentStates(page)?.values() ?? []) if (state.operatorList === list) return state.renderTasks?.size ?? 0;
  return undefined;
}

/**
 * Drops the page's intent whose list is `list` when no drawing reads it: the
 * page's next drawing then has the library read its operations anew.
 */
export function dropUnreadList(page: object, list: unknown): boolean {
  const states = intentStates(page);
  for (const [key, state] of states ?? []) {
    if (state.operatorList !== list) continue;
    if (state.renderTasks?.size) return false;
    states!.delete(key);
    return true;
  }
  return false;
}

/**
 * `PDFDocumentLoadingTask._worker` (pdf.js 6.0.227, set by `getDocument`):
 * the PDFWorker the library made for a document given none (null for a
 * document on a given worker). Stopping it
 * ends that worker's work at once, whatever step it is in.
 */
export function stopOwnWorker(loadingTask: object): void {
  if (broken.has('PDFDocumentLoadingTask._worker')) return;
  const worker = (loadingTask as { _worker?: unknown })._worker;
  if (isObject(worker) && typeof (worker as { destroy?: unknown }).destroy === 'function') (worker as { destroy(): void }).destroy();
}
