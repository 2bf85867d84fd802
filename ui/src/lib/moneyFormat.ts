import { localeOf, type Language } from '../i18n/catalogue';

let practiceCurrency = 'USD';

/** The trimmed, upper-cased code when it is three letters A to Z, else null. */
export function normaliseCurrency(code: unknown): string | null {
  if (typeof code !== 'string') return null;
  const c = code.trim().toUpperCase();
  return /^[A-Z]{3}$/.test(c) ? c : null;
}

/** The practice currency: the branding's default currency, "USD" until one is set. */
export function defaultCurrency(): string {
  return practiceCurrency;
}

/** Called by the branding holder; an invalid code leaves the current one. */
export function setDefaultCurrency(code: unknown): void {
  const c = normaliseCurrency(code);
  if (c) practiceCurrency = c;
}

export function resetDefaultCurrency(): void {
  practiceCurrency = 'USD';
}

function format(amount: number, language: Language, currency: string, display: 'symbol' | 'code', digits?: number): string {
  const value = Number.isFinite(amount) ? amount : 0;
  const fraction = digits === undefined ? {} : { maximumFractionDigits: digits };
  try {
    return new Intl.NumberFormat(localeOf(language), { style: 'currency', currency, currencyDisplay: display, ...fraction }).format(value);
  } catch {
    return new Intl.NumberFormat(localeOf(language), { style: 'currency', currency: 'USD', currencyDisplay: display, ...fraction }).format(value);
  }
}

// A price is kept to the tenth of a thousandth (a box of 1,000 gloves at 12.50 is 0.0125 a glove):
// shown cut to cents, a price of 0.001 would read 0.00 beside a line total of 0.01.
const PRICE_DIGITS = 4;

/** A unit price in the currency, with the decimals it has beyond the cents (up to four). */
export function formatPriceIn(amount: number, language: Language, currency: string | null | undefined): string {
  const value = Number.isFinite(amount) ? amount : 0;
  const cents = Math.round(value * 100) / 100;
  if (Math.abs(value - cents) < 1e-9) return formatMoneyIn(value, language, currency);
  return format(value, language, normaliseCurrency(currency) ?? defaultCurrency(), 'symbol', PRICE_DIGITS);
}

export function formatMoney(amount: number, language: Language): string {
  return format(amount, language, defaultCurrency(), 'symbol');
}

export function formatMoneyIn(amount: number, language: Language, currency: string | null | undefined): string {
  return format(amount, language, normaliseCurrency(currency) ?? defaultCurrency(), 'symbol');
}

/** Amount with its ISO code shown; a code the formatter refuses gives "<code> 12.50". */
export function formatMoneyWithCode(amount: number, language: Language, currency: string): string {
  const value = Number.isFinite(amount) ? amount : 0;
  try {
    return new Intl.NumberFormat(localeOf(language), { style: 'currency', currency, currencyDisplay: 'code' }).format(value);
  } catch {
    return `${currency} ${value.toFixed(2)}`;
  }
}
