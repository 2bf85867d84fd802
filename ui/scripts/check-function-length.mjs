// Run by `npm run check`: no function of the interface over the line limit (see function-length-check.mjs).
// `node scripts/check-function-length.mjs --list [n]` prints the longest n functions (20 by default).
import { readUiSources } from './ui-sources.mjs';
import { FUNCTION_LINE_LIMIT, NOT_YET_CUT, findLongFunctions, measureFunctions } from './function-length-check.mjs';

const sources = readUiSources();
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
