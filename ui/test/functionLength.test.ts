// The interface's functions stay short enough to read: none over the limit `npm run check` holds.
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { FUNCTION_LINE_LIMIT, NOT_YET_CUT, findLongFunctions, measureFunctions } from '../scripts/function-length-check.mjs';
import { readUiSources } from '../scripts/ui-sources.mjs';


const body = (n: number) => Array.from({ length: n - 2 }, (_, i) => `  const v${i} = ${i};`).join('\n');

describe('the function length check', () => {
  it.each([
    ['a function declaration', (n: number) => `export function Page() {\n${body(n)}\n}`, 'Page'],
    ['an arrow held by a name', (n: number) => `const usePage = () => {\n${body(n)}\n};`, 'usePage'],
    ['a component inside forwardRef', (n: number) => `const Field = forwardRef((props, ref) => {\n${body(n)}\n});`, 'Field (forwardRef)'],
    ['a method', (n: number) => `class Store {\n  load() {\n${body(n)}\n  }\n}`, 'load'],
  ])('measures %s from its first line to its last', (_what, write, name) => {
    const [longest] = measureFunctions([{ file: 'src/x.tsx', text: write(40) }]);
    expect(longest).toMatchObject({ name, lines: 40, line: write(40).startsWith('class') ? 2 : 1 });
  });

  it('counts a function written inside another within the outer one as well', () => {
    const text = `function Outer() {\n  const inner = () => {\n${body(10)}\n  };\n  return inner;\n}`;
    expect(measureFunctions([{ file: 'src/x.ts', text }]).map((f) => [f.name, f.lines])).toEqual([
      ['Outer', 13],
      ['inner', 10],
    ]);
  });

  it('refuses a function over the limit and lets one at it pass', () => {
    const at = `function AtLimit() {\n${body(FUNCTION_LINE_LIMIT)}\n}`;
    const over = `function OverLimit() {\n${body(FUNCTION_LINE_LIMIT + 1)}\n}`;
    expect(findLongFunctions([{ file: 'src/a.tsx', text: at }])).toEqual([]);
    expect(findLongFunctions([{ file: 'src/b.tsx', text: over }])).toEqual([`src/b.tsx:1: OverLimit (${FUNCTION_LINE_LIMIT + 1} lines)`]);
  });

  it('refuses an entry of the not-yet-cut list that is within the limit or gone', () => {
    const over = `function Long() {\n${body(FUNCTION_LINE_LIMIT + 1)}\n}`;
    const short = 'function Short() {\n  return 1;\n}';
    expect(findLongFunctions([{ file: 'src/a.tsx', text: over }], FUNCTION_LINE_LIMIT, ['src/a.tsx Long'])).toEqual([]);
    expect(findLongFunctions([{ file: 'src/a.tsx', text: short }], FUNCTION_LINE_LIMIT, ['src/a.tsx Short', 'src/gone.tsx Gone'])).toEqual([
      `src/a.tsx Short: within ${FUNCTION_LINE_LIMIT} lines now; take it off the not-yet-cut list`,
      `src/gone.tsx Gone: within ${FUNCTION_LINE_LIMIT} lines now; take it off the not-yet-cut list`,
    ]);
  });

  it(`finds no function of ui/src over ${FUNCTION_LINE_LIMIT} lines beyond those not yet cut`, () => {
    expect(findLongFunctions(readUiSources(join(__dirname, '..')), FUNCTION_LINE_LIMIT, NOT_YET_CUT)).toEqual([]);
  });
});
