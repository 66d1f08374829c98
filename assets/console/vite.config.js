// The admin web console: one HTML shell, one script module, one style sheet, fonts. Everything is
// bundled; the page requests nothing but its own origin.
import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  root,
  base: '/',
  // Caches (Vite's, Vitest's results) live with the installed packages, outside the sources.
  cacheDir: '../node_modules/.vite',
  logLevel: 'warn',
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Fonts stay files of their own rather than data URLs, so the style sheet stays small.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        // One script module: no chunk is loaded later.
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    root,
    include: ['src/**/*.test.js'],
    environment: 'node',
  },
});
