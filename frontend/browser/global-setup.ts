/**
 * Once for the whole run of the view tests: the test pages (browser/page.html
 * and browser/ocr.html, the real views, stylesheet and text service) built by
 * Vite and served on a free loopback port, and one Chromium that every test
 * file connects to. A build and a browser per file cost more than the tests.
 */
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build, preview } from 'vite';
import type { TestProject } from 'vitest/node';

declare module 'vitest' {
  export interface ProvidedContext {
    /** The preview server of the built test pages. */
    viewsBaseUrl: string;
    /** The shared browser's endpoint for `chromium.connect`. */
    viewsBrowserEndpoint: string;
  }
}

const FRONTEND_DIR = fileURLToPath(new URL('..', import.meta.url));

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  const configFile = join(FRONTEND_DIR, 'vite.config.ts');
  const outDir = mkdtempSync(join(tmpdir(), 'velcor-views-'));
  await build({
    configFile,
    root: FRONTEND_DIR,
    logLevel: 'error',
    build: {
      outDir,
      emptyOutDir: true,
      reportCompressedSize: false,
      rolldownOptions: { input: ['browser/page.html', 'browser/ocr.html'].map((page) => join(FRONTEND_DIR, page)) },
    },
  });
  const server = await preview({
    configFile,
    root: FRONTEND_DIR,
    logLevel: 'error',
    build: { outDir },
    preview: { host: '127.0.0.1', port: 0, strictPort: false, open: false },
  });
  const address = server.httpServer.address();
  if (!address || typeof address === 'string') throw new Error('the preview server has no port');
  const browser = await chromium.launchServer({ executablePath: '/usr/bin/chromium', args: CHROMIUM_FLAGS, host: '127.0.0.1' });
  project.provide('viewsBaseUrl', `http://127.0.0.1:${address.port}`);
  project.provide('viewsBrowserEndpoint', browser.wsEndpoint());
  return async () => {
    await browser.close();
    await server.close();
    rmSync(outDir, { recursive: true, force: true });
  };
}
