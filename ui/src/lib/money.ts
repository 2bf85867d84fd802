// Exact decimal arithmetic for amounts: numbers are read from their shortest decimal text and
// every product and division is done on integers, so 3 × 0.1 is 0.30 and never 0.30000000000000004.

export type Rounding = 'up' | 'down' | 'nearest';

export interface Decimal {
  mantissa: bigint;
  scale: number;
}

/** value = mantissa ÷ 10^scale, from the number's shortest text; null when not finite. */
export function decompose(value: number): Decimal | null {
  if (typeof value !== 'number' || !Number.isFinite(value)) return null;
  const m = /^(-?)(\d+)(?:\.(\d+))?(?:e([+-]?\d+))?$/i.exec(String(value));
  if (!m) return null;
  const digits = m[2]! + (m[3] ?? '');
  let scale = (m[3] ?? '').length - Number(m[4] ?? 0);
  let mantissa = BigInt(digits);
  if (scale < 0) {
    mantissa *= 10n ** BigInt(-scale);
    scale = 0;
  }
  if (m[1] === '-') mantissa = -mantissa;
  return { mantissa, scale };
}

const pow10 = (n: number) => 10n ** BigInt(n);

function floorDiv(n: bigint, d: bigint): bigint {
  const q = n / d;
  return n % d !== 0n && n < 0n ? q - 1n : q;
}

/** n ÷ d (d > 0) rounded; a remainder within a millionth of the divisor counts as exact. */
export function roundDiv(n: bigint, d: bigint, mode: Rounding): bigint {
  const q = floorDiv(n, d);
  const r = n - q * d;
  if (r === 0n || r * 1_000_000n <= d) return q;
  if ((d - r) * 1_000_000n <= d || mode === 'up') return q + 1n;
  if (mode === 'down') return q;
  return 2n * r > d || (2n * r === d && n >= 0n) ? q + 1n : q;
}

/** The value in whole cents; 0 when it has no decomposition. */
export function cents(value: number, mode: Rounding): bigint {
  const d = decompose(value);
  if (!d) return 0n;
  return roundDiv(d.mantissa * 100n, pow10(d.scale), mode);
}

/** Price × quantity in cents, rounded up; 0 when either has no decomposition. */
export function lineTotalCents(price: number, quantity: number): bigint {
  const p = decompose(price);
  const q = decompose(quantity);
  if (!p || !q) return 0n;
  return roundDiv(p.mantissa * q.mantissa * 100n, pow10(p.scale + q.scale), 'up');
}

export const fromCents = (c: bigint): number => Number(c) / 100;

export function lineTotal(price: number, quantity: number): number {
  return fromCents(lineTotalCents(price, quantity));
}

export function subtotalOf(lines: ReadonlyArray<{ unit_price: number; quantity: number }>): number {
  return fromCents(lines.reduce((sum, l) => sum + lineTotalCents(l.unit_price, l.quantity), 0n));
}

export function discountShown(discount: number): number {
  return fromCents(cents(discount, 'down'));
}

export interface Totals {
  taxAmount: number;
  total: number;
}

const max0 = (v: bigint) => (v < 0n ? 0n : v);

export function totals(subtotal: number, rate: number, discount: number, base: string, rounding?: string | null): Totals {
  const mode: Rounding = rounding === 'up' || rounding === 'down' ? rounding : 'nearest';
  const s = cents(subtotal, 'up');
  const d = max0(cents(discount, 'down'));
  const taxable = base === 'post_discount' ? max0(s - d) : s;
  const r = decompose(rate);
  const tax = r ? roundDiv(taxable * r.mantissa, pow10(r.scale + 2), mode) : 0n;
  const total = max0(s + tax - d);
  return { taxAmount: fromCents(tax), total: fromCents(total) };
}

/** A payment amount may carry at most two decimals. */
export function hasAtMostTwoDecimals(amount: number): boolean {
  const d = decompose(amount);
  return d !== null && d.scale <= 2;
}
