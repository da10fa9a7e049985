import { defineConfig, type Plugin } from 'vite';

/**
 * viewer.html travels alone inside every zip download and is opened straight from disk, so it
 * must be one self-contained file: its script and styles are inlined and the chunk files dropped.
 */
function inlineIntoHtml(): Plugin {
  return {
    name: 'inline-into-html',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const html = Object.values(bundle).find((f) => f.type === 'asset' && f.fileName.endsWith('.html'));
      if (!html || html.type !== 'asset') return;
      let text = String(html.source);
      for (const [name, file] of Object.entries(bundle)) {
        if (file.type === 'chunk') {
          const tag = new RegExp(`<script[^>]*src="[^"]*${escape(file.fileName)}"[^>]*></script>`);
          const code = file.code.replace(/<\/script/gi, '<\\/script');
          text = text.replace(tag, () => `<script type="module">${code}</script>`);
          delete bundle[name];
        } else if (file.fileName.endsWith('.css')) {
          const tag = new RegExp(`<link[^>]*href="[^"]*${escape(file.fileName)}"[^>]*>`);
          const css = String(file.source).replace(/<\/style/gi, '<\\/style');
          text = text.replace(tag, () => `<style>${css}</style>`);
          delete bundle[name];
        }
      }
      if (/<script[^>]*src=|<link[^>]*stylesheet/.test(text)) {
        this.error('viewer.html still refers to an external script or style');
      }
      html.source = text;
    },
  };
}

function escape(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  base: './',
  publicDir: false,
  plugins: [inlineIntoHtml()],
  build: {
    outDir: '../webui/static',
    emptyOutDir: false,
    target: 'es2022',
    assetsInlineLimit: 100_000_000,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      input: 'viewer.html',
      output: { codeSplitting: false },
    },
  },
});
