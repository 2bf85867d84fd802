import { defaultCurrency, normaliseCurrency } from './moneyFormat';

export { normaliseCurrency };

export interface CurrencyAmount {
  currency: string;
  amount: number;
}

/** Practice currency first, then the others alphabetically. */
export function currencyOrder(codes: Iterable<string>, practice = defaultCurrency()): string[] {
  const set = new Set(codes);
  const others = [...set].filter((c) => c !== practice).sort();
  return set.has(practice) ? [practice, ...others] : others;
}

export function totalsOf<T>(list: readonly T[], currencyOf: (row: T) => unknown, amountOf: (row: T) => unknown): CurrencyAmount[] {
  const practice = defaultCurrency();
  const sums = new Map<string, number>();
  for (const row of list) {
    const code = normaliseCurrency(currencyOf(row)) ?? practice;
    const a = amountOf(row);
    const amount = typeof a === 'number' && Number.isFinite(a) ? a : 0;
    sums.set(code, (sums.get(code) ?? 0) + amount);
  }
  return currencyOrder(sums.keys(), practice).map((currency) => ({ currency, amount: sums.get(currency)! }));
}

export function totalsByCurrency(rows: ReadonlyArray<{ currency?: unknown; amount?: unknown }>): CurrencyAmount[] {
  return totalsOf(rows, (r) => r.currency, (r) => r.amount);
}

export function amountInPracticeCurrency(totals: readonly CurrencyAmount[]): number {
  return totals.find((t) => t.currency === defaultCurrency())?.amount ?? 0;
}

export function revenueInPracticeCurrency(row: { revenue_by_currency?: ReadonlyArray<{ currency?: unknown; amount?: unknown }> | null }): number {
  return amountInPracticeCurrency(totalsByCurrency(row.revenue_by_currency ?? []));
}

export interface CurrencyRate {
  currency: string;
  percent: number;
}

export function ratesByCurrency(numerators: readonly CurrencyAmount[], denominators: readonly CurrencyAmount[]): CurrencyRate[] {
  const num = new Map(numerators.map((t) => [t.currency, t.amount]));
  const den = new Map(denominators.map((t) => [t.currency, t.amount]));
  return currencyOrder([...num.keys(), ...den.keys()]).map((currency) => {
    const d = den.get(currency) ?? 0;
    return { currency, percent: d > 0 ? ((num.get(currency) ?? 0) / d) * 100 : 0 };
  });
}
