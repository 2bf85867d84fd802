import { afterEach, describe, expect, it, vi } from 'vitest';
import { chooseLanguage, translateNow } from '../src/i18n/language';
import { pushPendingLanguage } from '../src/i18n/LanguageProvider';
import { fill, lookup, pluralText, pluralTextOfTotal } from '../src/i18n/lookup';
import { contrastTextColor, isLightColor, luminance } from '../src/lib/colours';
import { addMonths, ageInYears, monthLabel, parseDateOrDateTime, parseLocalDate, todayText } from '../src/lib/dates';
import { appointmentStatusLabel, auditActionLabel, entityLabel, ENTITY_TYPES, invoiceStatusLabel, lowerFirst } from '../src/lib/labels';
import { formatMoney, formatMoneyIn, resetDefaultCurrency, setDefaultCurrency } from '../src/lib/moneyFormat';
import { parseSpecialties, primarySpecialty, specialtiesFor, specialtyOptions, SPECIALTIES } from '../src/lib/specialties';

const en = (k: string, f?: string) => lookup('en', k, f);
const es = (k: string, f?: string) => lookup('es', k, f);

describe('catalogue lookup', () => {
  it('gives the text, else the fallback, else the key', () => {
    expect(lookup('es', 'common.save')).toBe('Guardar');
    expect(lookup('en', 'nope.missing', 'Fallback')).toBe('Fallback');
    expect(lookup('en', 'nope.missing')).toBe('nope.missing');
    expect(translateNow('nope.missing')).toBe('');
  });

  it('fills single and double braces and leaves unknown ones visible', () => {
    expect(fill('Minimum length is {{n}}', { n: 3 })).toBe('Minimum length is 3');
    expect(fill('{a} and {a} but {b}', { a: 'x' })).toBe('x and x but {b}');
  });

  it.each([
    ['status.peers', 1, undefined, undefined, '1 peer'],
    ['status.peers', 2, undefined, undefined, '2 peers'],
    ['status.peers', 0, undefined, undefined, '0 peers'],
    ['nope.items', 1, '{count} items', undefined, '1 items'],
    ['nope.items', 1, '{count} items', '{count} item', '1 item'],
    ['nope.days', 3, 'in {days} days ({n})', undefined, 'in 3 days (3)'],
  ])('pluralText(%s, %i)', (key, count, fallback, one, expected) => {
    expect(pluralText(en, key, count, fallback, one)).toBe(expected);
  });

  it('has a form with a total', () => {
    expect(pluralTextOfTotal(en, 'nope.x', 2, 2 + 3, '{n} of {total}')).toBe('2 of 5');
  });
});

describe('language choice', () => {
  afterEach(() => vi.restoreAllMocks());
  const withNavigator = (language: string, languages: string[] = [language]) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(language);
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(languages);
  };

  it.each([
    ['es-AR', null, 'es'],
    ['pt-BR', null, 'en'],
    ['ES', null, 'es'],
    ['es-MX', 'en', 'en'],
    ['en-US', 'es', 'es'],
    ['es-MX', 'fr', 'es'],
  ])('system %s, stored %s → %s', (system, stored, expected) => {
    withNavigator(system);
    if (stored) localStorage.setItem('language', stored);
    expect(chooseLanguage()).toBe(expected);
  });

  it('falls back to the first of the list', () => {
    withNavigator('', ['es-ES', 'en']);
    expect(chooseLanguage()).toBe('es');
  });
});

describe('language push', () => {
  const deps = (over: Partial<Parameters<typeof pushPendingLanguage>[0]> = {}) => ({
    signedIn: true,
    preferredLanguage: 'es',
    putMe: vi.fn(async () => undefined),
    onPushed: vi.fn(),
    logDebug: vi.fn(),
    ...over,
  });

  it('keeps the pending choice while offline and sends it at the next chance', async () => {
    localStorage.setItem('language_push_pending', 'en');
    const offline = deps({ putMe: vi.fn(async () => Promise.reject(new Error('Network error: offline'))) });
    expect(await pushPendingLanguage(offline)).toBe(false);
    expect(localStorage.getItem('language_push_pending')).toBe('en');
    expect(offline.logDebug).toHaveBeenCalledWith('[languagePush] push deferred', expect.anything());
    const online = deps();
    expect(await pushPendingLanguage(online)).toBe(true);
    expect(online.putMe).toHaveBeenCalledWith({ preferredLanguage: 'en' });
    expect(online.onPushed).toHaveBeenCalledWith('en');
    expect(localStorage.getItem('language_push_pending')).toBeNull();
  });

  it('drops a pending value that the account already has, without a request', async () => {
    localStorage.setItem('language_push_pending', 'es');
    const d = deps();
    await pushPendingLanguage(d);
    expect(d.putMe).not.toHaveBeenCalled();
    expect(localStorage.getItem('language_push_pending')).toBeNull();
  });

  it('does nothing while nobody is signed in', async () => {
    localStorage.setItem('language_push_pending', 'en');
    const d = deps({ signedIn: false });
    await pushPendingLanguage(d);
    expect(d.putMe).not.toHaveBeenCalled();
    expect(localStorage.getItem('language_push_pending')).toBe('en');
  });
});

