import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// View tests in Chromium: one build, server and browser for the run
// (browser/global-setup.ts); each file connects to that browser.
export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  test: {
    environment: 'node',
    include: ['browser/**/*.test.ts'],
    globalSetup: ['browser/global-setup.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    maxWorkers: 2,
    expect: { poll: { timeout: 20_000, interval: 50 } },
  },
});
