// The browser tests run against the built page, built afresh from the current sources.
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

export default async function setup() {
  await build({ root: fileURLToPath(new URL('../..', import.meta.url)), logLevel: 'warn' });
}
