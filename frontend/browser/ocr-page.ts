/**
 * The page of the recognition tests: the PDF library and the text service,
 * reachable from the test as `window.velcorOcrTest`; and what the drawing
 * code reads of the library, as `window.velcorLibraryTest` (browser/library.test.ts).
 */
import { openPdfDocument } from '../src/pdf';
import { libraryFacts } from '../src/pdf/libraryFacts';
import * as ocrService from '../src/ocr/ocrService';

(globalThis as { velcorOcrTest?: unknown }).velcorOcrTest = { openPdfDocument, ocrService };
(globalThis as { velcorLibraryTest?: unknown }).velcorLibraryTest = { libraryFacts };
