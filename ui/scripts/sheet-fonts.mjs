// Writes the typeface of the printed sheets (invoice, prescription): DejaVu Sans from Debian's
// fonts-dejavu-core, cut into two sets of characters, as woff2 beside a style sheet naming them.
//
// Why: the window prints through a PDF writer that cannot cut a font down to the glyphs a page
// uses, so every font a printed page draws with goes into the PDF whole (DejaVu Sans is 0.7 MB),
// and once more for each shade of text in it. A font the page ships, already cut to what a sheet
// prints, keeps a one-page PDF small. The common set (English, Spanish and the other western
// European languages, punctuation, currency signs, ℞) is what nearly every sheet draws; the wider
// Latin set is drawn, and so embedded, only by a sheet that uses one of its characters; any other
// character still prints, in the system's font.
//
// Run again (node scripts/sheet-fonts.mjs) after changing the sets; the files are kept in the tree
// so that building the interface needs neither the tool nor the system's fonts.
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const SHEET_FAMILY = 'Kalvoro Sheet Sans';

// Inclusive code point ranges of each set; no code point is in both.
export const SHEET_SETS = [
  {
    name: 'common',
    ranges: [
      [0x0020, 0x007e],
      [0x00a0, 0x00ff],
      [0x0131, 0x0131],
      [0x0152, 0x0153],
      [0x02c6, 0x02c6],
      [0x02dc, 0x02dc],
      // the accents a decomposed name is typed with
      [0x0300, 0x030c],
      [0x0323, 0x0323],
      [0x0327, 0x0328],
      // spaces (those number and time formats write too), dashes, quotes, daggers, bullet,
      // ellipsis, per mille, primes, angle quotes, fraction slash
      [0x2000, 0x2027],
      [0x202f, 0x2033],
      [0x2039, 0x203a],
      [0x2044, 0x2044],
      [0x205f, 0x205f],
      // the pesos, colón, guaraní, euro, rupee and other currency signs
      [0x20a1, 0x20a1],
      [0x20a4, 0x20a4],
      [0x20a8, 0x20a9],
      [0x20ab, 0x20ac],
      [0x20b1, 0x20b2],
      [0x20b4, 0x20b5],
      [0x20b9, 0x20ba],
      [0x20bd, 0x20bd],
      [0x2116, 0x2116],
      [0x211e, 0x211e],
      [0x2122, 0x2122],
      [0x2212, 0x2212],
      // the ligature characters, for text typed with them (the sheets draw "fi" as two letters)
      [0xfb00, 0xfb06],
    ],
  },
  {
    name: 'wide',
    ranges: [
      [0x0100, 0x0130],
      [0x0132, 0x0151],
      [0x0154, 0x024f],
      [0x02b9, 0x02c5],
      [0x02c7, 0x02db],
      [0x02dd, 0x02dd],
      [0x030d, 0x0322],
      [0x0324, 0x0326],
      [0x0329, 0x036f],
      [0x1e00, 0x1eff],
      [0x2028, 0x202e],
      [0x2034, 0x2038],
      [0x203b, 0x2043],
      [0x2045, 0x205e],
      [0x2060, 0x206f],
      [0x20a0, 0x20a0],
      [0x20a2, 0x20a3],
      [0x20a5, 0x20a7],
      [0x20aa, 0x20aa],
      [0x20ad, 0x20b0],
      [0x20b3, 0x20b3],
      [0x20b6, 0x20b8],
      [0x20bb, 0x20bc],
      [0x20be, 0x20c0],
      [0x2100, 0x2115],
      [0x2117, 0x211d],
      [0x211f, 0x2121],
      [0x2123, 0x215f],
      [0x2190, 0x2199],
      [0x2215, 0x2215],
      [0x221e, 0x221e],
      [0x2248, 0x2248],
      [0x2260, 0x2260],
      [0x2264, 0x2265],
      [0x25cf, 0x25cf],
      [0x2713, 0x2714],
      [0xfffd, 0xfffd],
    ],
  },
];

// The faces the sheets use (CSS draws weight 600 with the bold one), from Debian's files.
export const SHEET_FACES = [
  { source: 'DejaVuSans.ttf', stem: 'sheet-sans-400', weight: 400, style: 'normal' },
  { source: 'DejaVuSans-Bold.ttf', stem: 'sheet-sans-700', weight: 700, style: 'normal' },
  { source: 'DejaVuSans-Oblique.ttf', stem: 'sheet-sans-400-italic', weight: 400, style: 'italic' },
];

export const SHEET_FONT_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src', 'shared', 'sheetFonts');
const SYSTEM_FONTS = '/usr/share/fonts/truetype/dejavu';
const LICENCE = '/usr/share/doc/fonts-dejavu-core/copyright';

export const fontFile = (face, set) => `${face.stem}-${set.name}.woff2`;

const hex = (n) => n.toString(16).toUpperCase().padStart(4, '0');
export const unicodeRange = (set) => set.ranges.map(([a, b]) => (a === b ? `U+${hex(a)}` : `U+${hex(a)}-${hex(b)}`)).join(', ');

export function sheetFontsCss() {
  const faces = SHEET_FACES.flatMap((face) =>
    SHEET_SETS.map(
      (set) => `@font-face {
  font-family: '${SHEET_FAMILY}';
  font-style: ${face.style};
  font-weight: ${face.weight};
  font-display: swap;
  src: url('./${fontFile(face, set)}') format('woff2');
  unicode-range: ${unicodeRange(set)};
}
`,
    ),
  );
  return `/* Written by scripts/sheet-fonts.mjs: DejaVu Sans cut to the characters a printed sheet uses (LICENSE beside it). */
${faces.join('\n')}
/* No ligatures: a PDF reader reads a drawn "fi" back as one sign, not as the two letters typed. */
.printed-sheet { font-family: '${SHEET_FAMILY}', 'DejaVu Sans', sans-serif; font-variant-ligatures: none; }
`;
}

async function main() {
  const { default: subsetFont } = await import('subset-font');
  mkdirSync(SHEET_FONT_DIR, { recursive: true });
  for (const set of SHEET_SETS) {
    let text = '';
    for (const [a, b] of set.ranges) for (let c = a; c <= b; c++) text += String.fromCodePoint(c);
    for (const face of SHEET_FACES) {
      const source = readFileSync(path.join(SYSTEM_FONTS, face.source));
      // The copyright, the licence and its address stay in the font. So do the hints: without them
      // the renderer hints the glyphs itself and rounds their advances otherwise, which moves the
      // letters apart on screen and on paper, and a PDF reader then reads spaces between them.
      const cut = await subsetFont(source, text, { targetFormat: 'woff2', preserveNameIds: [0, 13, 14] });
      writeFileSync(path.join(SHEET_FONT_DIR, fontFile(face, set)), cut);
      console.log(`${fontFile(face, set)}: ${cut.length} bytes`);
    }
  }
  writeFileSync(path.join(SHEET_FONT_DIR, 'sheetFonts.css'), sheetFontsCss());
  copyFileSync(LICENCE, path.join(SHEET_FONT_DIR, 'LICENSE'));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) await main();
