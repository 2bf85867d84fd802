import { textsOf, type Language } from './catalogue';

/** The text lookup handed to helpers: key and optional fallback. */
export type TextLookup = (key: string, fallback?: string) => string;

/** Catalogue text; the fallback when missing or empty; the key itself when there is no fallback. */
export function lookup(language: Language, key: string, fallback?: string): string {
  const text = textsOf(language)[key];
  if (text) return text;
  return fallback ?? key;
}

/** Fills "{name}" and "{{name}}" placeholders; unknown placeholders stay visible. */
export function fill(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{\{(\w+)\}\}|\{(\w+)\}/g, (whole, dbl: string | undefined, sgl: string | undefined) => {
    const name = (dbl ?? sgl)!;
    return Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole;
  });
}

/**
 * Singular/plural choice: a count of exactly 1 uses "<key>One" when the catalogue has it, else the
 * one-form fallback; otherwise the key's text. "{n}", "{count}" and "{days}" get the count.
 */
export function pluralText(
  t: TextLookup,
  key: string,
  count: number,
  fallback?: string,
  oneFallback?: string,
): string {
  let text: string | undefined;
  if (count === 1) {
    const oneKey = `${key}One`;
    const one = t(oneKey, '');
    if (one && one !== oneKey) text = one;
    else if (oneFallback !== undefined) text = oneFallback;
  }
  if (text === undefined) text = t(key, fallback);
  return fill(text, { n: count, count, days: count });
}

/** The second plural form: "{n}" is the count and "{total}" a total. */
export function pluralTextOfTotal(
  t: TextLookup,
  key: string,
  count: number,
  total: number,
  fallback?: string,
  oneFallback?: string,
): string {
  return fill(pluralText(t, key, count, fallback, oneFallback), { total });
}
