import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { isCatalogueLoaded, isLanguage, loadCatalogue, type Language } from './catalogue';
import { chooseLanguage, LANGUAGE_KEY, PUSH_PENDING_KEY, readStored, writeStored } from './language';
import { lookup, type TextLookup } from './lookup';

export interface LanguageValue {
  language: Language;
  setLanguage: (language: Language) => void;
  seedFromPreference: (language: string | null | undefined) => void;
  t: TextLookup;
}

const LanguageContext = createContext<LanguageValue | null>(null);

function applyDocumentLanguage(language: Language): void {
  if (typeof document !== 'undefined') document.documentElement.lang = language;
}

export function LanguageProvider({ children }: { children: ReactNode }) {
  const [language, setLanguageState] = useState<Language>(() => chooseLanguage());

  // Set after the new texts are on screen, so the document never claims a language it does not show yet.
  useEffect(() => applyDocumentLanguage(language), [language]);

  // The screen keeps the current language until the chosen one's texts have loaded.
  const whenLoaded = useCallback((next: Language, apply: () => void) => {
    if (isCatalogueLoaded(next)) apply();
    else loadCatalogue(next).then(apply, (e: unknown) => console.error(`[language] the ${next} texts could not be loaded`, e));
  }, []);

  const setLanguage = useCallback(
    (next: Language) =>
      whenLoaded(next, () => {
        setLanguageState(next);
        writeStored(LANGUAGE_KEY, next);
        writeStored(PUSH_PENDING_KEY, next);
      }),
    [whenLoaded],
  );

  const seedFromPreference = useCallback(
    (preferred: string | null | undefined) => {
      if (!isLanguage(preferred)) return;
      if (readStored(LANGUAGE_KEY) !== null) return;
      whenLoaded(preferred, () => {
        if (readStored(LANGUAGE_KEY) !== null) return;
        setLanguageState(preferred);
        writeStored(LANGUAGE_KEY, preferred);
      });
    },
    [whenLoaded],
  );

  const t = useCallback<TextLookup>((key, fallback) => lookup(language, key, fallback), [language]);

  const value = useMemo(() => ({ language, setLanguage, seedFromPreference, t }), [language, setLanguage, seedFromPreference, t]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

/** The language holder; outside one (isolated tests, previews) the language is computed afresh. */
export function useLanguage(): LanguageValue {
  const ctx = useContext(LanguageContext);
  if (ctx) return ctx;
  const language = chooseLanguage();
  return {
    language,
    setLanguage: (l) => writeStored(LANGUAGE_KEY, l),
    seedFromPreference: () => undefined,
    t: (key, fallback) => lookup(language, key, fallback),
  };
}

export interface LanguagePushDeps {
  /** Whether a member is signed in. */
  signedIn: boolean;
  /** The account's preferred language as the sign-in holder knows it. */
  preferredLanguage: string | null | undefined;
  /** PUT "/users/me" with the body through the authenticated cloud call; rejects on failure. */
  putMe: (body: { preferredLanguage: Language }) => Promise<void>;
  /** Updates the signed-in user's preferred language after a successful push. */
  onPushed: (language: Language) => void;
  /** Debug-level log. */
  logDebug?: (message: string, data?: unknown) => void;
}

/** One push attempt of a pending language choice; resolves true when nothing is left pending. */
export async function pushPendingLanguage(deps: LanguagePushDeps): Promise<boolean> {
  if (!deps.signedIn) return false;
  const pending = readStored(PUSH_PENDING_KEY);
  if (!isLanguage(pending)) return true;
  if (pending === deps.preferredLanguage) {
    writeStored(PUSH_PENDING_KEY, null);
    return true;
  }
  try {
    await deps.putMe({ preferredLanguage: pending });
  } catch (e) {
    deps.logDebug?.('[languagePush] push deferred', { error: e instanceof Error ? e.message : String(e) });
    return false;
  }
  // A newer choice made while the request ran stays pending for the next push.
  if (readStored(PUSH_PENDING_KEY) === pending) writeStored(PUSH_PENDING_KEY, null);
  deps.onPushed(pending);
  return true;
}

/** Pushes the pending language whenever the language, the sign-in or the account's preference changes. */
export function useLanguagePush(deps: LanguagePushDeps): void {
  const { language } = useLanguage();
  const ref = useRef(deps);
  ref.current = deps;
  useEffect(() => {
    void pushPendingLanguage(ref.current);
  }, [language, deps.signedIn, deps.preferredLanguage]);
}
