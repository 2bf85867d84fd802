import { localeOf, type Language } from '../i18n/catalogue';
import { fill, type TextLookup } from '../i18n/lookup';

/** The decimal separator the interface writes in this language. */
export function decimalSeparator(language: Language): string {
  return new Intl.NumberFormat(localeOf(language)).formatToParts(1.5).find((p) => p.type === 'decimal')?.value ?? '.';
}

/**
 * What a typed number reads as. The point is a decimal mark in both languages, since that is how
 * the interface writes numbers in both. Spanish writers also use a decimal comma ("0,40"), English
 * writers never do. Thousands separators are read only where they cannot be a decimal mark: a
 * separator repeated ("1,234,567", "1.234.567" in Spanish) or followed by the other one
 * ("1,234.50"; "1.234,50" in Spanish). A lone comma before exactly three digits ("1,250") is 1250
 * to some writers and 1.25 to others, so it is refused in both languages with both readings named
 * rather than saved ×1000 wrong.
 */
export type NumberReading =
  | { kind: 'number'; value: number }
  | { kind: 'empty' }
  | { kind: 'unreadable' }
  /** English refuses a decimal comma; `suggestion` is the text with a point. */
  | { kind: 'decimalComma'; suggestion: string }
  | { kind: 'ambiguous'; thousands: number; decimal: number }
  /** More significant digits than a saved number holds. */
  | { kind: 'tooLong' };

// A saved number holds 17 significant digits (what any number it holds is written with).
const MAX_DIGITS = 17;

/** Whole-part groups after a thousands separator: 1–3 digits (no leading 0), then groups of three. */
function ungroup(whole: string, sep: string): string | null {
  const groups = whole.split(sep);
  if (!/^[1-9]\d{0,2}$/.test(groups[0]!) || groups.slice(1).some((g) => !/^\d{3}$/.test(g))) return null;
  return groups.join('');
}

function fromParts(sign: string, whole: string, fraction: string): NumberReading {
  if (whole === '' && fraction === '') return { kind: 'unreadable' };
  const significant = (whole + fraction).replace(/^0+/, '').replace(/0+$/, '');
  if (significant.length > MAX_DIGITS) return { kind: 'tooLong' };
  const value = Number(`${sign === '-' ? '-' : ''}${whole || '0'}.${fraction || '0'}`);
  return Number.isFinite(value) ? { kind: 'number', value: value === 0 ? 0 : value } : { kind: 'unreadable' };
}

export function readNumber(text: string, language: Language): NumberReading {
  // The true minus sign and the dash some keyboards and pasted texts give read as a minus.
  const s = text.trim().replace(/^[\u2212\u2013]/, '-');
  if (s === '') return { kind: 'empty' };
  const m = /^([-+]?)([\d.,]+)$/.exec(s);
  if (!m || !/\d/.test(m[2]!)) return { kind: 'unreadable' };
  const sign = m[1]!;
  const body = m[2]!;
  const commas = body.split(',').length - 1;
  const points = body.split('.').length - 1;

  if (commas === 0 && points === 0) return fromParts(sign, body, '');
  if (commas === 0 && points === 1) {
    const [whole, fraction] = body.split('.') as [string, string];
    return fromParts(sign, whole, fraction);
  }
  if (commas === 1 && points === 0) {
    const [whole, fraction] = body.split(',') as [string, string];
    if (/^[1-9]\d{0,2}$/.test(whole) && /^\d{3}$/.test(fraction)) {
      return { kind: 'ambiguous', thousands: Number(`${sign === '-' ? '-' : ''}${whole}${fraction}`), decimal: Number(`${sign === '-' ? '-' : ''}${whole}.${fraction}`) };
    }
    if (language === 'es') return fromParts(sign, whole, fraction);
    return /^\d*$/.test(whole) && /^\d+$/.test(fraction) ? { kind: 'decimalComma', suggestion: `${sign === '-' ? '-' : ''}${whole || '0'}.${fraction}` } : { kind: 'unreadable' };
  }
  // A separator used more than once, or both: the last one is the decimal mark (when it occurs
  // once) and the other groups thousands.
  const last = body.lastIndexOf(',') > body.lastIndexOf('.') ? ',' : '.';
  const other = last === ',' ? '.' : ',';
  const lastCount = last === ',' ? commas : points;
  const otherCount = last === ',' ? points : commas;
  if (otherCount === 0) {
    // One kind only, repeated: thousands, as long as Spanish or the comma.
    if (last === '.' && language === 'en') return { kind: 'unreadable' };
    const whole = ungroup(body, last);
    return whole === null ? { kind: 'unreadable' } : fromParts(sign, whole, '');
  }
  if (lastCount !== 1) return { kind: 'unreadable' };
  const cut = body.lastIndexOf(last);
  const whole = ungroup(body.slice(0, cut), other);
  const fraction = body.slice(cut + 1);
  if (whole === null || !/^\d+$/.test(fraction)) return { kind: 'unreadable' };
  if (last === ',' && language === 'en') return { kind: 'decimalComma', suggestion: `${sign === '-' ? '-' : ''}${whole}.${fraction}` };
  return fromParts(sign, whole, fraction);
}

