// Builds the page for the window's web view (Chromium 102 in Qt 6.4) with relative asset paths, so the
// page server can serve it under its per-run path prefix. TARV_PAGE_OUT names the stage folder.
import { defineConfig } from 'vite';

export default defineConfig({
  base: './',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    outDir: process.env.TARV_PAGE_OUT || 'dist',
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
  },
} as any);
