import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// The native build embeds the built front-end from dist/ at the repository root.
const outDir = fileURLToPath(new URL('../dist', import.meta.url));

export default defineConfig({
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
    benchmark: {
      include: ['bench/**/*.bench.ts'],
    },
  },
});
