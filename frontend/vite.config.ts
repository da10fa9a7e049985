import { defineConfig } from 'vite';

// The app: index.html and its assets, built into the directory the server serves.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: '../webui/static',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
  },
  server: {
    // `npm run dev` against a running server: API calls and the data files go to it.
    proxy: {
      '/api': { target: process.env.WEBUI_URL ?? 'http://127.0.0.1:3334', changeOrigin: false },
      '/data/': { target: process.env.WEBUI_URL ?? 'http://127.0.0.1:3334', changeOrigin: false },
      '/login': { target: process.env.WEBUI_URL ?? 'http://127.0.0.1:3334', changeOrigin: false },
      '/setup': { target: process.env.WEBUI_URL ?? 'http://127.0.0.1:3334', changeOrigin: false },
    },
  },
});
