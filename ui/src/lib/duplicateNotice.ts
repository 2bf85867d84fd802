import { localeOf, type Language } from '../i18n/catalogue';
import { fill, type TextLookup } from '../i18n/lookup';

export function conjunctionList(items: readonly string[], language: Language): string {
  return new Intl.ListFormat(localeOf(language), { style: 'long', type: 'conjunction' }).format(items);
}

export interface ServiceLineConflict {
  invoices_to_review: string[];
  items: Array<{ service_name: string; kept_fees: number[]; kept_is_legacy: boolean; set_aside_fee: number }>;
}

export function serviceLineNoticeItems(
  conflict: ServiceLineConflict,
  t: TextLookup,
  money: (amount: number) => string,
  language: Language,
): string[] {
  const invoices = conflict.invoices_to_review ?? [];
  return conflict.items.map((item) => {
    const key =
      invoices.length > 0
        ? 'appointments.duplicateServiceNotice.itemInvoiced'
        : item.kept_is_legacy
          ? 'appointments.duplicateServiceNotice.itemLegacy'
          : 'appointments.duplicateServiceNotice.item';
    return fill(t(key), {
      service: item.service_name,
      kept: conjunctionList(item.kept_fees.map(money), language),
      other: money(item.set_aside_fee),
      invoices: conjunctionList(invoices, language),
    });
  });
}

export interface MaterialConflictItem {
  item_name: string;
  kept_quantities: number[];
  kept_is_legacy: boolean;
  set_aside_quantity: number;
  notes_differ: boolean;
}

export function materialNoticeItems(
  items: readonly MaterialConflictItem[],
  t: TextLookup,
  quantity: (q: number) => string,
  language: Language,
): string[] {
  return items.map((item) => {
    const sameQuantities = item.kept_quantities.every((q) => Math.abs(q - item.set_aside_quantity) <= 1e-9);
    const key =
      item.notes_differ && sameQuantities
        ? 'services.duplicateMaterialNotice.itemNotes'
        : item.kept_is_legacy
          ? 'services.duplicateMaterialNotice.itemLegacy'
          : 'services.duplicateMaterialNotice.item';
    return fill(t(key), {
      item: item.item_name,
      kept: conjunctionList(item.kept_quantities.map(quantity), language),
      other: quantity(item.set_aside_quantity),
    });
  });
}
