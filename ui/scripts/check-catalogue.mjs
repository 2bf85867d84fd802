// Run by `npm run check`: the catalogue must be complete in both languages, each area file must hold
// only its own area's keys, and the catalogue must hold every key the code uses.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { findProblems } from './catalogue-check.mjs';
import { readCatalogueFiles } from './catalogue-files.mjs';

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

const en = readCatalogueFiles('en');
const es = readCatalogueFiles('es');
const { problems, used } = findProblems({ en: en.texts, es: es.texts, sources });
problems.unshift(...en.problems, ...es.problems);
if (problems.length > 0) {
  for (const p of problems) console.error(p);
  console.error(`catalogue: ${problems.length} problem(s)`);
  process.exit(1);
}
console.log(`catalogue: ${Object.keys(en.texts).length} keys in English and Spanish; ${used} key uses in the code all present`);
