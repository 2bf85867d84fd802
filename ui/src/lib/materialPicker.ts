import { formatQuantity } from './quantity';

export interface StockItem {
  name: string;
  unit?: string | null;
  current_stock?: number | null;
  reserved_quantity?: number | null;
}

const finite = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** What is left to plan: stock minus reservations, never below 0. */
export function availableStock(item: StockItem): number {
  return Math.max(0, finite(item.current_stock) - finite(item.reserved_quantity));
}

export interface PickerEntry<T extends StockItem> {
  item: T;
  available: number;
  depleted: boolean;
}

/** Items with stock to spare first, then by name in the locale's collation. */
export function orderForPicker<T extends StockItem>(items: readonly T[], locale?: string): PickerEntry<T>[] {
  const collator = new Intl.Collator(locale);
  return items
    .map((item) => {
      const available = availableStock(item);
      return { item, available, depleted: available <= 0 };
    })
    .sort((a, b) => Number(a.depleted) - Number(b.depleted) || collator.compare(a.item.name, b.item.name));
}

export function pickerLabel<T extends StockItem>(entry: PickerEntry<T>, texts: { available: string; depleted: string }): string {
  const template = entry.depleted ? texts.depleted : texts.available;
  return template
    .replaceAll('{name}', entry.item.name)
    .replaceAll('{unit}', entry.item.unit ?? '')
    .replaceAll('{n}', formatQuantity(entry.available));
}
