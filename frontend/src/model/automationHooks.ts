/**
 * Entry points for the window tests and the benchmark, put on
 * `window.__velcorFlows`: loading files without the file dialog, and the
 * steps of `extractOne` timed one by one. Only a page controlled by WebDriver
 * loads this module (see main.tsx).
 */
import { invokeCommand } from '../bridge/bridge';
import { toByteArray } from '../bridge/fileBytes';
import { extractDocumentText } from '../ocr/ocrService';
import { openPdfDocument } from '../pdf';
import { readFieldCache, saveFieldCache } from '../text/fieldCache';
import { extractWithRules } from '../text/fieldRules';
import { AdvancedNoiseFilter } from '../text/noiseFilter';
import { baseName, loadFile } from './actions';

export type StepTimes = Record<'read' | 'open' | 'text' | 'filter' | 'rules' | 'cacheRead' | 'cacheWrite', number>;

async function timed<T>(work: () => T | Promise<T>): Promise<[T, number]> {
  const start = performance.now();
  const value = await work();
  return [value, performance.now() - start];
}

export const flowsHooks = {
  /** Loads the files as the file picker's paths would be (no dialog for a hundred files). */
  async load(paths: string[]): Promise<number> {
    for (const path of paths) {
      const bytes = await invokeCommand('read_file', { path });
      if (bytes !== null) await loadFile(baseName(path), path, toByteArray(bytes), false);
    }
    return paths.length;
  },

  async split(paths: string[]): Promise<StepTimes[]> {
    const log = console.log;
    console.log = () => {}; // the noise filter's statistics line would dominate the text step
    try {
      const result: StepTimes[] = [];
      for (const path of paths) {
        const [bytes, read] = await timed(() => invokeCommand('read_file', { path }));
        const [pdf, open] = await timed(() => openPdfDocument(toByteArray(bytes ?? [])));
        const [raw, text] = await timed(() => extractDocumentText(pdf));
        const [clean, filter] = await timed(() => AdvancedNoiseFilter.cleanText(raw));
        const [, rules] = await timed(() => extractWithRules(clean, ['ORDER', 'TO']));
        const [cache, cacheRead] = await timed(() => readFieldCache());
        const [, cacheWrite] = await timed(() => saveFieldCache(cache ?? { fields: {} }));
        await pdf.loadingTask.destroy();
        result.push({ read, open, text, filter, rules, cacheRead, cacheWrite });
      }
      return result;
    } finally {
      console.log = log;
    }
  },
};

export function installFlowsHooks(target: object): void {
  Object.defineProperty(target, '__velcorFlows', { value: Object.freeze(flowsHooks), configurable: true });
}
