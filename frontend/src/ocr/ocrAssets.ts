/**
 * The recognition engine's three files, served from the embedded assets.
 * The build copies each `source` (a path inside node_modules) to
 * `OCR_ASSET_FOLDER` + `name`; the service loads them from there only.
 */

export const OCR_ASSET_FOLDER = '/assets/ocr/';

export const OCR_ASSET_FILES = Object.freeze({
  /** The engine's worker script. */
  worker: { name: 'worker.min.js', source: 'tesseract.js/dist/worker.min.js' },
  /**
   * The engine core with the wasm inlined, LSTM only, with SIMD: the one
   * variant the web view (and Chromium) can run; naming the file itself keeps
   * the engine from probing for other variants.
   */
  core: { name: 'tesseract-core-simd-lstm.wasm.js', source: 'tesseract.js-core/tesseract-core-simd-lstm.wasm.js' },
  /** The English LSTM model (integer "best" weights), gzipped. */
  model: { name: 'eng.traineddata.gz', source: '@tesseract.js-data/eng/4.0.0_best_int/eng.traineddata.gz' },
});
