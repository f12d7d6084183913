import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// Date texts depend on the locale and time zone, which worker processes read when they start:
// pin both for the test runs so that the expected texts are known.
if (process.env.VITEST) {
  process.env.LC_ALL = 'en_US.UTF-8';
  process.env.TZ = 'Europe/Berlin';
}

const manropeFace = /^Manrope_(\d{3})\w*\.ttf$/;

// The desktop shell embeds dist/ under fixed names, so no content hashes in file names.
function assetFileName(name: string): string {
  const face = manropeFace.exec(name);
  if (face) return `assets/Manrope-${face[1]}.ttf`;
  if (name.endsWith('.css')) return 'assets/index.css';
  return 'assets/[name][extname]';
}

export default defineConfig({
  plugins: [react()],
  resolve: {
    alias: {
      '@manrope': fileURLToPath(
        new URL('./node_modules/@expo-google-fonts/manrope', import.meta.url),
      ),
    },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: (asset) => assetFileName(asset.names[0] ?? ''),
      },
    },
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          environment: 'happy-dom',
          // Threads start in a fraction of a process's time: on a loaded machine a forked worker
          // could miss the runner's fixed minute to report that it has started.
          pool: 'threads',
          include: ['src/**/*.test.ts'],
        },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          environment: 'node',
          include: ['tests/browser/**/*.test.ts'],
          globalSetup: ['tests/browser/build.ts'],
          testTimeout: 60_000,
          hookTimeout: 60_000,
          // A busy machine can take seconds to render; a poll fails only when the page is stuck.
          expect: { poll: { timeout: 30_000 } },
        },
      },
    ],
  },
});
