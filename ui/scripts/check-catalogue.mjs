// Run by `npm run check`: the catalogue must be complete in both languages, each area file must hold
// only its own area's keys, and the catalogue must hold every key the code uses.
import { readUiSources } from './ui-sources.mjs';
import { findProblems } from './catalogue-check.mjs';
import { readCatalogueFiles } from './catalogue-files.mjs';

const sources = readUiSources();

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
