import type { Language } from '../i18n/catalogue';
import type { TextLookup } from '../i18n/lookup';

// Morning and afternoon marks as members write them: "pm", "p.m.", "p. m." (the Spanish form) and
// a lone "p"; the same for "am".
const MERIDIEM = /^(.*?)\s*([ap])\.?\s*(?:m\.?)?$/;
// Hours and minutes: "10:30", "10.30", "10h30" (a Spanish habit), or digits alone: one or two are
// the hour ("9", "14"), three or four are hour and minutes ("930", "1030").
const SEPARATED = /^(\d{1,2})(?:[:.h](\d{2}))?$/;
const RUN = /^(\d{1,2})(\d{2})$/;
// A trailing "h" or "hrs" marks a 24-hour time in Spanish ("14:30 h").
const HOURS_MARK = /\s*(?:h|hrs?|horas)\.?$/;

const two = (n: number) => String(n).padStart(2, '0');

/**
 * A typed time of day as "HH:MM", or null when the text is none. Without a morning or afternoon mark
 * the hour is on the 24-hour clock ("1030" is 10:30, "130" is 01:30); with one it runs 1–12
 * ("12 am" is 00:00). Both languages read the same forms; Spanish also takes "h" after the time.
 */
export function parseTimeText(text: string, language: Language): string | null {
  let s = text.trim().toLowerCase().replace(/\s+/g, ' ');
  if (s === '') return null;
  let half: 'a' | 'p' | null = null;
  const mark = MERIDIEM.exec(s);
  if (mark && /\d$/.test(mark[1]!)) {
    s = mark[1]!;
    half = mark[2] as 'a' | 'p';
  } else if (language === 'es' && HOURS_MARK.test(s) && /\d\s*(?:h|hrs?|horas)\.?$/.test(s)) {
    s = s.replace(HOURS_MARK, '');
  }
  const m = SEPARATED.exec(s) ?? RUN.exec(s);
  if (!m) return null;
  let hour = Number(m[1]);
  const minute = m[2] === undefined ? 0 : Number(m[2]);
  if (minute > 59) return null;
  if (half) {
    if (hour < 1 || hour > 12) return null;
    hour = (hour % 12) + (half === 'p' ? 12 : 0);
  } else if (hour > 23) return null;
  return `${two(hour)}:${two(minute)}`;
}

/** Why a time field's text cannot be saved, or null: an empty text passes (required is checked apart). */
export function timeProblem(text: string, t: TextLookup, language: Language): string | null {
  if (text.trim() === '') return null;
  return parseTimeText(text, language) === null ? t('entry.timeFormat') : null;
}
