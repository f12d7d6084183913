// The browser tests run against the built page, built afresh from the current sources into a
// folder of their own: dist/ is what the desktop build embeds, possibly at the same time.
import { build } from 'vite';
import { testDistDir, webRoot } from './paths';

export default async function setup() {
  await build({
    root: webRoot,
    logLevel: 'warn',
    build: { outDir: testDistDir, emptyOutDir: true },
  });
}
