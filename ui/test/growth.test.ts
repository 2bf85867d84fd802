// Growth percentiles: the z-score by the LMS method and its percentile, against values worked out
// apart (exact normal distribution) from the standard's published rows for days 0 and 1826.
import { describe, expect, it } from 'vitest';
import {
  WHO_TABLES,
  ageInDays,
  growthPercentile,
  growthSex,
  lmsZScore,
  normalPercentile,
  percentileText,
  type GrowthIndicator,
  type GrowthSex,
  type GrowthTables,
  type LmsTable,
} from '../src/pages/growth/growth';

// The standard's rows for days 0 and 1826 (L, M, S); the days between are unknown to this fixture.
const ROWS: Record<GrowthIndicator, Record<GrowthSex, [number[], number[]]>> = {
  weight: { boys: [[0.3487, 3.3464, 0.14602], [-0.1506, 18.3352, 0.13517]], girls: [[0.3809, 3.2322, 0.14171], [-0.3518, 18.2179, 0.14821]] },
  height: { boys: [[1, 49.8842, 0.03795], [1, 109.9593, 0.04214]], girls: [[1, 49.1477, 0.0379], [1, 109.4189, 0.04346]] },
  headCircumference: { boys: [[1, 34.4618, 0.03686], [1, 50.7372, 0.02945]], girls: [[1, 33.8787, 0.03496], [1, 49.9225, 0.0285]] },
};

function fixtureTables(): GrowthTables {
  const out: GrowthTables = {};
  for (const [indicator, bySex] of Object.entries(ROWS) as Array<[GrowthIndicator, Record<GrowthSex, [number[], number[]]>]>) {
    const list = (sex: GrowthSex) => {
      const flat = new Array<number>(1827 * 3).fill(Number.NaN);
      flat.splice(0, 3, ...bySex[sex][0]);
      flat.splice(1826 * 3, 3, ...bySex[sex][1]);
      return flat;
    };
    const table: LmsTable = { boys: list('boys'), girls: list('girls'), boysMinAgeDays: 0, girlsMinAgeDays: 0 };
    out[indicator] = table;
  }
  return out;
}
const tables = fixtureTables();

