import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const webRoot = fileURLToPath(new URL('../..', import.meta.url));
/** Where the browser tests build the page and serve it from. */
export const testDistDir = join(webRoot, 'test-dist');
