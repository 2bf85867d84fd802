import { addMonths as addMonthsFns, differenceInCalendarYears, format, isValid } from 'date-fns';
import { localeOf, type Language } from '../i18n/catalogue';
import { formatClockTime } from './clockTime';
import { appointmentTypeLabel } from './labels';
import { fill, lookup, type TextLookup } from '../i18n/lookup';

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

/** A local calendar date as YYYY-MM-DD. */
export function dateText(d: Date): string {
  return format(d, 'yyyy-MM-dd');
}

export function todayText(now: Date = new Date()): string {
  return dateText(now);
}

/** YYYY-MM-DD as local midnight; a missing month or day counts as 1. */
export function parseLocalDate(text: string): Date {
  const [y, m, d] = text.split('-').map((p) => Number.parseInt(p, 10));
  return new Date(y ?? Number.NaN, (m && Number.isFinite(m) ? m : 1) - 1, d && Number.isFinite(d) ? d : 1);
}

/** A text holding "T" is a timestamp; anything else a local date. */
export function parseDateOrDateTime(text: string): Date {
  return text.includes('T') ? new Date(text) : parseLocalDate(text);
}

/** Whole years since the birth date, never below 0. */
export function ageInYears(birth: string | Date, today: Date = new Date()): number {
  const b = typeof birth === 'string' ? parseDateOrDateTime(birth) : birth;
  if (!isValid(b)) return 0;
  let years = differenceInCalendarYears(today, b);
  if (today.getMonth() < b.getMonth() || (today.getMonth() === b.getMonth() && today.getDate() < b.getDate())) years -= 1;
  return Math.max(0, years);
}

/** Same day N months later (or earlier), clamped to the month's last day. */
export function addMonths(date: string, months: number): string {
  return dateText(addMonthsFns(parseLocalDate(date), months));
}

/** "YYYY-MM" as short month name and year in the interface language. */
export function monthLabel(yearMonth: string, language: Language, options: { monthOnly?: boolean } = {}): string {
  const m = /^(\d{4})-(\d{1,2})$/.exec(yearMonth.trim());
  if (!m) return yearMonth;
  const month = Number(m[2]);
  if (month < 1 || month > 12) return yearMonth;
  const d = new Date(Number(m[1]), month - 1, 1);
  const opts: Intl.DateTimeFormatOptions = options.monthOnly ? { month: 'short' } : { month: 'short', year: 'numeric' };
  return new Intl.DateTimeFormat(localeOf(language), opts).format(d);
}

export { pad };

// Calendar dates as the member reads and types them: the interface language decides the order of
// day and month (not the desktop's locale), always with a four-digit year.
const ORDER: Record<Language, 'mdy' | 'dmy'> = { en: 'mdy', es: 'dmy' };

const daysInMonth = (y: number, m: number) => new Date(y, m, 0).getDate();

function isoOf(y: number, m: number, d: number): string | null {
  if (y < 1000 || y > 9999 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return null;
  return `${pad(y, 4)}-${pad(m)}-${pad(d)}`;
}

// Year, month and day as typed in the language's order, before asking whether that day exists.
function typedParts(text: string, language: Language): [y: number, m: number, d: number] | null {
  const s = text.trim();
  const iso = /^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})$/.exec(s);
  if (iso) return [Number(iso[1]), Number(iso[2]), Number(iso[3])];
  const m = /^(\d{1,2})[/.\- ](\d{1,2})[/.\- ](\d{4})$/.exec(s) ?? /^(\d{2})(\d{2})(\d{4})$/.exec(s);
  if (!m) return null;
  const [a, b, y] = [Number(m[1]), Number(m[2]), Number(m[3])];
  return ORDER[language] === 'mdy' ? [y, a, b] : [y, b, a];
}

/** A date typed in the language's order ("03/12/1985" in English is 12 March) as YYYY-MM-DD; null when it is not one. */
export function parseDateText(text: string, language: Language): string | null {
  const parts = typedParts(text, language);
  return parts ? isoOf(...parts) : null;
}

// One way of writing dates and times for every list, notice, backup, trail and document line: the
// date in the language's order with a four-digit year, the time of day on the 12-hour clock with the
// catalogue's morning and afternoon marks. Written by hand rather than through the platform's
// locale data, which the web view does not always carry for "es-MX".

function writtenDate(d: Date, language: Language, utc = false): string {
  const [day, month, year] = utc
    ? [pad(d.getUTCDate()), pad(d.getUTCMonth() + 1), pad(d.getUTCFullYear(), 4)]
    : [pad(d.getDate()), pad(d.getMonth() + 1), pad(d.getFullYear(), 4)];
  return ORDER[language] === 'mdy' ? `${month}/${day}/${year}` : `${day}/${month}/${year}`;
}

