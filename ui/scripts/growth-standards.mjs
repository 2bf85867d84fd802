// Writes the growth page's three standard tables (src/pages/growth/standards/*.json) from the WHO's
// expanded tables by day, as the WHO's `anthro` package publishes them in its repository
// (data-raw/growthstandards/{weianthro,lenanthro,hcanthro}.txt: sex 1 boys, 2 girls, age in days,
// l, m, s). Every number is copied as its text, unchanged.
//
//   node scripts/growth-standards.mjs <anthro git directory> <commit>
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [gitDir, commit] = process.argv.slice(2);
if (!gitDir || !commit) {
  console.error('usage: node scripts/growth-standards.mjs <anthro git directory> <commit>');
  process.exit(2);
}
const out = new URL('../src/pages/growth/standards/', import.meta.url).pathname;
const LAST_DAY = 1826;
const NUMBER = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?$/;

function table(file) {
  const text = execFileSync('git', ['-C', gitDir, 'show', `${commit}:data-raw/growthstandards/${file}`], {
    encoding: 'utf8',
    maxBuffer: 1 << 26,
  });
  const [header, ...rows] = text.replace(/\r/g, '').split('\n').filter((l) => l.trim() !== '');
  const cols = header.split('\t');
  const at = (name) => {
    const i = cols.indexOf(name);
    if (i < 0) throw new Error(`${file}: no column ${name}`);
    return i;
  };
  const [sex, age, l, m, s] = ['sex', 'age', 'l', 'm', 's'].map(at);
  const bySex = { 1: [], 2: [] };
  for (const row of rows) {
    const cells = row.split('\t');
    const list = bySex[cells[sex]];
    if (!list) throw new Error(`${file}: sex ${cells[sex]}`);
    const day = Number(cells[age]);
    if (day !== list.length) throw new Error(`${file}: day ${day} out of order`);
    const lms = [cells[l], cells[m], cells[s]];
    for (const v of lms) if (!NUMBER.test(v)) throw new Error(`${file}: day ${day}: ${v} is no number`);
    list.push(lms);
  }
  for (const list of Object.values(bySex)) {
    if (list.length !== LAST_DAY + 1) throw new Error(`${file}: ${list.length} days, expected ${LAST_DAY + 1}`);
  }
  // The numbers' own texts, three per day; one day per line keeps a change readable.
  const flat = (list) => `[\n${list.map((lms) => `  ${lms.join(', ')}`).join(',\n')}\n]`;
  return `{\n"boys": ${flat(bySex[1])},\n"girls": ${flat(bySex[2])},\n"boysMinAgeDays": 0,\n"girlsMinAgeDays": 0\n}\n`;
}

for (const [file, name] of [
  ['weianthro.txt', 'weight.json'],
  ['lenanthro.txt', 'height.json'],
  ['hcanthro.txt', 'headCircumference.json'],
]) {
  const text = table(file);
  JSON.parse(text);
  writeFileSync(join(out, name), text);
  console.log(`${name}: from ${file}`);
}
