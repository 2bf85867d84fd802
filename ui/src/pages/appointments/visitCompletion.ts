// The rules of the completion dialog and of correcting a visit's recorded materials, apart from
// the screens so that they can be checked on their own.
import type { CompleteVisitInput, CompleteVisitInvoiceRequest, InventoryItemView, ReplaceUsedMaterialLine } from '../../shell/generated/commands';

export interface MaterialRow {
  /** The recorded line's id, or a new random id for a row added here. */
  id: string;
  item_id: string;
  quantity: number;
  unit_cost: number;
}

export interface ExpenseRow {
  id: string;
  description: string;
  amount: number;
}

export type Planned<T> = { ok: true; value: T } | { ok: false; error: string };

type Lookup = (key: string, vars?: Record<string, string | number>) => string;

const DECIMAL_UNITS = new Set(['ml', 'l', 'g', 'kg', 'mg', 'oz', 'lb', 'cm', 'm', 'mm']);

/** Units measured in fractions (millilitres, grams, ...) take steps of 0.01; counted units whole steps. */
export function isDecimalUnit(unit: string | null | undefined): boolean {
  return DECIMAL_UNITS.has((unit ?? '').trim().toLowerCase());
}

/** A quantity as typed for the item's unit: counted units are floored to a whole number. */
export function quantityForUnit(value: number, unit: string | null | undefined): number {
  if (!Number.isFinite(value)) return 0;
  return isDecimalUnit(unit) ? value : Math.floor(value);
}

export function newRowId(): string {
  return typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : `row-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

/** The invoice settings of a completion, from the practice branding; none before it has loaded. */
export interface InvoiceBranding {
  default_tax_rate?: unknown;
  default_currency?: unknown;
  tax_base?: unknown;
  tax_rounding?: unknown;
}

export function invoiceSettingsFrom(branding: InvoiceBranding | null | undefined): CompleteVisitInvoiceRequest {
  if (!branding) return {};
  const rate = branding.default_tax_rate;
  const currency = typeof branding.default_currency === 'string' ? branding.default_currency.trim().toUpperCase() : '';
  return {
    tax_base: branding.tax_base === 'post_discount' ? 'post_discount' : 'pre_discount',
    tax_rate: typeof rate === 'number' && Number.isFinite(rate) ? rate : 0,
    ...(currency ? { currency } : {}),
    tax_rounding: branding.tax_rounding === 'up' || branding.tax_rounding === 'down' ? branding.tax_rounding : 'nearest',
  };
}

export interface Totals {
  revenue: number;
  materials: number;
  expenses: number;
  profit: number;
  /** Profit over revenue in percent; 0 when the revenue is not above 0. */
  margin: number;
}

export function totals(revenue: number, materials: readonly MaterialRow[], expenses: readonly ExpenseRow[]): Totals {
  const m = materials.reduce((sum, r) => sum + (Number.isFinite(r.quantity * r.unit_cost) ? r.quantity * r.unit_cost : 0), 0);
  const e = expenses.reduce((sum, r) => sum + (Number.isFinite(r.amount) ? r.amount : 0), 0);
  const profit = revenue - m - e;
  return { revenue, materials: m, expenses: e, profit, margin: revenue > 0 ? (profit / revenue) * 100 : 0 };
}

/**
 * What a completion sends: the material rows with an item and a quantity above 0 (each item's total
 * checked against its stock, reserved stock included), the expenses with a description and an amount
 * above 0, and the invoice request or null.
 */
export function planCompletion(
  appointmentId: string,
  materials: readonly MaterialRow[],
  expenses: readonly ExpenseRow[],
  items: readonly InventoryItemView[],
  invoice: CompleteVisitInvoiceRequest | null,
  t: Lookup,
  quantity: (value: number, unit: string) => string,
): Planned<CompleteVisitInput> {
  const sent = materials.filter((r) => r.item_id !== '' && r.quantity > 0);
  const perItem = new Map<string, number>();
  for (const r of sent) perItem.set(r.item_id, (perItem.get(r.item_id) ?? 0) + r.quantity);
  for (const [itemId, total] of perItem) {
    const item = items.find((i) => i.id === itemId);
    if (!item) return { ok: false, error: t('visitCompletion.itemNotFound') };
    if (total > item.quantity_in_stock)
      return {
        ok: false,
        error: t('visitCompletion.insufficientStock', {
          name: item.name,
          requested: quantity(total, item.unit),
          available: quantity(item.quantity_in_stock, item.unit),
        }),
      };
  }
  return {
    ok: true,
    value: {
      appointment_id: appointmentId,
      materials: sent.map((r) => ({ item_id: r.item_id, quantity_used: r.quantity, unit_cost: r.unit_cost })),
      other_expenses: expenses.filter((e) => e.description.trim() !== '' && e.amount > 0).map((e) => ({ description: e.description, amount: e.amount })),
      invoice,
    },
  };
}

/** The whole recorded list of a correction, or the first row's problem named by the row. */
export function planUsedMaterialsReplacement(
  materials: readonly MaterialRow[],
  expenses: readonly ExpenseRow[],
  itemName: (id: string) => string | null,
  t: Lookup,
): Planned<ReplaceUsedMaterialLine[]> {
  const lines: ReplaceUsedMaterialLine[] = [];
  for (const r of materials) {
    if (r.item_id === '') continue;
    const name = itemName(r.item_id) ?? t('visitCompletion.materials');
    if (!Number.isFinite(r.quantity) || r.quantity <= 0) return { ok: false, error: `${name}: ${t('visitCompletion.quantityAboveZero')}` };
    if (!Number.isFinite(r.unit_cost) || r.unit_cost < 0) return { ok: false, error: `${name}: ${t('visitCompletion.priceNotNegative')}` };
    lines.push({ id: r.id, item_id: r.item_id, quantity_used: r.quantity, unit_cost: r.unit_cost, is_other_expense: false, other_expense_description: null });
  }
  for (const e of expenses) {
    if (e.description.trim() === '') continue;
    if (!Number.isFinite(e.amount) || e.amount < 0) return { ok: false, error: `${e.description || t('visitCompletion.otherExpenses')}: ${t('visitCompletion.priceNotNegative')}` };
    lines.push({ id: e.id, item_id: null, quantity_used: 1, unit_cost: e.amount, is_other_expense: true, other_expense_description: e.description });
  }
  return { ok: true, value: lines };
}
