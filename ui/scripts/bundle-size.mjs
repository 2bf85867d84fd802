// Prints the size of what the desktop shell embeds: every file under dist/.
import { readdirSync, statSync } from 'node:fs';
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
files.sort((a, b) => b[1] - a[1]);
const total = files.reduce((n, [, size]) => n + size, 0);
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
for (const [name, size] of files) console.log(`  ${name.padEnd(48)} ${kib(size)}`);
console.log(`bundle: ${files.length} files, ${kib(total)} (${total} bytes)`);
