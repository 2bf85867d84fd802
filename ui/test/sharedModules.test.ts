import { afterEach, describe, expect, it } from 'vitest';
import { lookup } from '../src/i18n/lookup';
import { changedFields, sameValue } from '../src/lib/changedFields';
import { formatClockTime } from '../src/lib/clockTime';
import { amountInPracticeCurrency, ratesByCurrency, revenueInPracticeCurrency, totalsByCurrency, totalsOf } from '../src/lib/currencyTotals';
import { materialNoticeItems, serviceLineNoticeItems } from '../src/lib/duplicateNotice';
import { checkField } from '../src/lib/formRules';
import { availableStock, orderForPicker, pickerLabel } from '../src/lib/materialPicker';
import { formatMoneyWithCode, normaliseCurrency, resetDefaultCurrency, setDefaultCurrency } from '../src/lib/moneyFormat';
import { paginate, paginateItems } from '../src/lib/pagination';
import { formatQuantity, isDecimalUnit, normaliseTypedQuantity } from '../src/lib/quantity';

const en = (k: string, f?: string) => lookup('en', k, f);

describe('pagination', () => {
  it.each([
    { count: 0, size: 25, page: 0, expected: { page: 0, pageCount: 1, start: 0, end: 0, hasPages: false } },
    { count: 26, size: 25, page: 5, expected: { page: 1, pageCount: 2, start: 25, end: 26, hasPages: true } },
    { count: 10, size: 0, page: 3, expected: { page: 3, pageCount: 10, start: 3, end: 4, hasPages: true } },
    { count: 3, size: Number.NaN, page: 0, expected: { page: 0, pageCount: 3, start: 0, end: 1, hasPages: true } },
    { count: 50, size: 25.9, page: 1.7, expected: { page: 1, pageCount: 2, start: 25, end: 50, hasPages: true } },
    { count: 50, size: 25, page: -4, expected: { page: 0, pageCount: 2, start: 0, end: 25, hasPages: true } },
    { count: Number.NaN, size: 25, page: Number.POSITIVE_INFINITY, expected: { page: 0, pageCount: 1, start: 0, end: 0, hasPages: false } },
    { count: -5, size: 10, page: 0, expected: { page: 0, pageCount: 1, start: 0, end: 0, hasPages: false } },
  ])('count $count, size $size, page $page', ({ count, size, page, expected }) => {
    expect(paginate(count, size, page)).toEqual(expected);
  });

  it('slices the items of the page', () => {
    const items = Array.from({ length: 26 }, (_, i) => i);
    expect(paginateItems(items, 25, 9).items).toEqual([25]);
  });
});

describe('changed fields', () => {
  it.each([
    ['', undefined, true],
    [null, '', true],
    ['', 'x', false],
    [[1, 2], [1, 2], true],
    [{ a: 1 }, { a: 1 }, true],
    [{ a: 1 }, { a: 2 }, false],
    [1, '1', false],
    [0, '', false],
    [false, undefined, false],
    [3, 3, true],
  ])('sameValue(%j, %j) = %s', (a, b, expected) => {
    expect(sameValue(a, b)).toBe(expected);
  });

  it.each([
    { base: { note: '' }, edited: { note: undefined }, expected: {} },
    { base: { tags: ['a', 'b'] }, edited: { tags: ['a', 'b'] }, expected: {} },
    { base: { qty: 1 }, edited: { qty: '1' }, expected: { qty: '1' } },
    { base: { a: 'x', b: 'y' }, edited: { a: 'x', b: 'z', c: 'new' }, expected: { b: 'z', c: 'new' } },
    { base: { a: 'x' }, edited: { a: '' }, expected: { a: '' } },
    { base: null, edited: { a: 1, b: '' }, expected: { a: 1 } },
  ])('changedFields #%#', ({ base, edited, expected }) => {
    expect(changedFields(base as Record<string, unknown> | null, edited as Record<string, unknown>)).toEqual(expected);
  });
});

