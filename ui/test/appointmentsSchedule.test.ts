import { afterEach, describe, expect, it } from 'vitest';
import { formatClockTime } from '../src/lib/clockTime';
import { lookup } from '../src/i18n/lookup';
import {
  addMonths,
  localToday,
  monthGrid,
  monthGridMove,
  occurrenceDates,
  slotTimes,
  stepView,
  viewRange,
  visibleHours,
  weekDays,
} from '../src/pages/appointments/schedule';

const savedTz = process.env.TZ;
afterEach(() => {
  process.env.TZ = savedTz;
});

describe('appointment book calendar arithmetic', () => {
  it('computes the same dates as the series booking', () => {
    const cases: Array<[string, string, number, string, string[]]> = [
      ['2024-01-31', 'monthly', 4, '', ['2024-01-31', '2024-02-29', '2024-03-31', '2024-04-30']],
      ['2023-01-31', 'monthly', 3, '', ['2023-01-31', '2023-02-28', '2023-03-31']],
      ['2024-12-15', 'monthly', 3, '', ['2024-12-15', '2025-01-15', '2025-02-15']],
      ['2024-02-28', 'daily', 3, '', ['2024-02-28', '2024-02-29', '2024-03-01']],
      ['2024-03-01', 'weekly', 10, '2024-03-15', ['2024-03-01', '2024-03-08', '2024-03-15']],
      ['2024-03-01', 'biweekly', 3, '', ['2024-03-01', '2024-03-15', '2024-03-29']],
      ['2024-03-01', 'weekly', 0, '', ['2024-03-01']],
      ['2024-03-01', 'weekly', Number.NaN, '', ['2024-03-01']],
      ['2024-03-01', 'yearly', 5, '', ['2024-03-01']],
      ['2024-02-30', 'weekly', 5, '', []],
      // An end date that is no date does not bound the series.
      ['2024-03-01', 'weekly', 2.9, 'soon', ['2024-03-01', '2024-03-08']],
    ];
    for (const [first, pattern, count, end, dates] of cases) expect(occurrenceDates(first, pattern, count, end), `${first} ${pattern}`).toEqual(dates);
    expect(occurrenceDates('2024-01-01', 'daily', 150, '')).toHaveLength(104);
  });

  it('steps whole calendar days across daylight-saving changes in the practice zone', () => {
    for (const tz of ['America/Mexico_City', 'America/New_York', 'Europe/Madrid', 'Australia/Sydney']) {
      process.env.TZ = tz;
      // The weeks holding the spring and autumn changes of both hemispheres.
      expect(weekDays('2026-03-11')).toEqual(['2026-03-09', '2026-03-10', '2026-03-11', '2026-03-12', '2026-03-13', '2026-03-14', '2026-03-15']);
      expect(weekDays('2026-10-25')).toEqual(['2026-10-19', '2026-10-20', '2026-10-21', '2026-10-22', '2026-10-23', '2026-10-24', '2026-10-25']);
      expect(stepView('day', '2026-03-08', 1)).toBe('2026-03-09');
      expect(stepView('day', '2026-11-01', -1)).toBe('2026-10-31');
      expect(stepView('week', '2026-03-29', 1)).toBe('2026-04-05');
      expect(occurrenceDates('2026-03-01', 'weekly', 3, '')).toEqual(['2026-03-01', '2026-03-08', '2026-03-15']);
      // Just after local midnight on the day the clocks change is still that day.
      expect(localToday(new Date(2026, 2, 8, 0, 30))).toBe('2026-03-08');
    }
  });

  it('lays out weeks from Monday and months from Sunday with blank cells', () => {
    expect(weekDays('2025-03-09')[0]).toBe('2025-03-03');
    const grid = monthGrid('2026-02-10');
    expect(grid[0]).toEqual(['2026-02-01', '2026-02-02', '2026-02-03', '2026-02-04', '2026-02-05', '2026-02-06', '2026-02-07']);
    expect(grid).toHaveLength(4);
    const march = monthGrid('2026-03-01');
    expect(march[0]![0]).toBe('2026-03-01');
    expect(march[4]!.slice(3)).toEqual([null, null, null, null]);
    expect(viewRange('month', '2024-02-10')).toEqual({ from: '2024-02-01', to: '2024-02-29' });
    expect(viewRange('week', '2026-03-11')).toEqual({ from: '2026-03-09', to: '2026-03-15' });
  });

  it('moves by a month keeping the day where the month has it', () => {
    expect(addMonths('2024-01-31', 1)).toBe('2024-02-29');
    expect(addMonths('2023-01-31', 1)).toBe('2023-02-28');
    expect(addMonths('2024-12-31', 1)).toBe('2025-01-31');
    expect(addMonths('2024-01-15', -1)).toBe('2023-12-15');
    expect(stepView('month', '2024-03-31', -1)).toBe('2024-02-29');
  });

  it('moves the month-grid focus by the keys, stopping at blank cells', () => {
    const grid = monthGrid('2026-04-01'); // 1 April 2026 is a Wednesday
    const cases: Array<[string, string, string]> = [
      ['2026-04-01', 'ArrowRight', '2026-04-02'],
      ['2026-04-01', 'ArrowLeft', '2026-04-01'],
      ['2026-04-05', 'ArrowLeft', '2026-04-04'],
      ['2026-04-02', 'ArrowUp', '2026-04-02'],
      ['2026-04-02', 'ArrowDown', '2026-04-09'],
      ['2026-04-30', 'ArrowDown', '2026-04-30'],
      ['2026-04-30', 'ArrowRight', '2026-04-30'],
      ['2026-04-02', 'Home', '2026-04-01'],
      ['2026-04-02', 'End', '2026-04-04'],
      ['2026-04-28', 'End', '2026-04-30'],
    ];
    for (const [from, key, to] of cases) expect(monthGridMove(grid, from, key), `${from} ${key}`).toBe(to);
  });

  it('shows at least the working hours and every starting hour', () => {
    expect(visibleHours([])).toEqual([7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18]);
    expect(visibleHours(['06:30', '20:00'])).toEqual([6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]);
    expect(slotTimes(9)).toEqual({ start: '09:00', end: '10:00' });
    expect(slotTimes(23)).toEqual({ start: '23:00', end: '23:59' });
    // Every page writes times with the one formatter, in the interface language.
    for (const [time, en, es] of [
      ['00:15', '12:15 AM', '12:15 a. m.'],
      ['12:00', '12:00 PM', '12:00 p. m.'],
      ['14:05', '2:05 PM', '2:05 p. m.'],
    ] as const) {
      expect(formatClockTime(time, (k) => lookup('en', k))).toBe(en);
      expect(formatClockTime(time, (k) => lookup('es', k))).toBe(es);
    }
  });
});
