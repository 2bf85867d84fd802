// Calendar arithmetic of the appointment book. Dates are the practice's calendar dates
// ("YYYY-MM-DD") and times its wall-clock times ("HH:MM"); every step is done on the date's
// numbers (through UTC, which has no daylight-saving changes), so a day is always one calendar day,
// also on the days the clocks go forward or back.

export interface Ymd {
  y: number;
  m: number; // 1..12
  d: number;
}

const DATE = /^(\d{4})-(\d{1,2})-(\d{1,2})$/;

export function daysInMonth(y: number, m: number): number {
  return new Date(Date.UTC(y, m, 0)).getUTCDate();
}

export function parseYmd(text: string): Ymd | null {
  const match = DATE.exec(text);
  if (!match) return null;
  const y = Number(match[1]);
  const m = Number(match[2]);
  const d = Number(match[3]);
  if (m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return null;
  return { y, m, d };
}

export function formatYmd({ y, m, d }: Ymd): string {
  return `${String(y).padStart(4, '0')}-${String(m).padStart(2, '0')}-${String(d).padStart(2, '0')}`;
}

function toUtc(date: string): Date {
  const p = parseYmd(date);
  if (!p) throw new Error(`not a date: ${date}`);
  return new Date(Date.UTC(p.y, p.m - 1, p.d));
}

function fromUtc(t: Date): string {
  return formatYmd({ y: t.getUTCFullYear(), m: t.getUTCMonth() + 1, d: t.getUTCDate() });
}

export function addDays(date: string, days: number): string {
  const t = toUtc(date);
  t.setUTCDate(t.getUTCDate() + days);
  return fromUtc(t);
}

/** 0 = Sunday .. 6 = Saturday. */
export function weekday(date: string): number {
  return toUtc(date).getUTCDay();
}

/** The same day of month `months` later, on the month's last day when it is shorter. */
export function addMonths(date: string, months: number): string {
  const p = parseYmd(date)!;
  const index = p.y * 12 + (p.m - 1) + months;
  const y = Math.floor(index / 12);
  const m = (index % 12) + 1;
  return formatYmd({ y, m, d: Math.min(p.d, daysInMonth(y, m)) });
}

/** The calendar date of `now` where the program runs (the practice's zone). */
export function localToday(now: Date = new Date()): string {
  return formatYmd({ y: now.getFullYear(), m: now.getMonth() + 1, d: now.getDate() });
}

/** Monday .. Sunday of the week holding the date. */
export function weekDays(date: string): string[] {
  const monday = addDays(date, -((weekday(date) + 6) % 7));
  return Array.from({ length: 7 }, (_, i) => addDays(monday, i));
}

/** The month's weeks, Sunday first; null fills the cells before the 1st and after the last day. */
export function monthGrid(date: string): Array<Array<string | null>> {
  const p = parseYmd(date)!;
  const first = formatYmd({ y: p.y, m: p.m, d: 1 });
  const cells: Array<string | null> = Array.from({ length: weekday(first) }, () => null);
  for (let d = 1; d <= daysInMonth(p.y, p.m); d++) cells.push(formatYmd({ y: p.y, m: p.m, d }));
  while (cells.length % 7 !== 0) cells.push(null);
  const weeks: Array<Array<string | null>> = [];
  for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7));
  return weeks;
}

export type CalendarView = 'day' | 'week' | 'month';

/** The first and last date a view shows: the calendar asks the book for these alone. */
export function viewRange(view: CalendarView, date: string): { from: string; to: string } {
  if (view === 'day') return { from: date, to: date };
  if (view === 'week') {
    const days = weekDays(date);
    return { from: days[0]!, to: days[6]! };
  }
  const p = parseYmd(date)!;
  return { from: formatYmd({ y: p.y, m: p.m, d: 1 }), to: formatYmd({ y: p.y, m: p.m, d: daysInMonth(p.y, p.m) }) };
}

/** Previous / next in a view: a day, a week, or a month keeping the day of month where it exists. */
export function stepView(view: CalendarView, date: string, direction: 1 | -1): string {
  if (view === 'day') return addDays(date, direction);
  if (view === 'week') return addDays(date, 7 * direction);
  return addMonths(date, direction);
}

/** The hour a time starts in ("09:30" -> 9); null when it is not a time. */
export function hourOf(time: string): number | null {
  const match = /^(\d{1,2}):(\d{2})/.exec(time);
  if (!match) return null;
  const h = Number(match[1]);
  return h >= 0 && h <= 23 ? h : null;
}

