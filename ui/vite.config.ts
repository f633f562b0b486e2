/// <reference types="node" />
// Builds the page for the window's web view (Chromium 102 in Qt 6.4) with relative asset paths, so the
// page server can serve it under its per-run path prefix. TARV_PAGE_OUT names the stage folder.
// Every text file of the build also gets a Brotli (.br) and a gzip (.gz) copy made here, once: the page
// server sends those as they are instead of compressing on each start.
import { defineConfig } from 'vite';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const COMPRESSIBLE = /\.(html|js|mjs|css|svg|json|txt)$/i;

function precompressed(dir: string): void {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      precompressed(path);
      continue;
    }
    if (!COMPRESSIBLE.test(name)) continue;
    const body = readFileSync(path);
    const br = brotliCompressSync(body, {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: body.length },
    });
    const gz = gzipSync(body, { level: 9 });
    // A copy that saves nothing is not written: the server then sends the file itself.
    if (br.length < body.length) writeFileSync(path + '.br', br);
    if (gz.length < body.length) writeFileSync(path + '.gz', gz);
  }
}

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
  plugins: [
    {
      name: 'tarv-precompress',
      apply: 'build',
      writeBundle(options: { dir?: string }) {
        if (options.dir) precompressed(options.dir);
      },
    },
  ],
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
    // A limit for a hung test, not a speed check: on a loaded two-core machine a view test's first import of
    // its modules alone has taken over the default 5 s.
    testTimeout: 30000,
  },
} as any);
