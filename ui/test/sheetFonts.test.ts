// @vitest-environment node
// The typeface the printed sheets ship: what it covers, that it is a cut and not the whole font,
// and that its style sheet is the one its sets describe.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { convert } from 'fontverter';
import { describe, expect, it } from 'vitest';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { SHEET_FACES, SHEET_FONT_DIR, SHEET_SETS, fontFile, sheetFontsCss, type SheetSet } from '../scripts/sheet-fonts.mjs';

// The code points a TrueType font maps to a glyph (its Windows Unicode cmap, format 4 or 12).
function mappedCodePoints(font: Buffer): Set<number> {
  const tables = font.readUInt16BE(4);
  let cmap = -1;
  for (let i = 0; i < tables; i++) if (font.toString('latin1', 12 + 16 * i, 16 + 16 * i) === 'cmap') cmap = font.readUInt32BE(12 + 16 * i + 8);
  expect(cmap).toBeGreaterThan(0);
  const subtables = font.readUInt16BE(cmap + 2);
  const offsets = new Map<string, number>();
  for (let i = 0; i < subtables; i++) {
    const at = cmap + 4 + 8 * i;
    offsets.set(`${font.readUInt16BE(at)}/${font.readUInt16BE(at + 2)}`, cmap + font.readUInt32BE(at + 4));
  }
  const out = new Set<number>();
  const full = offsets.get('3/10');
  if (full !== undefined && font.readUInt16BE(full) === 12) {
    const groups = font.readUInt32BE(full + 12);
    for (let g = 0; g < groups; g++) {
      const at = full + 16 + 12 * g;
      const [start, end, glyph] = [font.readUInt32BE(at), font.readUInt32BE(at + 4), font.readUInt32BE(at + 8)];
      for (let c = start; c <= end; c++) if (glyph + (c - start) !== 0) out.add(c);
    }
    return out;
  }
  const basic = offsets.get('3/1');
  expect(basic).toBeDefined();
  const t = basic!;
  expect(font.readUInt16BE(t)).toBe(4);
  const segments = font.readUInt16BE(t + 6) / 2;
  const ends = t + 14;
  const starts = ends + 2 * segments + 2;
  const deltas = starts + 2 * segments;
  const rangeOffsets = deltas + 2 * segments;
  for (let s = 0; s < segments; s++) {
    const [end, start, delta, rangeOffset] = [
      font.readUInt16BE(ends + 2 * s),
      font.readUInt16BE(starts + 2 * s),
      font.readInt16BE(deltas + 2 * s),
      font.readUInt16BE(rangeOffsets + 2 * s),
    ];
    for (let c = start; c <= end && c !== 0xffff; c++) {
      let glyph: number;
      if (rangeOffset === 0) glyph = (c + delta) & 0xffff;
      else {
        const raw = font.readUInt16BE(rangeOffsets + 2 * s + rangeOffset + 2 * (c - start));
        glyph = raw === 0 ? 0 : (raw + delta) & 0xffff;
      }
      if (glyph !== 0) out.add(c);
    }
  }
  return out;
}

const inSet = (set: SheetSet, c: number) => set.ranges.some(([a, b]) => c >= a && c <= b);
const [common, wide] = SHEET_SETS as [SheetSet, SheetSet];
const fonts = new Map<string, Promise<Set<number>>>();
const mapped = (file: string) => {
  if (!fonts.has(file)) fonts.set(file, convert(readFileSync(path.join(SHEET_FONT_DIR, file)), 'truetype').then(mappedCodePoints));
  return fonts.get(file)!;
};
const codePoints = (text: string) => [...new Set([...text].map((ch) => ch.codePointAt(0)!))].filter((c) => c >= 0x20);
const hex = (c: number) => `U+${c.toString(16).toUpperCase().padStart(4, '0')}`;

