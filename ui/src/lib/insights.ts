// The figures of the financial insights board, from the six-month series of money received and
// material cost: growth against last month, the trend word, next month's projection and margins.

/** Percent change of `now` against `before`: 100 from nothing to something, 0 from nothing to nothing. */
export function growthRate(now: number, before: number): number {
  if (before === 0) return now > 0 ? 100 : 0;
  return ((now - before) / Math.abs(before)) * 100;
}

export type Trend = 'up' | 'down' | 'stable';

export function trendOf(now: number, before: number): Trend {
  if (before === 0) return now > 0 ? 'up' : 'stable';
  const rate = growthRate(now, before);
  return rate > 5 ? 'up' : rate < -5 ? 'down' : 'stable';
}

/** The least-squares line through the values (at 0 .. n-1) evaluated at n; never below 0. */
export function projectNext(values: readonly number[]): number {
  const n = values.length;
  if (n === 0) return 0;
  if (n === 1) return Math.max(0, values[0]!);
  let sx = 0;
  let sy = 0;
  let sxy = 0;
  let sxx = 0;
  values.forEach((y, x) => {
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
  });
  const spread = n * sxx - sx * sx;
  if (spread === 0) return Math.max(0, sy / n);
  const slope = (n * sxy - sx * sy) / spread;
  const intercept = (sy - slope * sx) / n;
  return Math.max(0, slope * n + intercept);
}

export function margin(profit: number, revenue: number): number {
  return revenue > 0 ? (profit / revenue) * 100 : 0;
}

/** The mean of the monthly margins over the months that took money (0 when none did). */
export function averageMargin(months: ReadonlyArray<{ revenue: number; cost: number }>): number {
  const earning = months.filter((m) => m.revenue > 0);
  if (earning.length === 0) return 0;
  return earning.reduce((sum, m) => sum + margin(m.revenue - m.cost, m.revenue), 0) / earning.length;
}

/** A percentage with one decimal and a leading "+" when not negative; "-" when not a number. */
export function signedPercent(value: number, decimals = 1): string {
  if (!Number.isFinite(value)) return '-';
  return `${value >= 0 ? '+' : ''}${value.toFixed(decimals)}%`;
}
