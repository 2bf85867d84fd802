// The check run by `npm run check` that refuses a typed number falling back to a fixed number.
import { describe, expect, it } from 'vitest';
import { findNumberFallbacks } from '../scripts/number-fallback-check.mjs';

const found = (text: string) => findNumberFallbacks([{ file: 'src/x.tsx', text }]).map((p) => p.replace(/^src\/x\.tsx:\d+: /, ''));

describe('the typed-number fallback check', () => {
  it.each([
    ['a reader with ?? 0', 'const v = parseNumberText(form.cost, language) ?? 0;', ['parseNumberText(form.cost, language) ?? 0']],
    ['a reader with ?? 1', 'send(parseNumberText(qty, language) ?? 1);', ['parseNumberText(qty, language) ?? 1']],
    ['a field value with || 0', '<input onChange={(e) => set(Number(e.target.value) || 0)} />', ['Number(e.target.value) || 0']],
    ['NaN in place of the number', 'const read = (t: string) => parseNumberText(t, language) ?? Number.NaN;', ['parseNumberText(t, language) ?? Number.NaN']],
    ['a negative fallback', 'const n = parseFloat(text) || -1;', ['parseFloat(text) || -1']],
    ['a helper of the file that wraps a reader', 'const number = (s: string) => parseNumberText(s, language);\nsave(number(form.cost) ?? 0);', ['number(form.cost) ?? 0']],
    ['a function of the file that returns a reader', 'function rate(s: string) { return Number(s.trim()); }\nconst r = rate(text) || 0;', ['rate(text) || 0']],
    ['a name holding a reader\'s result', 'const price = parse(form.base_price);\nconst v = { base_price: price ?? 0 };', ['price ?? 0']],
    ['a parenthesised fallback over lines', 'const v =\n  (typedNumber(a, language)\n    ?? (0));', ['typedNumber(a, language) ?? (0)']],
  ])('refuses %s', (_what, text, expected) => {
    expect(found(text)).toEqual(expected);
  });

  it.each([
    ['a stored value', 'quantityText(item.reserved_quantity ?? 0, language)'],
    ['an event payload', 'listen((p) => { const current = Number(p?.current ?? 0); });'],
    ['a count of rows', 'const total = list.data?.total ?? 0;'],
    ['a text fallback after a reader', "const shown = parseNumberText(t, language) ?? '—';"],
    ['a variable of the same name in another function', 'function a() { const p = Number(x); return p; }\nfunction b(p?: { n: number }) { return p?.n ?? 0; }'],
    ['the empty case said apart', "const cost = form.cost.trim() === '' ? 0 : typedNumber(form.cost, language);"],
    ['a reader inside a function in the operand', 'const f = ((s: string) => parseNumberText(s, language)) ?? 0;'],
  ])('lets %s pass', (_what, text) => {
    expect(found(text)).toEqual([]);
  });
});