// What a sheet writes besides the catalogues' texts: names and lines typed in either language,
// amounts, dates and times as the two locales format them.
function formattedTexts(): string {
  const day = Date.UTC(2026, 11, 29, 17, 5);
  const parts: string[] = ['Lucía Núñez ¿Cuándo? ¡Sí! Ibáñez, Peña, Müller, François, Æsa Øster, Œuvre — “quoted” ‘x’ … • ℞ № ™ 12 € £ ¥ ¢ −5 ½ ±0.5 10 °C µg ×2 ÷ «»'];
  for (const locale of ['en-US', 'es-MX']) {
    for (const currency of ['USD', 'MXN', 'EUR', 'COP', 'CRC', 'PYG', 'GBP']) parts.push(new Intl.NumberFormat(locale, { style: 'currency', currency }).format(-1234567.891));
    parts.push(new Intl.NumberFormat(locale, { style: 'percent', maximumFractionDigits: 1 }).format(0.165));
    parts.push(new Intl.DateTimeFormat(locale, { dateStyle: 'full', timeStyle: 'short', timeZone: 'UTC' }).format(day));
    parts.push(new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'long', year: 'numeric', hour: 'numeric', minute: '2-digit', hour12: true, timeZone: 'UTC' }).format(day));
  }
  return parts.join(' ');
}

describe('the printed sheets typeface', () => {
  it('is the style sheet its sets and faces describe', () => {
    expect(readFileSync(path.join(SHEET_FONT_DIR, 'sheetFonts.css'), 'utf8')).toBe(sheetFontsCss());
  });

  it('puts each code point in one set only', () => {
    const seen = new Map<number, string>();
    const twice: string[] = [];
    for (const set of SHEET_SETS) {
      for (const [a, b] of set.ranges) {
        expect(a).toBeLessThanOrEqual(b);
        for (let c = a; c <= b; c++) {
          if (seen.has(c)) twice.push(`${hex(c)} in ${seen.get(c)} and ${set.name}`);
          seen.set(c, set.name);
        }
      }
    }
    expect(twice).toEqual([]);
  });

  it.each(SHEET_FACES.map((face) => [face.stem, face] as const))(
    '%s: the common set draws every character of both catalogues and of amounts, dates and names in either language',
    async (_stem, face) => {
      const have = await mapped(fontFile(face, common));
      const text = [...Object.values(readCatalogue('en')), ...Object.values(readCatalogue('es')), formattedTexts()].join(' ');
      const missing = codePoints(text).filter((c) => !(inSet(common, c) && have.has(c)));
      expect(missing.map(hex)).toEqual([]);
    },
  );

  it.each(SHEET_FACES.flatMap((face) => SHEET_SETS.map((set) => [fontFile(face, set), face, set] as const)))(
    '%s is a cut: nothing outside its set, nearly all of its set, and a small file',
    async (file, _face, set) => {
      const have = await mapped(file);
      expect([...have].filter((c) => !inSet(set, c)).map(hex)).toEqual([]);
      let wanted = 0;
      for (const [a, b] of set.ranges) wanted += b - a + 1;
      // The source font lacks a few code points of the ranges (unassigned ones, rare symbols).
      expect(have.size).toBeGreaterThan(wanted * 0.8);
      // The whole face is about 0.7 MB: a file this size is the cut one.
      const sfnt = await convert(readFileSync(path.join(SHEET_FONT_DIR, file)), 'truetype');
      expect(sfnt.length).toBeLessThan(set === common ? 80_000 : 160_000);
    },
  );

  it('leaves to the wide set the Latin letters beyond western Europe', async () => {
    const have = await mapped(fontFile(SHEET_FACES[0]!, wide));
    const beyond = codePoints('Łódź Đorđević Şahin Ğ ő ű ș ț Ā ē ī ō ū ẞ ạ ệ ữ Ǎ ǜ').filter((c) => !inSet(common, c));
    expect(beyond.length).toBeGreaterThan(15);
    const missing = beyond.filter((c) => !(inSet(wide, c) && have.has(c)));
    expect(missing.map(hex)).toEqual([]);
  });
});
