// Checks the text catalogue: English and Spanish hold the same keys, no text is empty, both
// languages use the same placeholders, and every key written in the code exists.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const root = new URL('..', import.meta.url).pathname;
const load = (lang) => JSON.parse(readFileSync(join(root, 'src/i18n/catalogue', `${lang}.json`), 'utf8'));
const en = load('en');
const es = load('es');
const problems = [];

for (const [a, b, name] of [[en, es, 'Spanish'], [es, en, 'English']]) {
  for (const key of Object.keys(a)) if (!(key in b)) problems.push(`${key}: missing in ${name}`);
}
const placeholders = (text) => [...new Set(text.match(/\{\{?\w+\}?\}/g) ?? [])].sort().join(' ');
for (const [key, text] of Object.entries(en)) {
  if (typeof text !== 'string' || text.trim() === '') problems.push(`${key}: empty English text`);
  const other = es[key];
  if (typeof other !== 'string') continue;
  if (other.trim() === '') problems.push(`${key}: empty Spanish text`);
  else if (placeholders(text) !== placeholders(other)) {
    problems.push(`${key}: placeholders differ (en: ${placeholders(text) || 'none'}; es: ${placeholders(other) || 'none'})`);
  }
}

// Keys in the code: quoted "area.name" literals whose area is one of the catalogue's areas.
const areas = new Set(Object.keys(en).map((k) => k.slice(0, k.indexOf('.'))));
const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)) files.push(p);
  }
};
walk(join(root, 'src'));
let used = 0;
for (const file of files) {
  const text = readFileSync(file, 'utf8');
  for (const m of text.matchAll(/(['"`])([A-Za-z][A-Za-z0-9]*)\.([A-Za-z0-9_.:-]+)\1/g)) {
    const area = m[2];
    if (!areas.has(area)) continue;
    const key = `${area}.${m[3]}`;
    used += 1;
    if (!(key in en)) problems.push(`${key}: used in ${relative(root, file)} but not in the catalogue`);
  }
  // Keys built from a fixed prefix and a table of names, e.g. `audit.entity.${singular}`.
  for (const m of text.matchAll(/`([A-Za-z][A-Za-z0-9]*\.[A-Za-z0-9_.]*\.)\$\{/g)) {
    const prefix = m[1];
    if (!Object.keys(en).some((k) => k.startsWith(prefix))) problems.push(`${prefix}*: no catalogue key has this prefix (${relative(root, file)})`);
  }
}

if (problems.length > 0) {
  for (const p of problems) console.error(p);
  console.error(`catalogue: ${problems.length} problem(s)`);
  process.exit(1);
}
console.log(`catalogue: ${Object.keys(en).length} keys in English and Spanish; ${used} key uses in the code all present`);
