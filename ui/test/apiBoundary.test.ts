// Pages and holders reach the system through the area modules in src/api only, so that the typed
// command signature, when it comes, changes nothing outside them.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.(ts|tsx)$/.test(name) ? [p] : [];
  });
}

describe('command calls', () => {
  it('go through invokeCommand inside src/api only', () => {
    const outside = sources(src)
      .map((p) => ({ file: relative(src, p), text: readFileSync(p, 'utf8') }))
      .filter(({ file }) => !file.startsWith('api/') && file !== 'shell/commands.ts' && file !== 'shell/bridge.ts')
      .filter(({ text }) => /\binvokeCommand\s*[<(]/.test(text) || /import\s*\{[^}]*\binvoke\b[^}]*\}\s*from\s*'[^']*bridge'/.test(text))
      .map(({ file }) => file);
    expect(outside).toEqual([]);
  });
});
