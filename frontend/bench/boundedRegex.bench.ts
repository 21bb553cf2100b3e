import { bench, describe } from 'vitest';
import { compileBounded, execBounded } from '../src/text/boundedRegex';
import { FieldPatternLearner, valueToRegex } from '../src/text/patternLearner';

// Eleven \d+ joined by [\s_-]*: the pattern learned from 1-2-3-4-5-6-7-8-9-0-1,
// on which the built-in engine backtracks for minutes from 44 glued digits.
const ELEVEN = compileBounded(valueToRegex('1-2-3-4-5-6-7-8-9-0-1')!, 'i')!;
const glued = (digits: number) => `Total ${'7'.repeat(digits)}kg net, ORDER unknown ${'x'.repeat(200)}`;
const PAGE = 'item 1234567890123 qty 12 34 56 78 90 unit 4-4-4-4-4 total 99999999999999999999x\n'.repeat(60);

describe('execBounded, eleven digit groups', () => {
  for (const digits of [36, 44, 200, 2000]) {
    bench(`${digits} digits glued to letters (no match)`, () => {
      execBounded(ELEVEN, glued(digits));
    });
  }
  bench(`a page of ${PAGE.length} characters with many runs of digits`, () => {
    execBounded(ELEVEN, PAGE);
  });
});

describe('FieldPatternLearner.tryExtractWithPattern', () => {
  const learner = new FieldPatternLearner();
  learner.learnPattern('ORDER', '1-2-3-4-5-6-7-8-9-0-1');
  const text = `Invoice total ${'4'.repeat(60)}EUR due`;
  bench('eleven digit groups on a page of 60 glued digits', () => {
    learner.tryExtractWithPattern('ORDER', text);
  });
});
