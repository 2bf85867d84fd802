// Pages and holders reach the system through the area modules in src/api only, and those through the
// one typed client, whose answer types come from the generated command types.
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

describe('the bridge', () => {
  it('go through invokeCommand inside src/api only', () => {
    const outside = sources(src)
      .map((p) => ({ file: relative(src, p), text: readFileSync(p, 'utf8') }))
      .filter(({ file }) => !file.startsWith('api/') && file !== 'shell/commands.ts' && file !== 'shell/bridge.ts')
      .filter(({ text }) => /\binvokeCommand\s*[<(]/.test(text) || /import\s*\{[^}]*\binvoke\b[^}]*\}\s*from\s*'[^']*bridge'/.test(text))
      .map(({ file }) => file);
    expect(outside).toEqual([]);
  });

  it('reach the bridge through invokeCommand alone: no second client', () => {
    const direct = sources(src)
      .map((p) => ({ file: relative(src, p), text: readFileSync(p, 'utf8') }))
      .filter(({ file }) => file !== 'shell/commands.ts' && file !== 'shell/bridge.ts')
      .filter(({ text }) => /import\s*\{[^}]*\binvoke\b[^}]*\}\s*from\s*'[^']*bridge'/.test(text))
      .map(({ file }) => file);
    expect(direct).toEqual([]);
  });

  it('follow the events of the system through the typed subscribe alone', () => {
    const direct = sources(src)
      .map((p) => ({ file: relative(src, p), text: readFileSync(p, 'utf8') }))
      .filter(({ file }) => file !== 'shell/events.ts' && file !== 'shell/bridge.ts')
      .filter(({ text }) => /import\s*\{[^}]*\blisten\b[^}]*\}\s*from\s*'[^']*bridge'/.test(text))
      .map(({ file }) => file);
    expect(direct).toEqual([]);
  });

  it('take the types of their answers from the generated command types, never from a cast', () => {
    const casts = sources(join(src, 'api')).flatMap((p) =>
      readFileSync(p, 'utf8')
        .split('\n')
        .flatMap((line, i) =>
          /\bas Promise</.test(line) || /invokeCommand\(.*\)\)? as [A-Z]/.test(line) ? [`${relative(src, p)}:${i + 1}`] : [],
        ),
    );
    expect(casts).toEqual([]);
  });
});