describe('clock times', () => {
  it.each([
    ['14:05', '2:05 PM'],
    ['00:30', '12:30 AM'],
    ['12:00', '12:00 PM'],
    ['9:7', '9:7 AM'],
    ['23:59:59', '11:59:59 PM'],
    ['0930', '0930'],
    ['ab:30', 'ab:30'],
    ['10:', '10:'],
    ['', ''],
  ])('%j → %j', (input, expected) => {
    expect(formatClockTime(input, en)).toBe(expected);
  });
});

describe('quantities', () => {
  it.each([
    [2.5, '2.5'],
    [3, '3'],
    [0.125, '0.13'],
    [2.004, '2'],
    [2.5, '2.5'],
    [-1.555, '-1.55'],
    [undefined, '0'],
    [null, '0'],
    [Number.NaN, '0'],
  ])('formatQuantity(%s) = %j', (value, expected) => {
    expect(formatQuantity(value as number)).toBe(expected);
  });

  it.each([
    [' ML ', true],
    ['gramos', true],
    ['Kg', true],
    ['box', false],
    ['', false],
    [undefined, false],
  ])('isDecimalUnit(%j) = %s', (unit, expected) => {
    expect(isDecimalUnit(unit)).toBe(expected);
  });

  it('floors counted units only', () => {
    expect(normaliseTypedQuantity(2.7, 'box')).toBe(2);
    expect(normaliseTypedQuantity(2.75, 'ml')).toBe(2.75);
  });
});

describe('material picker', () => {
  it.each([
    [{ name: 'a', current_stock: 5, reserved_quantity: 7 }, 0],
    [{ name: 'a', current_stock: 5, reserved_quantity: 2 }, 3],
    [{ name: 'a', current_stock: Number.NaN, reserved_quantity: 2 }, 0],
    [{ name: 'a', current_stock: 4, reserved_quantity: null }, 4],
    [{ name: 'a', current_stock: 4, reserved_quantity: Number.POSITIVE_INFINITY }, 4],
  ])('availableStock(%j) = %i', (item, expected) => {
    expect(availableStock(item)).toBe(expected);
  });

  it('lists depleted items after every item with stock to spare, each group by name', () => {
    const items = [
      { name: 'Zinc', current_stock: 5, reserved_quantity: 7, unit: 'g' },
      { name: 'alcohol', current_stock: 0 },
      { name: 'Gauze', current_stock: 3 },
      { name: 'Álgodón', current_stock: 2.5, unit: 'ml' },
    ];
    const ordered = orderForPicker(items, 'es-MX');
    expect(ordered.map((e) => [e.item.name, e.depleted])).toEqual([
      ['Álgodón', false],
      ['Gauze', false],
      ['alcohol', true],
      ['Zinc', true],
    ]);
    expect(pickerLabel(ordered[0]!, { available: '{name} ({n} {unit})', depleted: '{name}: none' })).toBe('Álgodón (2.5 ml)');
    expect(pickerLabel(ordered[3]!, { available: '{name} ({n} {unit})', depleted: '{name}: none' })).toBe('Zinc: none');
  });
});

