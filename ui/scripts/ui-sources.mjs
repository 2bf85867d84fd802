// The interface's sources the checks read: every .ts and .tsx file under src/ but the tests, each with
// its path from ui/.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const uiRoot = new URL('..', import.meta.url).pathname;

/** @returns {Array<{ file: string, text: string }>} */
export function readUiSources(root = uiRoot) {
  const sources = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)) sources.push({ file: relative(root, p), text: readFileSync(p, 'utf8') });
    }
  };
  walk(join(root, 'src'));
  return sources;
}
