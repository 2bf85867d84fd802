// Growth measurements against the WHO Child Growth Standards (2006): the z-score of a value by the
// LMS method on the standard's daily tables, and its percentile.

export const GROWTH_FIELD_KEYS = ['weight', 'height', 'headCircumference'] as const;
export type GrowthIndicator = (typeof GROWTH_FIELD_KEYS)[number];
export const GROWTH_UNITS: Record<GrowthIndicator, string> = { weight: 'kg', height: 'cm', headCircumference: 'cm' };
export type GrowthSex = 'boys' | 'girls';

/** One indicator's table: L, M and S for each day of age, flat, from the first age on. */
export interface LmsTable {
  boys: number[];
  girls: number[];
  boysMinAgeDays: number;
  girlsMinAgeDays: number;
}
export type GrowthTables = Partial<Record<GrowthIndicator, LmsTable>>;

// The standard's daily tables, as data files beside this module (one per indicator, named by it).
const shipped = import.meta.glob<LmsTable>('./standards/*.json', { eager: true, import: 'default' });

function shippedTables(): GrowthTables {
  const out: GrowthTables = {};
  for (const [path, table] of Object.entries(shipped)) {
    const name = path.replace(/^.*\//, '').replace(/\.json$/, '');
    if ((GROWTH_FIELD_KEYS as readonly string[]).includes(name)) out[name as GrowthIndicator] = table;
  }
  return out;
}

export const WHO_TABLES: GrowthTables = shippedTables();

export function growthSex(gender: string | null | undefined): GrowthSex | null {
  const g = (gender ?? '').trim().toLowerCase();
  if (g === 'male' || g === 'm') return 'boys';
  if (g === 'female' || g === 'f') return 'girls';
  return null;
}

const DAY_MS = 86_400_000;

/** Whole days from birth to the measurement; none when either is unreadable or it is negative. */
export function ageInDays(birth: string | null | undefined, measuredAt: string): number | null {
  if (!birth) return null;
  const b = birth.length <= 10 ? Date.parse(`${birth}T00:00:00Z`) : Date.parse(birth);
  const m = Date.parse(measuredAt);
  if (!Number.isFinite(b) || !Number.isFinite(m)) return null;
  const days = Math.floor((m - b) / DAY_MS);
  return days < 0 ? null : days;
}

export function lmsZScore(tables: GrowthTables, indicator: GrowthIndicator, sex: GrowthSex, ageDays: number, value: number): number | null {
  const table = tables[indicator];
  if (!table || !Number.isFinite(value) || value <= 0 || !Number.isFinite(ageDays)) return null;
  const list = table[sex];
  const row = Math.floor(ageDays) - (sex === 'boys' ? table.boysMinAgeDays : table.girlsMinAgeDays);
  if (row < 0 || (row + 1) * 3 > list.length) return null;
  const [L, M, S] = [list[row * 3], list[row * 3 + 1], list[row * 3 + 2]] as [number, number, number];
  if (![L, M, S].every(Number.isFinite)) return null;
  return L === 0 ? Math.log(value / M) / S : ((value / M) ** L - 1) / (L * S);
}

/** erf by Abramowitz and Stegun 7.1.26, for a ≥ 0. */
function erf(a: number): number {
  const t = 1 / (1 + 0.3275911 * a);
  return 1 - ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t * Math.exp(-a * a);
}

export function normalPercentile(z: number): number {
  const sign = z < 0 ? -1 : 1;
  return 50 * (1 + sign * erf(Math.abs(z) / Math.SQRT2));
}

export function growthPercentile(tables: GrowthTables, indicator: GrowthIndicator, sex: GrowthSex, ageDays: number, value: number): number | null {
  const z = lmsZScore(tables, indicator, sex, ageDays, value);
  return z === null ? null : normalPercentile(z);
}

/** "<1", ">99" or the whole percentile. */
export function percentileText(p: number): string {
  if (p < 1) return '<1';
  if (p > 99) return '>99';
  return String(Math.round(p));
}
