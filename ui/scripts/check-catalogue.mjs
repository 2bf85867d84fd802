// Run by `npm run check`: the catalogue must be complete in both languages and hold every key
// the code uses.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { findProblems } from './catalogue-check.mjs';

const root = new URL('..', import.meta.url).pathname;
const load = (lang) => JSON.parse(readFileSync(join(root, 'src/i18n/catalogue', `${lang}.json`), 'utf8'));
const sources = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)) sources.push({ file: relative(root, p), text: readFileSync(p, 'utf8') });
  }
};
walk(join(root, 'src'));

const en = load('en');
const { problems, used } = findProblems({ en, es: load('es'), sources });
if (problems.length > 0) {
  for (const p of problems) console.error(p);
  console.error(`catalogue: ${problems.length} problem(s)`);
  process.exit(1);
}
console.log(`catalogue: ${Object.keys(en).length} keys in English and Spanish; ${used} key uses in the code all present`);