describe('dates', () => {
  it.each([
    ['2024-01-31', 1, '2024-02-29'],
    ['2024-03-31', -1, '2024-02-29'],
    ['2023-01-31', 1, '2023-02-28'],
    ['2024-12-15', 1, '2025-01-15'],
    ['2024-05-10', -17, '2022-12-10'],
    ['2024-05', 2, '2024-07-01'],
  ])('addMonths(%s, %i) = %s', (date, months, expected) => {
    expect(addMonths(date, months)).toBe(expected);
  });

  it.each([
    ['2000-06-15', new Date(2024, 5, 15), 24],
    ['2000-06-16', new Date(2024, 5, 15), 23],
    ['2024-06-15', new Date(2024, 5, 15, 8), 0],
    ['2030-01-01', new Date(2024, 5, 15), 0],
    ['not a date', new Date(2024, 5, 15), 0],
  ])('ageInYears(%s)', (birth, today, expected) => {
    expect(ageInYears(birth, today)).toBe(expected);
  });

  it('reads local dates and timestamps', () => {
    expect(parseLocalDate('2024-02-29').getDate()).toBe(29);
    expect(parseLocalDate('2024').getMonth()).toBe(0);
    expect(parseDateOrDateTime('2024-02-29T10:00:00Z').toISOString()).toBe('2024-02-29T10:00:00.000Z');
    expect(todayText(new Date(2024, 0, 5, 23, 59))).toBe('2024-01-05');
  });

  it.each([
    ['2024-03', 'en', false, 'Mar 2024'],
    ['2024-03', 'en', true, 'Mar'],
    ['2024-03', 'es', false, 'mar 2024'],
    ['garbage', 'en', false, 'garbage'],
    ['2024-13', 'en', false, '2024-13'],
  ] as const)('monthLabel(%s, %s)', (ym, language, monthOnly, expected) => {
    expect(monthLabel(ym, language, { monthOnly }).replace('.', '')).toBe(expected);
  });
});

describe('money formatting', () => {
  afterEach(() => resetDefaultCurrency());
  const norm = (s: string) => s.replace(/\s/g, ' ');

  it.each([
    [12.5, 'es', 'mxn', '$12.50'],
    [12.5, 'en', 'mx', '$12.50'],
    [12.5, 'en', 'EUR', '€12.50'],
    [Number.NaN, 'en', 'USD', '$0.00'],
  ] as const)('formatMoneyIn(%s, %s, %s)', (amount, language, code, expected) => {
    expect(norm(formatMoneyIn(amount, language, code))).toBe(expected);
  });

  it('formats in the practice currency once the branding sets it', () => {
    expect(norm(formatMoney(1234.5, 'en'))).toBe('$1,234.50');
    setDefaultCurrency(' eur ');
    expect(norm(formatMoney(1234.5, 'en'))).toBe('€1,234.50');
    setDefaultCurrency('euro');
    expect(norm(formatMoney(1, 'en'))).toBe('€1.00');
  });
});

describe('colours', () => {
  it.each([
    ['#2563eb', 0.153, '#FFFFFF'],
    ['#22c55e', 0.411, '#000000'],
    ['ffffff', 1, '#000000'],
    ['#000000', 0, '#FFFFFF'],
    ['blue', 0, '#FFFFFF'],
  ])('%s', (colour, lum, text) => {
    expect(luminance(colour)).toBeCloseTo(lum, 3);
    expect(contrastTextColor(colour)).toBe(text);
    expect(isLightColor(colour)).toBe(text === '#000000');
  });
});

describe('labels', () => {
  it('maps coded values to catalogue texts and shows unknown values as they are', () => {
    expect(appointmentStatusLabel(es, 'no-show')).toBe(lookup('es', 'appointments.noShow'));
    expect(invoiceStatusLabel(en, 'paid')).toBe(lookup('en', 'billing.statusPaid'));
    expect(invoiceStatusLabel(en, 'weird')).toBe('weird');
    expect(auditActionLabel(en, 'sync_lww_discarded')).toBe(lookup('en', 'audit.action.sync_lww_discarded', 'Edit replaced by a newer one while syncing'));
    expect(auditActionLabel(en, 'other')).toBe('other');
  });

  it('names entities under singular and plural table names', () => {
    expect(ENTITY_TYPES).toHaveLength(53);
    expect(entityLabel(en, 'inventory_lots')).toBe(entityLabel(en, 'inventory_lot'));
    expect(entityLabel((_k, f) => f ?? '', 'patient_recare')).toBe('Recall');
    expect(entityLabel((_k, f) => f ?? '', 'visit_completions')).toBe('Appointment completion');
    expect(entityLabel(en, 'mystery')).toBe('mystery');
    expect(lowerFirst('Batch')).toBe('batch');
  });
});

describe('specialties', () => {
  it('parses stored lists and fails soft', () => {
    expect(parseSpecialties('["dental","pediatrics"]')).toEqual(['dental', 'pediatrics']);
    expect(parseSpecialties('{bad')).toEqual([]);
    expect(parseSpecialties('[1]')).toEqual([]);
    expect(parseSpecialties(null)).toEqual([]);
  });
  it('stores general as the empty list', () => {
    expect(specialtiesFor('general')).toEqual([]);
    expect(specialtiesFor('dental')).toEqual(['dental']);
    expect(primarySpecialty(['general', 'dental'])).toBe('dental');
    expect(primarySpecialty([])).toBe('general');
  });
  it('lists an unknown current value first', () => {
    expect(SPECIALTIES).toHaveLength(23);
    expect(specialtyOptions('acupuncture')[0]).toBe('acupuncture');
    expect(specialtyOptions('dental')).toHaveLength(23);
  });
});
