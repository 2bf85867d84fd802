import type { InvoiceDetail } from '../../api/billing';
import { type TextLookup } from '../../i18n/lookup';

export const PAYMENT_METHODS = ['cash', 'card', 'transfer', 'check', 'insurance', 'other'] as const;

const STATUS_KEYS: Record<string, string> = {
  draft: 'billing.draft',
  sent: 'billing.sent',
  partial: 'billing.partial',
  paid: 'billing.statusPaid',
  overdue: 'billing.overdue',
  cancelled: 'billing.cancelled',
};

const METHOD_KEYS: Record<string, string> = {
  cash: 'billing.paymentMethodCash',
  card: 'billing.paymentMethodCard',
  transfer: 'billing.paymentMethodTransfer',
  check: 'billing.paymentMethodCheck',
  insurance: 'billing.paymentMethodInsurance',
  other: 'billing.paymentMethodOther',
};

type Lookup = (key: string, fallback?: string) => string;

/** A status's label; an unknown status shows as stored. */
export const statusLabel = (t: Lookup, status: string) => (STATUS_KEYS[status] ? t(STATUS_KEYS[status]) : status);
/** A payment method's label; an unknown method shows as stored. */
export const methodLabel = (t: Lookup, method: string) => (METHOD_KEYS[method] ? t(METHOD_KEYS[method]) : method);

/** The discount that counts: clamped to [0, subtotal]. */
export function effectiveDiscount(d: InvoiceDetail): number {
  const v = d.invoice.discount_amount ?? 0;
  if (!Number.isFinite(v)) return 0;
  return Math.min(Math.max(v, 0), d.invoice.subtotal);
}

/** The tax rate shown next to "Tax": the stored rate, or the one its tax amount implies. */
export function shownTaxRate(d: InvoiceDetail): number {
  const inv = d.invoice;
  const tax = inv.tax_amount ?? 0;
  const base = inv.tax_base === 'post_discount' ? Math.max(inv.subtotal - effectiveDiscount(d), 0) : inv.subtotal;
  let rate = 0;
  if ((inv.tax_rate ?? 0) === 0 && tax > 0 && base > 0) rate = (tax / base) * 100;
  else if (typeof inv.tax_rate === 'number') rate = inv.tax_rate;
  else if (tax > 0 && base > 0) rate = (tax / base) * 100;
  return Math.round(rate * 100) / 100;
}

/** Lines and payments may change while nothing is paid and the invoice is not cancelled. */
export const isEditable = (d: InvoiceDetail) => d.invoice.status !== 'cancelled' && (d.invoice.amount_paid ?? 0) <= 0;
/** A payment is offered on a balance above 0 of an issued, live invoice. */
export const canPay = (d: Pick<InvoiceDetail, 'balance_due' | 'invoice'>) => d.balance_due > 0 && d.invoice.status !== 'draft' && d.invoice.status !== 'cancelled';

/** The file name "Export PDF" proposes (through the document title), its first word in the interface language. */
export function pdfTitle(d: InvoiceDetail | null, first: string | null, last: string | null, t: TextLookup = (_k, f) => f ?? ''): string {
  if (!d || first === null) return t('invoice.fileNameFallback', 'invoice');
  const part = (s: string | null | undefined) => (s ?? '').trim().replace(/\s+/g, '_');
  const name = [part(first), part(last)].filter(Boolean).join('_');
  return [t('invoice.fileNameWord', 'Invoice'), part(d.invoice.invoice_number), name, d.invoice.issue_date.slice(0, 10)]
    .filter(Boolean)
    .join('_')
    .replace(/[<>:"/\\|?*]/g, '');
}
