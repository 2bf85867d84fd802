// The text catalogue lives in one file per area and language (catalogue/<lang>/<area>.json). Only
// the chosen language is loaded, as one chunk, before the first paint; another language is loaded
// when the member switches to it.

export type Language = 'en' | 'es';

export type Texts = Readonly<Record<string, string>>;

const LOADERS: Record<Language, () => Promise<{ default: Texts }>> = {
  en: () => import('./catalogue/en'),
  es: () => import('./catalogue/es'),
};

const loaded: Partial<Record<Language, Texts>> = {};
const pending: Partial<Record<Language, Promise<Texts>>> = {};

export function isLanguage(v: unknown): v is Language {
  return v === 'en' || v === 'es';
}

/** Locale used for numbers, money and dates. */
export function localeOf(language: Language): string {
  return language === 'es' ? 'es-MX' : 'en-US';
}

export function isCatalogueLoaded(language: Language): boolean {
  return loaded[language] !== undefined;
}

/** Loads a language's texts once; later calls share the same load. */
export function loadCatalogue(language: Language): Promise<Texts> {
  const have = loaded[language];
  if (have) return Promise.resolve(have);
  pending[language] ??= LOADERS[language]().then(
    (m) => {
      loaded[language] = m.default;
      return m.default;
    },
    (e: unknown) => {
      delete pending[language];
      throw e;
    },
  );
  return pending[language]!;
}

const EMPTY: Texts = {};

/** The texts of a language; until it has loaded, those of a loaded language (English first). */
export function textsOf(language: Language): Texts {
  return loaded[language] ?? loaded.en ?? loaded.es ?? EMPTY;
}
