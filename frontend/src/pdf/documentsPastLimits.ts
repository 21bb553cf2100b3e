/**
 * Documents whose page 1 passed the drawing limits at its last drawing:
 * their recognition, which would draw the page again at a larger scale, is
 * left out until a drawing of the page succeeds.
 */
const pastLimits = new WeakSet<object>();

export function noteDrawingPastLimits(doc: object): void {
  pastLimits.add(doc);
}

export function noteDrawingWithinLimits(doc: object): void {
  pastLimits.delete(doc);
}

export function drawingPassedLimits(doc: object): boolean {
  return pastLimits.has(doc);
}
