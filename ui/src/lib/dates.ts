import { addMonths as addMonthsFns, differenceInCalendarYears, format, isValid } from 'date-fns';
import { localeOf, type Language } from '../i18n/catalogue';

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
