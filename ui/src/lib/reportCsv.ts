// The reports page's date ranges and its CSV files. Data cells are always quoted, and a value that a
// spreadsheet would run as a formula gets an apostrophe in front; labels are quoted only when they
// must be.
import { dateText } from './dates';

export type RangeKind = 'week' | 'month' | 'quarter' | 'year' | 'custom';
export const RANGE_KINDS: readonly RangeKind[] = ['week', 'month', 'quarter', 'year', 'custom'];

/** The dates a range kind covers up to `now` (both included), or null for a custom range. */
export function resolveReportRange(kind: RangeKind, now: Date = new Date()): { start: string; end: string } | null {
  const end = dateText(now);
  const y = now.getFullYear();
  const m = now.getMonth();
  switch (kind) {
    case 'week':
      return { start: dateText(new Date(y, m, now.getDate() - 6)), end };
    case 'month':
      return { start: dateText(new Date(y, m, 1)), end };
    case 'quarter':
      return { start: dateText(new Date(y, Math.floor(m / 3) * 3, 1)), end };
    case 'year':
      return { start: dateText(new Date(y, 0, 1)), end };
    default:
      return null;
  }
}

const FORMULA_START = /^[=+\-@\t\r\n]/;

/** A data cell: always in double quotes, inner quotes doubled, formula starts neutralised. */
export function csvCell(value: string | number | null | undefined): string {
  if (typeof value === 'number') return Number.isFinite(value) ? String(value) : '';
  const text = value ?? '';
  const safe = FORMULA_START.test(text) ? `'${text}` : text;
  return `"${safe.replace(/"/g, '""')}"`;
}

/** A header or metric name: bare unless it holds a quote, comma or line break (or begins with a formula sign). */
export function csvLabel(label: string): string {
  if (/[",\r\n]/.test(label) || FORMULA_START.test(label)) return csvCell(label);
  return label;
}

/** Lines joined by line feeds, then an empty line and the period the file covers. */
export function csvFile(lines: readonly string[], periodLabel: string, period: string): string {
  return [...lines, '', `${csvLabel(periodLabel)},${csvCell(period)}`].join('\n') + '\n';
}