describe('currency totals', () => {
  afterEach(() => resetDefaultCurrency());

  it('groups by valid code, practice currency first, invalid codes under it', () => {
    setDefaultCurrency('USD');
    const totals = totalsByCurrency([
      { currency: 'usd', amount: 10 },
      { currency: 'EUR', amount: 5 },
      { currency: 'E1', amount: 2 },
      { currency: ' mxn ', amount: Number.NaN },
      { currency: 'ARS', amount: 1 },
    ]);
    expect(totals).toEqual([
      { currency: 'USD', amount: 12 },
      { currency: 'ARS', amount: 1 },
      { currency: 'EUR', amount: 5 },
      { currency: 'MXN', amount: 0 },
    ]);
    expect(amountInPracticeCurrency(totals)).toBe(12);
  });

  it('never mixes another currency into practice-currency figures', () => {
    setDefaultCurrency('MXN');
    expect(revenueInPracticeCurrency({ revenue_by_currency: [{ currency: 'USD', amount: 100 }] })).toBe(0);
    expect(revenueInPracticeCurrency({ revenue_by_currency: [{ currency: 'mxn', amount: 70 }, { currency: 'USD', amount: 1 }] })).toBe(70);
    expect(revenueInPracticeCurrency({})).toBe(0);
  });

  it('computes rates per currency, 0 where nothing was invoiced', () => {
    setDefaultCurrency('USD');
    const num = totalsOf([{ c: 'USD', a: 25 }, { c: 'EUR', a: 3 }], (r) => r.c, (r) => r.a);
    const den = totalsOf([{ c: 'USD', a: 100 }, { c: 'CAD', a: 4 }], (r) => r.c, (r) => r.a);
    expect(ratesByCurrency(num, den)).toEqual([
      { currency: 'USD', percent: 25 },
      { currency: 'CAD', percent: 0 },
      { currency: 'EUR', percent: 0 },
    ]);
  });

  it.each([
    [' usd', 'USD'],
    ['eur', 'EUR'],
    ['EU', null],
    ['E1R', null],
    [null, null],
  ])('normaliseCurrency(%j) = %j', (code, expected) => {
    expect(normaliseCurrency(code)).toBe(expected);
  });

  it('shows the code, or the code and two decimals when the formatter refuses it', () => {
    expect(formatMoneyWithCode(12.5, 'en', 'EUR').replace(/\s/g, ' ')).toBe('EUR 12.50');
    expect(formatMoneyWithCode(Number.NaN, 'en', 'EUR').replace(/\s/g, ' ')).toBe('EUR 0.00');
    expect(formatMoneyWithCode(3, 'en', '$$$')).toBe('$$$ 3.00');
  });
});

describe('form rules', () => {
  it.each([
    ['   ', { required: true }, 'This field is required'],
    ['   ', { minLength: 3 }, null],
    [undefined, { required: true }, 'This field is required'],
    ['ab', { required: true, minLength: 3, maxLength: 1 }, 'Minimum length is 3'],
    ['abcd', { maxLength: 3, pattern: /^\d+$/ }, 'Maximum length is 3'],
    [4, { min: 5, max: 1 }, 'Minimum value is 5'],
    [9, { max: 8 }, 'Maximum value is 8'],
    ['abc', { pattern: /^\d+$/ }, 'Invalid format'],
    ['abc', { custom: (v: unknown) => (v === 'abc' ? 'No abc' : null) }, 'No abc'],
    ['123', { pattern: /^\d+$/, custom: () => null }, null],
  ] as const)('%j with %j', (value, rules, expected) => {
    expect(checkField(value, rules as never, en)).toBe(expected);
  });
});

describe('duplicate notices', () => {
  const money = (n: number) => `$${n.toFixed(2)}`;
  it('chooses the sentence per line', () => {
    const items = [{ service_name: 'Cleaning', kept_fees: [50, 60], kept_is_legacy: false, set_aside_fee: 55 }];
    expect(serviceLineNoticeItems({ invoices_to_review: [], items }, en, money, 'en')).toEqual([
      'Cleaning: the line added first ($50.00 and $60.00) is kept; the line set aside had $55.00.',
    ]);
    expect(serviceLineNoticeItems({ invoices_to_review: ['A-1', 'A-2'], items }, en, money, 'en')[0]).toBe(
      'Cleaning: this visit now lists $50.00 and $60.00; the line set aside had $55.00. An invoice for this visit does not match these fees. Invoices to review: A-1 and A-2.',
    );
    expect(serviceLineNoticeItems({ invoices_to_review: [], items: [{ ...items[0]!, kept_is_legacy: true }] }, en, money, 'en')[0]).toContain(
      'what was recorded before the update',
    );
  });

  it('names differing notes only when the quantities agree', () => {
    const q = (n: number) => String(n);
    const base = { item_name: 'Gauze', kept_quantities: [2], kept_is_legacy: false, set_aside_quantity: 2.0000000001, notes_differ: true };
    expect(materialNoticeItems([base], en, q, 'en')).toEqual(['Gauze: the entry set aside has different notes.']);
    expect(materialNoticeItems([{ ...base, set_aside_quantity: 3 }], en, q, 'en')).toEqual([
      'Gauze: the entry added first (2) is in use; the entry set aside had 3.',
    ]);
    expect(materialNoticeItems([{ ...base, set_aside_quantity: 3, kept_is_legacy: true }], en, q, 'en')[0]).toContain('before the update');
  });
});
