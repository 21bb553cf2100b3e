/** The page's PDF worker: the library's worker code, after the set-up it needs here. */
import './workerSetUp';
import 'pdfjs-dist/build/pdf.worker.min.mjs';
