export interface SheetSet {
  name: string;
  ranges: Array<[number, number]>;
}
export interface SheetFace {
  source: string;
  stem: string;
  weight: number;
  style: 'normal' | 'italic';
}
export const SHEET_FAMILY: string;
export const SHEET_SETS: SheetSet[];
export const SHEET_FACES: SheetFace[];
export const SHEET_FONT_DIR: string;
export function fontFile(face: SheetFace, set: SheetSet): string;
export function unicodeRange(set: SheetSet): string;
export function sheetFontsCss(): string;
