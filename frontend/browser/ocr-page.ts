/**
 * The page of the recognition tests: the PDF library and the text service,
 * reachable from the test as `window.velcorOcrTest`.
 */
import { openPdfDocument } from '../src/pdf';
import * as ocrService from '../src/ocr/ocrService';

(globalThis as { velcorOcrTest?: unknown }).velcorOcrTest = { openPdfDocument, ocrService };
