import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import ts from 'typescript';

// The generated command types are what stop a page from calling a command that does not exist or
// sending it the wrong arguments: compile a file of such calls and expect exactly its marked lines
// to fail.
const fixture = resolve(__dirname, 'fixtures/misspeltCommands.ts');

function errorLines(file: string): number[] {
  const program = ts.createProgram([file], {
    strict: true,
    noEmit: true,
    target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    skipLibCheck: true,
    types: [],
  });
  const lines = ts
    .getPreEmitDiagnostics(program)
    .filter((d) => d.file?.fileName === file && d.start !== undefined)
    .map((d) => d.file!.getLineAndCharacterOfPosition(d.start!).line + 1);
  return [...new Set(lines)].sort((a, b) => a - b);
}

describe('generated command types', () => {
  it('refuse a misspelt command, wrong arguments and a wrong use of the answer', () => {
    const marked = readFileSync(fixture, 'utf8')
      .split('\n')
      .flatMap((line, i) => (line.includes('// ERROR:') ? [i + 1] : []));
    expect(marked.length).toBe(7);
    expect(errorLines(fixture)).toEqual(marked);
  }, 60_000);
});
