import { defineConfig } from 'vite';

// The shell embeds the built files under fixed names, so nothing here may
// carry a content hash or be inlined.
const ENTRY = 'assets/index-C2NQ4bXk.js';
const STYLE = 'assets/index-B3I5pcAb.css';

export default defineConfig({
  publicDir: false,
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rolldownOptions: {
      output: {
        entryFileNames: ENTRY,
        chunkFileNames: 'assets/[name].js',
        assetFileNames: (asset) => {
          const name = asset.names?.[0] ?? asset.name ?? '';
          if (name.endsWith('.css')) return STYLE;
          return 'assets/[name][extname]';
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['test/unit/**/*.test.js'],
  },
});
