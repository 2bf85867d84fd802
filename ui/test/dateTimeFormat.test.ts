// The one way dates and times are written: every list, notice, backup, trail and invoice line goes
// through these, in the interface language.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { formatDate, formatDateAndTime, formatDateTime, formatStoredLineText, formatTime } from '../src/lib/dates';
import { noticeMessage, notificationAge } from '../src/shell/frame/notificationTexts';
import { formatWhen } from '../src/pages/reminders/RemindersPage';
import { chartDate, chartMoment } from '../src/pages/patients/chartModel';
import { measurementDate } from '../src/shared/TrendChart';

// Moments are read in a zone other than UTC, so a time shown without conversion is caught.
let zone: string | undefined;
beforeEach(() => {
  zone = process.env.TZ;
  process.env.TZ = 'America/Mexico_City';
});
afterEach(() => {
  process.env.TZ = zone;
});

describe('dates and times in the interface language', () => {
  it.each([
    ['2026-12-29', 'en', '12/29/2026'],
    ['2026-12-29', 'es', '29/12/2026'],
    ['2026-02-03', 'es', '03/02/2026'],
    // A moment is its local date: 03:00 UTC on the 30th is still the 29th in Mexico City.
    ['2026-12-30T03:00:00Z', 'en', '12/29/2026'],
    // The database's own form is UTC.
    ['2026-12-30 03:00:00', 'es', '29/12/2026'],
    ['not a date', 'en', 'not a date'],
    ['', 'en', ''],
  ] as const)('formatDate(%s, %s) is %s', (value, language, shown) => {
    expect(formatDate(value, language)).toBe(shown);
  });

  it.each([
    ['11:00', 'en', '11:00 AM'],
    ['11:00', 'es', '11:00 a. m.'],
    ['00:05', 'en', '12:05 AM'],
    ['12:30', 'es', '12:30 p. m.'],
    ['23:59:00', 'en', '11:59 PM'],
    ['25:00', 'en', '25:00'],
    ['later', 'es', 'later'],
  ] as const)('formatTime(%s, %s) is %s', (value, language, shown) => {
    expect(formatTime(value, language)).toBe(shown);
  });

  it('writes a moment as its local date and time, and in UTC when asked', () => {
    expect(formatDateTime('2026-12-29T17:00:00Z', 'en')).toBe('12/29/2026 11:00 AM');
    expect(formatDateTime('2026-12-29T17:00:00Z', 'es')).toBe('29/12/2026 11:00 a. m.');
    // A backup's listed time: the database form, UTC.
    expect(formatDateTime('2026-12-29 17:00:00', 'en')).toBe('12/29/2026 11:00 AM');
    // The audit trail keeps UTC and says so.
    expect(formatDateTime('2026-12-29T17:00:00.123456Z', 'es', { utc: true })).toBe('29/12/2026 5:00 p. m. UTC');
    expect(formatDateTime(Date.UTC(2026, 11, 29, 17, 0), 'en')).toBe('12/29/2026 11:00 AM');
    expect(formatDateTime('soon', 'en')).toBe('soon');
    // A log entry keeps its seconds, in either clock.
    expect(formatDateTime('2026-12-29T17:00:07.5Z', 'en', { seconds: true })).toBe('12/29/2026 11:00:07 AM');
    expect(formatDateTime('2026-12-29T06:04:09Z', 'es', { utc: true, seconds: true })).toBe('29/12/2026 6:04:09 a. m. UTC');
    expect(formatDateAndTime('2026-12-29', '14:05', 'es')).toBe('29/12/2026 2:05 p. m.');
  });

  it('gives the pages the same forms', () => {
    expect(measurementDate('2026-12-29', 'es')).toBe('29/12/2026');
    expect(chartDate('2026-12-29', 'en')).toBe('12/29/2026');
    expect(chartMoment('2026-12-29T17:00:00Z', 'es')).toBe('29/12/2026 11:00 a. m.');
    expect(formatWhen('2026-12-29T11:00:00', 'en')).toEqual({ date: '12/29/2026', time: '11:00 AM' });
    expect(notificationAge('2026-11-01T12:00:00Z', Date.parse('2026-12-29T12:00:00Z'), 'es', 'Justo ahora')).toBe('01/11/2026');
  });

  it('shows the time a reminder or an assignment stored as every list writes it', () => {
    expect(noticeMessage('appointment_reminder', '12/29/2026 at 11:00', 'en')).toBe('12/29/2026 at 11:00 AM');
    expect(noticeMessage('appointment_reminder', '29/12/2026 a las 16:30', 'es')).toBe('29/12/2026 a las 4:30 p. m.');
    expect(noticeMessage('appointment_assignment', 'Ana has assigned you an appointment with Eva Sanz on 12/29/2026 at 09:00', 'en')).toBe(
      'Ana has assigned you an appointment with Eva Sanz on 12/29/2026 at 9:00 AM',
    );
    // Other notices keep their text: a quantity such as "10:30" is not a time there.
    expect(noticeMessage('low_stock', 'Gauze at 10:30 available', 'en')).toBe('Gauze at 10:30 available');
  });

  it('shows the visit date the system wrote at the end of an invoice line in the language', () => {
    expect(formatStoredLineText('Dental cleaning - 2026-12-29', 'en')).toBe('Dental cleaning - 12/29/2026');
    expect(formatStoredLineText('Limpieza dental - 2026-12-29', 'es')).toBe('Limpieza dental - 29/12/2026');
    // A visit without a service line is named by its type, stored as its code.
    expect(formatStoredLineText('consultation - 2026-02-03', 'es')).toBe('Consulta - 03/02/2026');
    expect(formatStoredLineText('follow-up - 2026-02-03', 'en')).toBe('Follow-up - 02/03/2026');
    // Only a date closing the line, after " - ", is the visit's.
    expect(formatStoredLineText('Kit 2026-12-29 spare', 'en')).toBe('Kit 2026-12-29 spare');
    expect(formatStoredLineText('Lot 2026-12-29', 'en')).toBe('Lot 2026-12-29');
  });
});