/** "14:05" → "2:05 PM" ("2:05 p. m." in Spanish); anything that is no time of day is returned unchanged. */
export function formatTime(time: string | null | undefined, language: Language): string {
  if (!time) return '';
  const m = /^\s*(\d{1,2}):(\d{2})(?::\d{2}(?:\.\d+)?)?\s*$/.exec(time);
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return time;
  return formatClockTime(`${m[1]}:${m[2]}`, (key) => lookup(language, key));
}

/** A moment as a date: a timestamp, a number of milliseconds or a Date, read in local time. */
function momentOf(value: string | number | Date): Date | null {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  if (typeof value === 'number') return Number.isFinite(value) ? new Date(value) : null;
  // "YYYY-MM-DD HH:MM[:SS]" (a blank, no zone) is how the database writes UTC times.
  const bare = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)$/.exec(value.trim());
  const d = new Date(bare ? `${bare[1]}T${bare[2]}Z` : value);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** YYYY-MM-DD (or a moment, taken as its local date) written in the language's order; other text unchanged. */
export function formatDate(value: string | number | Date | null | undefined, language: Language): string {
  if (value === null || value === undefined || value === '') return '';
  if (typeof value === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(value)) {
    const d = parseLocalDate(value);
    return Number.isNaN(d.getTime()) ? value : writtenDate(d, language);
  }
  if (typeof value === 'string' && !/^\d{4}-\d{2}-\d{2}[ T]/.test(value)) return value;
  const d = momentOf(value);
  return d ? writtenDate(d, language) : String(value);
}

/**
 * A moment written as its date and time of day: "12/29/2026 11:00 AM", "29/12/2026 11:00 a. m.". Local
 * time, unless `utc` (then followed by "UTC"); with `seconds`, "11:00:07 AM" (a log's order within a
 * minute). Text that is no moment is returned unchanged.
 */
export function formatDateTime(
  value: string | number | Date | null | undefined,
  language: Language,
  options: { utc?: boolean; seconds?: boolean } = {},
): string {
  if (value === null || value === undefined || value === '') return '';
  const d = momentOf(value);
  if (!d) return String(value);
  const [h, m, sec] = options.utc ? [d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds()] : [d.getHours(), d.getMinutes(), d.getSeconds()];
  const clock = formatClockTime(`${pad(h)}:${pad(m)}${options.seconds ? `:${pad(sec)}` : ''}`, (key) => lookup(language, key));
  const text = `${writtenDate(d, language, options.utc)} ${clock}`;
  return options.utc ? `${text} UTC` : text;
}

/** A date and a time of day as stored ("2026-12-29", "11:00"): "12/29/2026 11:00 AM". */
export function formatDateAndTime(date: string | null | undefined, time: string | null | undefined, language: Language): string {
  return [formatDate(date, language), formatTime(time, language)].filter(Boolean).join(' ');
}

// An invoice line the system makes from a visit: "<service or visit type> - <the visit's date as
// stored>". Shown, the date follows the language, and a visit type stored as its code reads in words.
const VISIT_LINE = /^(.*?)(\s-\s)(\d{4}-\d{2}-\d{2})$/s;

/** A stored invoice line's text as shown in the language; the stored text keeps its own form. */
export function formatStoredLineText(text: string, language: Language): string {
  const m = VISIT_LINE.exec(text);
  if (!m) return text;
  const [, head, sep, iso] = m as unknown as [string, string, string, string];
  return `${appointmentTypeLabel((key, fallback) => lookup(language, key, fallback), head)}${sep}${formatDate(iso, language)}`;
}

/** The value when it is a day of the calendar as YYYY-MM-DD, else null (text still being typed, 30 February). */
export function isoDateOrNull(value: string | null | undefined): string | null {
  if (!value || !/^\d{4}-\d{2}-\d{2}$/.test(value)) return null;
  return isoOf(Number(value.slice(0, 4)), Number(value.slice(5, 7)), Number(value.slice(8, 10)));
}

export interface DateLimits {
  /** YYYY-MM-DD, inclusive. */
  min?: string;
  max?: string;
}

/** Why a date field's value cannot be saved, or null: an empty value passes (required is checked apart). */
export function dateProblem(value: string, limits: DateLimits, t: TextLookup, language: Language): string | null {
  if (value.trim() === '') return null;
  const iso = /^\d{4}-\d{2}-\d{2}$/.test(value) ? value : parseDateText(value, language);
  if (!iso || !isoOf(Number(iso.slice(0, 4)), Number(iso.slice(5, 7)), Number(iso.slice(8, 10)))) {
    // Typed in the right form but naming no day (31/02, month 13): say so, not how to type a date.
    const parts = typedParts(value, language);
    if (parts && parts[0] >= 1000) return fill(t('validation.dateNoSuchDay'), { date: value.trim() });
    return fill(t('validation.dateFormat'), { pattern: t('common.datePlaceholder') });
  }
  if (limits.max && iso > limits.max) return fill(t('validation.dateMax'), { date: formatDate(limits.max, language) });
  if (limits.min && iso < limits.min) return fill(t('validation.dateMin'), { date: formatDate(limits.min, language) });
  return null;
}
