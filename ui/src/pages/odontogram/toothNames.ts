// Tooth numbering: teeth are stored as two-digit FDI numbers; the practice chooses how they are shown
// (FDI, Universal or Palmer). Also the anatomical name of a tooth in the interface language.
import { fill, type TextLookup } from '../../i18n/lookup';

export type ToothNumbering = 'fdi' | 'universal' | 'palmer';

export interface ToothPosition {
  fdi: number;
  quadrant: number;
  position: number;
  arch: 'upper' | 'lower';
  side: 'right' | 'left';
  isPrimary: boolean;
}

export function isToothNumbering(value: unknown): value is ToothNumbering {
  return value === 'fdi' || value === 'universal' || value === 'palmer';
}

/** Any setting other than the three counts as FDI. */
export function numberingOf(value: unknown): ToothNumbering {
  return isToothNumbering(value) ? value : 'fdi';
}

export function parseFdiTooth(fdi: number): ToothPosition | null {
  if (!Number.isInteger(fdi)) return null;
  const quadrant = Math.floor(fdi / 10);
  const position = fdi % 10;
  if (quadrant < 1 || quadrant > 8 || position < 1) return null;
  const isPrimary = quadrant >= 5;
  if (position > (isPrimary ? 5 : 8)) return null;
  const q = isPrimary ? quadrant - 4 : quadrant;
  return {
    fdi,
    quadrant,
    position,
    arch: q <= 2 ? 'upper' : 'lower',
    side: q === 1 || q === 4 ? 'right' : 'left',
    isPrimary,
  };
}

const PALMER_QUADRANT = ['', 'UR', 'UL', 'LL', 'LR'];
const UNIVERSAL_PRIMARY = 'ABCDEFGHIJKLMNOPQRST';

export function toothLabel(fdi: number, numbering: string): string {
  const tooth = parseFdiTooth(fdi);
  if (!tooth || numbering === 'fdi' || !isToothNumbering(numbering)) return String(fdi);
  const { quadrant, position, isPrimary } = tooth;
  if (numbering === 'palmer') {
    const code = PALMER_QUADRANT[isPrimary ? quadrant - 4 : quadrant];
    return `${code}${isPrimary ? String.fromCharCode(64 + position) : position}`;
  }
  if (!isPrimary) {
    const n = [0, 9 - position, 8 + position, 25 - position, 24 + position][quadrant];
    return String(n);
  }
  const index = [0, 0, 0, 0, 0, 5 - position, 4 + position, 15 - position, 14 + position][quadrant] ?? -1;
  return index >= 0 && index < UNIVERSAL_PRIMARY.length ? UNIVERSAL_PRIMARY[index] : String(fdi);
}

const PERMANENT_NAMES = ['centralIncisor', 'lateralIncisor', 'canine', 'firstPremolar', 'secondPremolar', 'firstMolar', 'secondMolar', 'thirdMolar'];
const PRIMARY_NAMES = ['primaryCentralIncisor', 'primaryLateralIncisor', 'primaryCanine', 'primaryFirstMolar', 'primarySecondMolar'];

export function toothName(fdi: number, t: TextLookup): string | null {
  const tooth = parseFdiTooth(fdi);
  if (!tooth) return null;
  const key = (tooth.isPrimary ? PRIMARY_NAMES : PERMANENT_NAMES)[tooth.position - 1];
  return fill(t('dental.toothNameFormat'), {
    position: t(`dental.toothPos.${key}`),
    arch: t(`dental.arch.${tooth.arch}`),
    side: t(`dental.side.${tooth.side}`),
  }).trim();
}
