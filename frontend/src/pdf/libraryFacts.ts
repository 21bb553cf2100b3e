/**
 * What the drawing code reads of pdf.js, as the library in use has it: run
 * by the window and browser tests against the real library, so that an
 * upgrade that renames or reshapes a member fails them by the member's name.
 */
import { releaseCanvas } from './canvas';
import { lastDrawnRelease, type ReleaseFigures } from './drawnRelease';
import { brokenLibraryMembers, drawingMemberProblems, loadingTaskProblem, type LibraryMember } from './libraryInternals';
import { operationsMissing } from './operationWeights';
import { closePdfDocument, loadPdfLibrary, openPdfDocument } from './pdfjs';
import { renderPagePreview } from './preview';

export interface LibraryFacts {
  version: string;
  /** What is wrong with each member the drawing code reads, by its pdf.js name: empty when each is as read. */
  problems: Partial<Record<LibraryMember, string>>;
  /** The members the check at the page's first drawing found missing or changed. */
  broken: LibraryMember[];
  /** The operations the weigher reads that the library's `OPS` lacks. */
  operationsMissing: string[];
  /** Whether page 1 was drawn as a card's picture is, within the drawing limits. */
  pictureDrawn: boolean;
  /** What that drawing let go of. */
  release: ReleaseFigures | null;
}

/** The facts of the library on page 1 of `bytes`, drawn first as a card's picture (the page's first drawing, where the members are checked). */
export async function libraryFacts(bytes: Uint8Array): Promise<LibraryFacts> {
  const pdfjs = await loadPdfLibrary();
  const doc = await openPdfDocument(bytes);
  let pictureDrawn = false;
  let release: ReleaseFigures | null = null;
  try {
    const picture = await renderPagePreview(doc);
    pictureDrawn = picture !== null;
    release = lastDrawnRelease();
    releaseCanvas(picture);
  } finally {
    await closePdfDocument(doc);
  }

  // The members again, on a drawing the library hands out, and on the loading task of a document with a worker of its own.
  const problems: Partial<Record<LibraryMember, string>> = {};
  const own = await openPdfDocument(bytes, { ownWorker: true });
  try {
    const worker = loadingTaskProblem(own.loadingTask);
    if (worker) problems['PDFDocumentLoadingTask._worker'] = worker;
    const page = await own.getPage(1);
    const viewport = page.getViewport({ scale: 0.1 });
    const canvas = document.createElement('canvas');
    canvas.width = Math.ceil(viewport.width);
    canvas.height = Math.ceil(viewport.height);
    const task = page.render({ canvas: null, canvasContext: canvas.getContext('2d')!, viewport });
    Object.assign(problems, drawingMemberProblems(page, task));
    task.cancel();
    await task.promise.catch(() => {});
    releaseCanvas(canvas);
  } finally {
    await closePdfDocument(own);
  }
  return {
    version: pdfjs.version,
    problems,
    broken: brokenLibraryMembers(),
    operationsMissing: operationsMissing(pdfjs.OPS),
    pictureDrawn,
    release,
  };
}
