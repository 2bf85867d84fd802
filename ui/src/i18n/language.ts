import { isLanguage, type Language } from './catalogue';
import { lookup } from './lookup';

export const LANGUAGE_KEY = 'language';
export const PUSH_PENDING_KEY = 'language_push_pending';

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readStored(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string | null): void {
  try {
    const s = storage();
    if (!s) return;
    if (value === null) s.removeItem(key);
    else s.setItem(key, value);
  } catch {
    // storage full or disabled: the choice simply is not remembered
  }
}

/** The webview's preferred language, else the first of its list. */
function systemLanguage(): string {
  const nav = globalThis.navigator as Navigator | undefined;
  return nav?.language || nav?.languages?.[0] || '';
}

/** Stored choice when valid, else "es" for any Spanish system language, else "en". */
export function chooseLanguage(): Language {
  const stored = readStored(LANGUAGE_KEY);
  if (isLanguage(stored)) return stored;
  return systemLanguage().toLowerCase().startsWith('es') ? 'es' : 'en';
}

/** Lookup outside the holder: language computed afresh; returns the fallback (or "") when missing. */
export function translateNow(key: string, fallback?: string): string {
  return lookup(chooseLanguage(), key, fallback ?? '');
}
