// Run by `npm run check`: no number a member types may fall back to a fixed number when it cannot be
// read (see number-fallback-check.mjs).
import { readUiSources } from './ui-sources.mjs';
import { findNumberFallbacks } from './number-fallback-check.mjs';

const sources = readUiSources();

const problems = findNumberFallbacks(sources);
if (problems.length > 0) {
  for (const p of problems) console.error(p);
  console.error(`typed numbers: ${problems.length} fallback(s) to a fixed number; refuse the text on its field instead (NumberInput, typedNumber)`);
  process.exit(1);
}
console.log(`typed numbers: no fallback to a fixed number in ${sources.length} files`);
