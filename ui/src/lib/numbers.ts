import { localeOf, type Language } from '../i18n/catalogue';
import { fill, type TextLookup } from '../i18n/lookup';

/** The decimal separator of the interface language. */
export function decimalSeparator(language: Language): string {
  return new Intl.NumberFormat(localeOf(language)).formatToParts(1.5).find((p) => p.type === 'decimal')?.value ?? '.';
}

/** A number typed with the language's decimal separator (no grouping); null when the text is not one. */
export function parseNumberText(text: string, language: Language): number | null {
  const sep = decimalSeparator(language);
  const s = text.trim();
  const escaped = sep.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  if (!new RegExp(`^[-+]?(\\d+(${escaped}\\d*)?|${escaped}\\d+)$`).test(s)) return null;
  const n = Number(s.replace(sep, '.'));
  return Number.isFinite(n) ? n : null;
}

/** A number written with the language's decimal separator and without grouping. */
export function formatNumberText(value: number, language: Language): string {
  return String(value).replace('.', decimalSeparator(language));
}

export interface NumberLimits {
  min?: number;
  max?: number;
  /** Only whole numbers. */
  integer?: boolean;
}

/** Why a number field's text cannot be saved, or null: an empty text passes (required is checked apart). */
export function numberProblem(text: string, limits: NumberLimits, t: TextLookup, language: Language): string | null {
  if (text.trim() === '') return null;
  const n = parseNumberText(text, language);
  if (n === null || (limits.integer && !Number.isInteger(n))) return t('validation.numberFormat');
  if (limits.min !== undefined && n < limits.min) return fill(t('validation.minValue'), { n: formatNumberText(limits.min, language) });
  if (limits.max !== undefined && n > limits.max) return fill(t('validation.maxValue'), { n: formatNumberText(limits.max, language) });
  return null;
}
