import type { Language } from '../i18n/catalogue';
import { CODED_ES_EN } from '../i18n/systemMessages';

/** The longest text the system searches for (characters); longer ones it refuses. */
export const SEARCH_TEXT_LIMIT = 200;

/** Why a search text is not sent, in the member's words: too long for the system; else null. */
export function searchTextProblem(text: string, language: Language): string | null {
  const n = [...text].length;
  if (n <= SEARCH_TEXT_LIMIT) return null;
  return CODED_ES_EN.SEARCH_TOO_LONG[language].replace('{n}', String(n)).replace('{max}', String(SEARCH_TEXT_LIMIT));
}
