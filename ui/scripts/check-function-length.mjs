// Run by `npm run check`: no function of the interface over the line limit (see function-length-check.mjs).
// `node scripts/check-function-length.mjs --list [n]` prints the longest n functions (20 by default).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { FUNCTION_LINE_LIMIT, NOT_YET_CUT, findLongFunctions, measureFunctions } from './function-length-check.mjs';

const root = new URL('..', import.meta.url).pathname;
export const readSources = () => {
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
};

const sources = readSources();
const list = process.argv.indexOf('--list');
if (list >= 0) {
  const n = Number(process.argv[list + 1] ?? 20);
  for (const f of measureFunctions(sources).slice(0, n)) console.log(`${String(f.lines).padStart(5)}  ${f.file}:${f.line}  ${f.name}`);
  process.exit(0);
}
const problems = findLongFunctions(sources, FUNCTION_LINE_LIMIT, NOT_YET_CUT);
if (problems.length > 0) {
  for (const p of problems) console.error(p);
  console.error(`function length: ${problems.length} function(s) over ${FUNCTION_LINE_LIMIT} lines; cut them into hooks and views of one concern each`);
  process.exit(1);
}
console.log(`function length: none over ${FUNCTION_LINE_LIMIT} lines in ${sources.length} files beyond the ${NOT_YET_CUT.length} not yet cut`);
