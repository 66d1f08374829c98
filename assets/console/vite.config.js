// The admin web console: one HTML shell, one script module, one style sheet, the five subsets of
// its variable font, the favicon and the icon sprite. Everything is bundled; the page requests
// nothing but its own origin.
import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';
import { sprite } from './icons.mjs';

const root = fileURLToPath(new URL('.', import.meta.url));

// Writes icons.svg beside index.html (and serves it under the dev server).
function iconSprite() {
  return {
    name: 'vantu-icon-sprite',
    configureServer(server) {
      server.middlewares.use('/icons.svg', (_req, res) => {
        res.setHeader('Content-Type', 'image/svg+xml');
        res.end(sprite());
      });
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'icons.svg', source: sprite() });
    },
  };
}

export default defineConfig({
  root,
  base: '/',
  // Caches (Vite's, Vitest's results) live with the installed packages, outside the sources.
  cacheDir: '../node_modules/.vite',
  logLevel: 'warn',
  plugins: [iconSprite()],
  // favicon.svg, copied to the top as it is.
  publicDir: 'public',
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
