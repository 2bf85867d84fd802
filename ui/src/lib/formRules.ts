import { fill, type TextLookup } from '../i18n/lookup';

export interface FieldRules {
  required?: boolean;
  minLength?: number;
  maxLength?: number;
  min?: number;
  max?: number;
  pattern?: RegExp;
  custom?: (value: unknown) => string | null | undefined;
}

/** The message of the first failing rule, or null. */
export function checkField(value: unknown, rules: FieldRules, t: TextLookup): string | null {
  if (value === undefined || value === null || (typeof value === 'string' && value.trim() === '')) {
    return rules.required ? t('validation.required') : null;
  }
  if (typeof value === 'string') {
    if (rules.minLength !== undefined && value.length < rules.minLength)
      return fill(t('validation.minLength'), { n: rules.minLength });
    if (rules.maxLength !== undefined && value.length > rules.maxLength)
      return fill(t('validation.maxLength'), { n: rules.maxLength });
  }
  if (typeof value === 'number') {
    if (rules.min !== undefined && value < rules.min) return fill(t('validation.minValue'), { n: rules.min });
    if (rules.max !== undefined && value > rules.max) return fill(t('validation.maxValue'), { n: rules.max });
  }
  if (typeof value === 'string' && rules.pattern && !rules.pattern.test(value)) return t('validation.invalidFormat');
  if (rules.custom) return rules.custom(value) || null;
  return null;
}
