import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { cents, decompose, discountShown, hasAtMostTwoDecimals, lineTotal, lineTotalCents, subtotalOf, totals, type Rounding } from '../src/lib/money';
import { formatMoneyIn, formatPriceIn } from '../src/lib/moneyFormat';

// One table of cases, shared with the billing services' own tests.
const cases = JSON.parse(readFileSync(resolve(__dirname, '../../tests/data/money_cases.json'), 'utf8')) as {
  cents: Array<{ value: number; mode: Rounding; cents: number }>;
  line_totals: Array<{ price: number; quantity: number; cents: number }>;
  subtotals: Array<{ lines: Array<{ unit_price: number; quantity: number }>; cents: number }>;
  discounts_shown: Array<{ discount: number; cents: number }>;
  totals: Array<{ subtotal: number; rate: number; discount: number; base: string; rounding: string; tax_cents: number; total_cents: number }>;
  payment_two_decimals: Array<{ amount: number; ok: boolean }>;
};

const inCents = (amount: number) => Math.round(amount * 100);

describe('exact cents', () => {
  it.each(cases.cents)('cents($value, $mode) = $cents', ({ value, mode, cents: expected }) => {
    expect(cents(value, mode)).toBe(BigInt(expected));
  });

  it.each(cases.line_totals)('$quantity × $price = $cents cents', ({ price, quantity, cents: expected }) => {
    expect(lineTotalCents(price, quantity)).toBe(BigInt(expected));
    expect(inCents(lineTotal(price, quantity))).toBe(expected);
  });

  it.each(cases.subtotals)('subtotal #%# = $cents cents', ({ lines, cents: expected }) => {
    expect(inCents(subtotalOf(lines))).toBe(expected);
  });

  it.each(cases.discounts_shown)('discount $discount shown as $cents cents', ({ discount, cents: expected }) => {
    expect(inCents(discountShown(discount))).toBe(expected);
  });

  it.each(cases.totals)('$subtotal at $rate% less $discount ($base, $rounding)', (c) => {
    const r = totals(c.subtotal, c.rate, c.discount, c.base, c.rounding);
    expect(inCents(r.taxAmount)).toBe(c.tax_cents);
    expect(inCents(r.total)).toBe(c.total_cents);
  });

  it.each(cases.payment_two_decimals)('payment $amount has at most two decimals: $ok', ({ amount, ok }) => {
    expect(hasAtMostTwoDecimals(amount)).toBe(ok);
  });

  it('3 × 0.1 is exactly 0.3, unlike floating point', () => {
    expect(0.1 * 3).not.toBe(0.3);
    expect(lineTotal(0.1, 3)).toBe(0.3);
  });

  it.each([
    [1.5e21, { mantissa: 1500000000000000000000n, scale: 0 }],
    [1e-7, { mantissa: 1n, scale: 7 }],
    [-12.5, { mantissa: -125n, scale: 1 }],
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
  ])('decompose(%s)', (value, expected) => {
    expect(decompose(value)).toEqual(expected);
  });

  it('non-finite amounts count as nothing', () => {
    expect(lineTotal(Number.NaN, 2)).toBe(0);
    expect(totals(Number.NaN, 16, Number.NaN, 'pre_discount')).toEqual({ taxAmount: 0, total: 0 });
  });
});

describe('unit prices', () => {
  it('show the decimals beyond the cents they carry, so a price never reads less than its line total', () => {
    expect(formatPriceIn(0.001, 'en', 'USD')).toBe('$0.001');
    expect(formatPriceIn(0.0125, 'es', 'MXN')).toBe('$0.0125');
    expect(formatPriceIn(12.5, 'en', 'USD')).toBe('$12.50');
    expect(formatPriceIn(0.333333, 'en', 'USD')).toBe('$0.3333');
    // The line total of one such item is a cent, as the system rounds it up.
    expect(formatMoneyIn(lineTotal(0.001, 1), 'en', 'USD')).toBe('$0.01');
  });
});