describe('growth percentiles against the standard', () => {
  // z and percentile computed apart with the exact normal distribution.
  it.each([
    ['weight', 'boys', 0, 2.5, -1.89878, 2.8797, '3'],
    ['weight', 'boys', 0, 1.8, -3.818921, 0.0067, '<1'],
    ['weight', 'boys', 0, 3.3464, 0, 50, '50'],
    ['weight', 'girls', 0, 4.5, 2.488702, 99.3589, '>99'],
    ['weight', 'boys', 1826, 18.3352, 0, 50, '50'],
    ['weight', 'girls', 1826, 25, 2.020715, 97.8345, '98'],
    ['height', 'boys', 0, 45, -2.579994, 0.494, '<1'],
    ['height', 'girls', 1826, 100, -1.980697, 2.3813, '2'],
    ['headCircumference', 'boys', 1826, 53, 1.514378, 93.5035, '94'],
    ['headCircumference', 'girls', 0, 33, -0.741895, 22.9075, '23'],
  ] as const)('%s %s day %d value %d', (indicator, sex, day, value, z, percentile, shown) => {
    expect(lmsZScore(tables, indicator, sex, day, value)).toBeCloseTo(z, 5);
    const p = growthPercentile(tables, indicator, sex, day, value)!;
    expect(p).toBeCloseTo(percentile, 3);
    expect(percentileText(p)).toBe(shown);
  });

  it.each([
    ['day 1827, past the table', 1827, 10],
    ['a value of 0', 0, 0],
    ['a negative value', 0, -3],
    ['a value that is no number', 0, Number.NaN],
    ['a day the table has no row for', 365, 10],
  ])('gives no z-score for %s', (_what, day, value) => {
    expect(lmsZScore(tables, 'weight', 'boys', day, value)).toBeNull();
  });

  it('reads sex and age the way the page does', () => {
    expect(['male', ' M ', 'female', 'F', 'other', '', null].map(growthSex)).toEqual(['boys', 'boys', 'girls', 'girls', null, null, null]);
    expect(ageInDays('2024-01-01', '2024-01-01T23:59:00+00:00')).toBe(0);
    expect(ageInDays('2024-01-01', '2025-01-01T00:00:00+00:00')).toBe(366);
    expect(ageInDays('2024-01-02', '2024-01-01T10:00:00+00:00')).toBeNull();
    expect(ageInDays('garbage', '2024-01-01T10:00:00+00:00')).toBeNull();
    expect(normalPercentile(0)).toBeCloseTo(50, 6);
  });

  // The shipped daily tables: the standard's published rows and the worked cases.
  it('the shipped tables hold the standard by day, 0 to 1826, for both sexes', () => {
    expect(Object.keys(WHO_TABLES).sort()).toEqual(['headCircumference', 'height', 'weight']);
    for (const [indicator, bySex] of Object.entries(ROWS) as Array<[GrowthIndicator, Record<GrowthSex, [number[], number[]]>]>) {
      const table = WHO_TABLES[indicator]!;
      expect([table.boysMinAgeDays, table.girlsMinAgeDays]).toEqual([0, 0]);
      for (const sex of ['boys', 'girls'] as const) {
        expect(table[sex]).toHaveLength(1827 * 3);
        expect(table[sex].every((v) => Number.isFinite(v))).toBe(true);
        expect(table[sex].slice(0, 3)).toEqual(bySex[sex][0]);
        expect(table[sex].slice(1826 * 3)).toEqual(bySex[sex][1]);
        // Medians grow day by day, but for the newborn's weight loss on day 1 and the step from
        // length to standing height at day 731: a shifted or cut list would show elsewhere.
        const medians = table[sex].filter((_, i) => i % 3 === 1);
        const falls = medians.flatMap((m, day) => (day > 0 && m < medians[day - 1]! ? [day] : []));
        expect(falls).toEqual({ weight: [1], height: [731], headCircumference: [] }[indicator]);
      }
    }
    // Recumbent length to day 730, standing height from day 731.
    expect(WHO_TABLES.height!.boys.slice(730 * 3, 732 * 3)).toEqual([1, 87.8018, 0.03479, 1, 87.1303, 0.03508]);
  });

  it.each([
    ['a boy of 3.3464 kg on the day of birth', 'boys', 0, 3.3464, 0, 50, '50'],
    ['a boy of 2.5 kg on the day of birth', 'boys', 0, 2.5, -1.899, 2.88, '3'],
    ['a boy of 1.8 kg on the day of birth', 'boys', 0, 1.8, -3.819, 0.0067, '<1'],
    ['a boy of 365 days at 12.0 kg', 'boys', 365, 12, 2.013, 97.79, '98'],
  ] as const)('places %s as the standard does', (_what, sex, day, kg, z, percentile, shown) => {
    expect(lmsZScore(WHO_TABLES, 'weight', sex, day, kg)).toBeCloseTo(z, 3);
    const p = growthPercentile(WHO_TABLES, 'weight', sex, day, kg)!;
    expect(p).toBeCloseTo(percentile, 2);
    expect(percentileText(p)).toBe(shown);
  });

  it('gives no percentile past day 1826 and reads girls for "F"', () => {
    expect(growthPercentile(WHO_TABLES, 'weight', 'boys', 1827, 18)).toBeNull();
    expect(growthPercentile(WHO_TABLES, 'height', 'girls', 1826, 109.4189)).toBeCloseTo(50, 6);
    expect(growthSex('F')).toBe('girls');
    expect(growthPercentile(WHO_TABLES, 'headCircumference', growthSex('F')!, 0, 33.8787)).toBeCloseTo(50, 6);
  });
});
