// The treatment plan's rules that do not touch the page: which items can be billed, what the plan
// is worth, how an item is labelled, and the tax settings a bill carries from the branding.
import type { DentalPlanItem, DentalProcedure } from '../../shell/generated/commands';

export const ITEM_STATUSES = ['planned', 'approved', 'completed', 'cancelled'] as const;
export const ITEMS_PER_PAGE = 20;
export const SURFACE_MAX = 5;

/** Unbilled items the patient accepted or received. */
export function billableItems(items: readonly DentalPlanItem[]): DentalPlanItem[] {
  return items.filter((i) => !i.invoice_item_id && (i.status === 'approved' || i.status === 'completed'));
}

/** What the plan is worth: every item not cancelled, an empty cost counting 0, added in cents. */
export function planTotal(items: readonly DentalPlanItem[]): number {
  let cents = 0;
  for (const i of items) {
    if (i.status === 'cancelled') continue;
    const cost = typeof i.cost === 'number' && Number.isFinite(i.cost) ? i.cost : 0;
    cents += Math.round(cost * 100);
  }
  return cents / 100;
}

export type Lookup = (key: string) => string;

/**
 * The catalogue's name of the item's procedure; once it left the catalogue, the stored name marked
 * as removed; null when the item names no procedure.
 */
export function procedureLabel(
  item: Pick<DentalPlanItem, 'procedure_id' | 'procedure_name' | 'procedure_retired'>,
  catalogue: readonly Pick<DentalProcedure, 'id' | 'name'>[],
  t: Lookup,
): string | null {
  const live = item.procedure_id ? catalogue.find((p) => p.id === item.procedure_id) : undefined;
  if (live) return live.name;
  if (item.procedure_name == null) return null;
  return item.procedure_retired ? t('dental.procedureRetired').replace('{name}', item.procedure_name) : item.procedure_name;
}

/** The tax settings a bill sends once the branding is loaded; nothing before, so the system's own apply. */
export function billSettings(
  branding: { readonly [field: string]: unknown } | null,
): { tax_base: string; tax_rate: number; currency?: string; tax_rounding: string } | Record<string, never> {
  if (!branding) return {};
  const rate = branding.default_tax_rate;
  const currency = (typeof branding.default_currency === 'string' ? branding.default_currency : '').trim().toUpperCase();
  const rounding = branding.tax_rounding === 'up' || branding.tax_rounding === 'down' ? branding.tax_rounding : 'nearest';
  return {
    tax_base: branding.tax_base === 'post_discount' ? 'post_discount' : 'pre_discount',
    tax_rate: typeof rate === 'number' && Number.isFinite(rate) ? rate : 0,
    ...(currency ? { currency } : {}),
    tax_rounding: rounding,
  };
}

/** Item id -> tooth of the charted finding linked to it. */
export function linkedTeeth(findings: readonly { treatment_item_id: string | null; tooth_fdi: number }[]): Map<string, number> {
  const out = new Map<string, number>();
  for (const f of findings) if (f.treatment_item_id) out.set(f.treatment_item_id, f.tooth_fdi);
  return out;
}

/** Surface letters as typed: upper case, at most five. */
export function surfaceText(typed: string): string {
  return typed.toUpperCase().slice(0, SURFACE_MAX);
}