/** The hours a day or week grid shows: at least 7 .. 18, widened to every appointment's start. */
export function visibleHours(starts: readonly string[]): number[] {
  let first = 7;
  let last = 18;
  for (const s of starts) {
    const h = hourOf(s);
    if (h === null) continue;
    first = Math.min(first, h);
    last = Math.max(last, h);
  }
  first = Math.max(0, first);
  last = Math.min(23, last);
  return Array.from({ length: last - first + 1 }, (_, i) => first + i);
}

/** A new booking at an empty hour: that hour to one hour later, 23:59 for the last hour. */
export function slotTimes(hour: number): { start: string; end: string } {
  const two = (n: number) => String(n).padStart(2, '0');
  return { start: `${two(hour)}:00`, end: hour >= 23 ? '23:59' : `${two(hour + 1)}:00` };
}

export type RepeatPattern = 'none' | 'daily' | 'weekly' | 'biweekly' | 'monthly';

/**
 * The dates a repeating booking will have, by the same rule as the booking itself: the count is
 * truncated and kept within 1 .. 104; monthly keeps the first date's day of month; nothing after a
 * valid end date.
 */
export function occurrenceDates(first: string, pattern: string, count: number, endDate: string): string[] {
  const start = parseYmd(first);
  if (!start) return [];
  const limit = Number.isFinite(count) ? Math.min(104, Math.max(1, Math.trunc(count))) : 1;
  const end = parseYmd(endDate) ? endDate : null;
  const dates = [first.length === 10 ? first : formatYmd(start)];
  const step: Record<string, ((d: string) => string) | undefined> = {
    daily: (d) => addDays(d, 1),
    weekly: (d) => addDays(d, 7),
    biweekly: (d) => addDays(d, 14),
  };
  if (!['daily', 'weekly', 'biweekly', 'monthly'].includes(pattern)) return dates;
  for (let i = 1; i < limit; i++) {
    const next =
      pattern === 'monthly' ? addMonths(formatYmd(start), i) : step[pattern]!(dates[dates.length - 1]!);
    if (end && next > end) break;
    dates.push(next);
  }
  return dates;
}

// Text marks beside the status colour, readable without it. The check mark (U+2713) and
// the multiplication x (U+2715) are plain text characters without an emoji form; they are written
// as escapes because their block also holds emoji, which the interface's sources never contain.
export const STATUS_MARKS: Record<string, string> = {
  scheduled: '\u25CB',
  confirmed: '\u25CF',
  completed: '\u2713',
  cancelled: '\u2715',
  'no-show': '\u25B2',
};

export const STATUS_LABEL_KEYS: Record<string, string> = {
  scheduled: 'appointments.scheduled',
  confirmed: 'appointments.confirmed',
  completed: 'appointments.completed',
  cancelled: 'appointments.cancelled',
  'no-show': 'appointments.noShow',
};

export const TYPE_LABEL_KEYS: Record<string, string> = {
  consultation: 'appointments.consultation',
  'follow-up': 'appointments.followUp',
  procedure: 'appointments.procedure',
  emergency: 'appointments.emergency',
  checkup: 'appointments.checkup',
  other: 'appointments.other',
};

export const CLOSED_STATUSES: ReadonlySet<string> = new Set(['completed', 'cancelled', 'no-show']);

/** Month-grid keyboard: the cell the focus moves to, or the same one where the move stops. */
export function monthGridMove(grid: ReadonlyArray<ReadonlyArray<string | null>>, date: string, key: string): string {
  const cells = grid.flat();
  const at = cells.indexOf(date);
  if (at < 0) return date;
  const days = cells.filter((c): c is string => c !== null);
  const dayIndex = days.indexOf(date);
  switch (key) {
    case 'ArrowRight':
      return days[Math.min(days.length - 1, dayIndex + 1)]!;
    case 'ArrowLeft':
      return days[Math.max(0, dayIndex - 1)]!;
    case 'ArrowDown':
    case 'ArrowUp': {
      const target = cells[at + (key === 'ArrowDown' ? 7 : -7)];
      return target ?? date;
    }
    case 'Home':
    case 'End': {
      const row = grid[Math.floor(at / 7)]!.filter((c): c is string => c !== null);
      return (key === 'Home' ? row[0] : row[row.length - 1]) ?? date;
    }
    default:
      return date;
  }
}