/** A typed number; null when the text is empty or is no number the language reads (see readNumber). */
export function parseNumberText(text: string, language: Language): number | null {
  const r = readNumber(text, language);
  return r.kind === 'number' ? r.value : null;
}

// Plain digits, never an exponent ("1e-7" would not read back), and no grouping.
const PLAIN = new Intl.NumberFormat('en-US', { useGrouping: false, maximumFractionDigits: 20 });

/** A number written the way the interface writes them in the language, so that it reads back. */
export function formatNumberText(value: number, language: Language): string {
  return PLAIN.format(value === 0 ? 0 : value).replace('.', decimalSeparator(language));
}

export interface NumberLimits {
  min?: number;
  max?: number;
  /** Only whole numbers. */
  integer?: boolean;
}

/** Why a number field's text cannot be saved, or null: an empty text passes (required is checked apart). */
export function numberProblem(text: string, limits: NumberLimits, t: TextLookup, language: Language): string | null {
  const r = readNumber(text, language);
  switch (r.kind) {
    case 'empty':
      return null;
    case 'decimalComma':
      return fill(t('entry.numberDecimalComma'), { suggestion: r.suggestion });
    case 'ambiguous':
      return fill(t('entry.numberAmbiguous'), { text: text.trim(), thousands: formatNumberText(r.thousands, language), decimal: formatNumberText(r.decimal, language) });
    case 'tooLong':
      return fill(t('entry.numberTooLong'), { n: MAX_DIGITS });
    case 'unreadable':
      return t(limits.integer ? 'entry.wholeNumberFormat' : 'entry.numberFormat');
    case 'number': {
      const n = r.value;
      if (limits.integer && !Number.isInteger(n)) return t('entry.wholeNumberFormat');
      if (limits.min !== undefined && n < limits.min) return fill(t('validation.minValue'), { n: formatNumberText(limits.min, language) });
      if (limits.max !== undefined && n > limits.max) return fill(t('validation.maxValue'), { n: formatNumberText(limits.max, language) });
      return null;
    }
  }
}

/** A number field's text that the page sends: null when empty. Text that is no number never gets here
 * (the field refuses it), so one that does is an error rather than a silent 0 or blank. */
export function typedNumber(text: string, language: Language): number | null {
  const r = readNumber(text, language);
  if (r.kind === 'empty') return null;
  if (r.kind !== 'number') throw new UnreadableNumber(text);
  return r.value;
}

/** typedNumber, with the value an empty field stands for. */
export function typedNumberOr(text: string, language: Language, whenEmpty: number): number {
  const n = typedNumber(text, language);
  return n === null ? whenEmpty : n;
}

export class UnreadableNumber extends Error {
  constructor(readonly text: string) {
    super(`"${text.slice(0, 40)}" is not a number`);
    this.name = 'UnreadableNumber';
  }
}
