// Prints the size of what the desktop shell embeds: every file under dist/. The living style sheet
// is for the development server only: the build fails if any of it reached the bundle.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const root = new URL('../dist', import.meta.url).pathname;
const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    const s = statSync(p);
    if (s.isDirectory()) walk(p);
    else files.push([relative(root, p), s.size]);
  }
};
walk(root);
const leaked = files.filter(([name]) => /styleguide/i.test(name) || readFileSync(join(root, name), 'latin1').includes('data-styleguide'));
if (leaked.length > 0) {
  console.error(`bundle: the living style sheet reached the bundle: ${leaked.map(([n]) => n).join(', ')}`);
  process.exit(1);
}
files.sort((a, b) => b[1] - a[1]);
const total = files.reduce((n, [, size]) => n + size, 0);
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
for (const [name, size] of files) console.log(`  ${name.padEnd(48)} ${kib(size)}`);
console.log(`bundle: ${files.length} files, ${kib(total)} (${total} bytes)`);
