import en from './catalogue/en.json';
import es from './catalogue/es.json';

export type Language = 'en' | 'es';
export const LANGUAGES: readonly Language[] = ['en', 'es'];

export const CATALOGUE: Record<Language, Readonly<Record<string, string>>> = { en, es };

export function isLanguage(v: unknown): v is Language {
  return v === 'en' || v === 'es';
}

/** Locale used for numbers, money and dates. */
export function localeOf(language: Language): string {
  return language === 'es' ? 'es-MX' : 'en-US';
}
