/**
 * Run in the PDF worker before the library's worker code: the stream async
 * iteration it inflates with (WebKitGTK lacks it in workers as in pages,
 * and the library then falls back to inflating in script, with no bound),
 * and the limit on what one stream may inflate to.
 */
import { limitInflation } from './inflateLimit';
import { installStreamAsyncIterator } from './streamIterator';

installStreamAsyncIterator();
limitInflation(globalThis);
