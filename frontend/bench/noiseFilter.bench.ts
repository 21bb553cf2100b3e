import { bench, describe } from 'vitest';
import { AdvancedNoiseFilter } from '../src/text/noiseFilter';
import { pageText } from './data';

const PAGE = pageText(5000);
// cleanText writes one log line per call; the bench measures the filter, not the console.
console.log = () => {};

describe('AdvancedNoiseFilter.cleanText', () => {
  bench(`cleanText of a ${PAGE.length}-character page text`, () => {
    AdvancedNoiseFilter.cleanText(PAGE);
  });
});
