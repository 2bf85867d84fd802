// Every system text the page translates must still be one the system produces, so that rewording a
// message in the C++ sources cannot silently cost it its Spanish. Texts of parts of the system not
// built yet are listed apart; one of them turning up in the sources must leave that list.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { BOUNDED_FIELDS, EXACT_ES, FIELD_BOUNDS, LEADING_ES, PATTERN_ES, PLAIN_WORDS } from '../src/i18n/systemMessages';
import { NOT_YET_PRODUCED } from './systemTextsPending';

const srcRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src');

/** The string literals of one C++ file, adjacent literals ("a" "b", "a" + "b") joined. */
export function literalsOf(code: string): string[] {
  const out: string[] = [];
  let i = 0;
  let joinNext = false;
  while (i < code.length) {
    const c = code[i]!;
    if (c === '/' && code[i + 1] === '/') {
      i = code.indexOf('\n', i);
      if (i < 0) break;
      continue;
    }
    if (c === '/' && code[i + 1] === '*') {
      i = code.indexOf('*/', i + 2);
      if (i < 0) break;
      i += 2;
      continue;
    }
    if (c === "'") {
      // a character literal
      i += code[i + 1] === '\\' ? 4 : 3;
      continue;
    }
    if (c === 'R' && code[i + 1] === '"') {
      const open = code.indexOf('(', i);
      const delim = code.slice(i + 2, open);
      const close = code.indexOf(`)${delim}"`, open);
      out.push(code.slice(open + 1, close));
      i = close + delim.length + 2;
      joinNext = false;
      continue;
    }
    if (c === '"') {
      let text = '';
      i += 1;
      while (i < code.length && code[i] !== '"') {
        if (code[i] === '\\') {
          const e = code[i + 1]!;
          text += e === 'n' ? '\n' : e === 't' ? '\t' : e;
          i += 2;
        } else text += code[i++];
      }
      i += 1;
      if (joinNext && out.length > 0) out[out.length - 1] += text;
      else out.push(text);
      // The next literal continues this one when only blanks or a plus sign stand between them.
      const rest = /^\s*\+?\s*"/.exec(code.slice(i, i + 200));
      joinNext = rest !== null;
      continue;
    }
    i += 1;
  }
  return out;
}

function sourceFiles(dir: string): string[] {
  const files: string[] = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) files.push(...sourceFiles(p));
    else if (/\.(cpp|hpp)$/.test(name)) files.push(p);
  }
  return files;
}

// Per file, its literals with "\u0000" where code stood between them or a {fmt} field inside one.
const HOLE = '\u0000';
const files = sourceFiles(srcRoot).map((f) => literalsOf(readFileSync(f, 'utf8')).map((l) => l.replace(/\{[^{}]*\}/g, HOLE)));
const whole = new Set(files.flat());
const streams = files.map((lits) => HOLE + lits.join(HOLE) + HOLE);

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** Whether a pattern row ("… <1> …") is built in one file from its fixed pieces, in order. */
function patternProduced(source: string): boolean {
  const pieces = source.split(/<\d+>/);
  // Between two pieces stand one or more holes, with at most a few short literals among them (the
  // quotes and separators some messages build around a value).
  const between = `${HOLE}(?:[^${HOLE}]{0,12}${HOLE}){0,3}`;
  const body = pieces.map(escape).join(between);
  const re = new RegExp((pieces[0] === '' ? '' : HOLE) + body + (pieces[pieces.length - 1] === '' ? '' : HOLE));
  return streams.some((s) => re.test(s));
}

const leadingProduced = (lead: string) => [...whole].some((l) => l.startsWith(lead) && l.length >= lead.length);

function produced(kind: 'exact' | 'pattern' | 'leading', text: string): boolean {
  if (kind === 'exact') return whole.has(text);
  if (kind === 'pattern') return patternProduced(text);
  return leadingProduced(text);
}

const ROWS: Array<['exact' | 'pattern' | 'leading', string]> = [
  ...EXACT_ES.map(([en]) => ['exact', en] as ['exact', string]),
  ...PATTERN_ES.map(([en]) => ['pattern', en] as ['pattern', string]),
  ...PLAIN_WORDS.map(([en]) => ['pattern', en] as ['pattern', string]),
  ...FIELD_BOUNDS.map(([en]) => ['pattern', en] as ['pattern', string]),
  // The field names the shared bound checks are given.
  ...BOUNDED_FIELDS.map(([en]) => ['exact', en] as ['exact', string]),
  ...LEADING_ES.map(([en]) => ['leading', en] as ['leading', string]),
];

describe('system texts the page translates', () => {
  it('reads literals the way the compiler joins them', () => {
    expect(literalsOf('fail("Database at " + path.string() + " is encrypted"); // "not this"')).toEqual(['Database at ', ' is encrypted']);
    expect(literalsOf('x = "Cannot " "restore: " + "it";\nchar q = \'"\';')).toEqual(['Cannot restore: it']);
    expect(literalsOf('auto s = R"(raw "text")"; fmt::format("v{} of {}", a, b);')).toEqual(['raw "text"', 'v{} of {}']);
  });

  it('finds a pattern built by concatenation or by {fmt}, and not a reworded one', () => {
    const save = streams.splice(0, streams.length, `${HOLE}File is too large: ${HOLE} bytes (limit ${HOLE} bytes)${HOLE}`, `${HOLE}Moved ${HOLE} of ${HOLE}.${HOLE}`);
    try {
      expect(patternProduced('File is too large: <1> bytes (limit <2> bytes)')).toBe(true);
      expect(patternProduced('Moved <1> of <2>.')).toBe(true);
      expect(patternProduced('File is too big: <1> bytes (limit <2> bytes)')).toBe(false);
    } finally {
      streams.splice(0, streams.length, ...save);
    }
  });

  it('are all still produced by the system, except those of parts not built yet', () => {
    const missing = ROWS.filter(([kind, text]) => !NOT_YET_PRODUCED.has(text) && !produced(kind, text)).map(([kind, text]) => `${kind}: ${text}`);
    expect(missing).toEqual([]);
  });

  it('leaves the list of texts not produced yet once the system produces one', () => {
    const nowProduced = ROWS.filter(([kind, text]) => NOT_YET_PRODUCED.has(text) && produced(kind, text)).map(([, text]) => text);
    expect(nowProduced).toEqual([]);
    const known = new Set(ROWS.map(([, text]) => text));
    expect([...NOT_YET_PRODUCED].filter((text) => !known.has(text))).toEqual([]);
  });
});
