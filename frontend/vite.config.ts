import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { OCR_ASSET_FILES, OCR_ASSET_FOLDER } from './src/ocr/ocrAssets.ts';

// The native build embeds the built front-end from dist/ at the repository root.
const outDir = fileURLToPath(new URL('../dist', import.meta.url));

const ocrFiles = Object.values(OCR_ASSET_FILES).map(({ name, source }) => ({
  url: OCR_ASSET_FOLDER + name,
  file: fileURLToPath(new URL(`./node_modules/${source}`, import.meta.url)),
}));

// The recognition engine's worker, core and model, as the packages ship
// them, under /assets/ocr/ of the build (and of the dev server).
function ocrAssets(): Plugin {
  return {
    name: 'velcor-ocr-assets',
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const found = ocrFiles.find((f) => f.url === request.url?.split('?')[0]);
        if (!found) return next();
        response.setHeader('Content-Type', found.url.endsWith('.js') ? 'text/javascript' : 'application/gzip');
        response.end(readFileSync(found.file));
      });
    },
    generateBundle() {
      for (const { url, file } of ocrFiles) {
        this.emitFile({ type: 'asset', fileName: url.slice(1), source: readFileSync(file) });
      }
    },
  };
}

export default defineConfig({
  plugins: [ocrAssets()],
  // The engine's client is CommonJS: the dev server serves it pre-bundled,
  // also when a test server turns dependency discovery off.
  optimizeDeps: { include: ['tesseract.js'] },
  root: fileURLToPath(new URL('.', import.meta.url)),
  // Preact's automatic JSX runtime (the same settings as tsconfig.json).
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir,
    emptyOutDir: true,
    rolldownOptions: {
      output: {
        // The framework's full interface bundle (src/framework/index.ts) is
        // named "index-<hash>.js" like the framework's own build names it;
        // every other chunk after its module.
        chunkFileNames: (chunk) =>
          chunk.facadeModuleId?.replace(/\\/g, '/').endsWith('/src/framework/index.ts')
            ? 'assets/index-[hash].js'
            : 'assets/[name]-[hash].js',
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
    // A bound on a hang, not on the machine's speed: beside the window tests
    // on a loaded machine a test of a second can take many times that.
    testTimeout: 60_000,
    benchmark: {
      include: ['bench/**/*.bench.ts'],
    },
  },
});
