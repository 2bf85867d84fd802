// A measurement series out of structured notes: the numeric values under one field key, dated by
// their note, and where each point lies on the small chart.
import { parseFieldValues } from './recordTemplates';

export interface SeriesPoint {
  date: string;
  value: number;
}

export interface DatedValues {
  created_at: string;
  field_values?: string | null;
}

/** A finite number, or a text that reads whole as one; anything else is no measurement. */
export function numericValue(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v !== 'string' || v.trim() === '') return null;
  const n = Number(v.trim());
  return Number.isFinite(n) ? n : null;
}

/** The points under `key`, oldest first (notes of equal time keep their order). */
export function measurementSeries(records: readonly DatedValues[], key: string): SeriesPoint[] {
  const points: SeriesPoint[] = [];
  for (const r of records) {
    const value = numericValue(parseFieldValues(r.field_values)[key]);
    if (value !== null) points.push({ date: r.created_at, value });
  }
  return points.map((p, i) => ({ p, i })).sort((a, b) => (a.p.date < b.p.date ? -1 : a.p.date > b.p.date ? 1 : a.i - b.i)).map((x) => x.p);
}

export const CHART = { width: 320, height: 80, margin: 8 } as const;

/** Where each point is drawn: spread evenly by order, larger values higher. */
export function chartPositions(points: readonly SeriesPoint[]): Array<{ x: number; y: number }> {
  const { width, height, margin } = CHART;
  const n = points.length;
  const values = points.map((p) => p.value);
  const min = Math.min(...values);
  const max = Math.max(...values);
  return points.map((p, i) => ({
    x: n === 1 ? width / 2 : margin + ((width - 2 * margin) * i) / (n - 1),
    y: max === min ? height / 2 : margin + (height - 2 * margin) * (1 - (p.value - min) / (max - min)),
  }));
}
