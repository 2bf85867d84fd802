// Run by `npm run check`: no number a member types may fall back to a fixed number when it cannot be
// read (see number-fallback-check.mjs).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { findNumberFallbacks } from './number-fallback-check.mjs';

const root = new URL('..', import.meta.url).pathname;
const sources = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)) sources.push({ file: relative(root, p), text: readFileSync(p, 'utf8') });
  }
};
walk(join(root, 'src'));

const problems = findNumberFallbacks(sources);
if (problems.length > 0) {
  for (const p of problems) console.error(p);
  console.error(`typed numbers: ${problems.length} fallback(s) to a fixed number; refuse the text on its field instead (NumberInput, typedNumber)`);
  process.exit(1);
}
console.log(`typed numbers: no fallback to a fixed number in ${sources.length} files`);
