// What the services page derives from the catalogue: the search, the overview figures, the colour of
// a capacity, the fields an edit changed and the material choices.
import type { Language } from '../../i18n/catalogue';
import { typedNumber } from '../../lib/numbers';
import { quantityText } from '../inventory/inventoryText';

export interface ServiceLike {
  name: string;
  description: string | null;
  category: string | null;
  capacity: number | null;
}

/** Case-insensitive in name, description and category; blank matches everything. */
export function matchesSearch(s: ServiceLike, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  return [s.name, s.description ?? '', s.category ?? ''].some((text) => text.toLowerCase().includes(q));
}

/** Services whose capacity is a number below 5. */
export function lowCapacityCount(services: readonly ServiceLike[]): number {
  return services.filter((s) => s.capacity !== null && s.capacity < 5).length;
}

/** Distinct non-empty category names among the services. */
export function countCategories(services: readonly ServiceLike[]): number {
  return new Set(services.map((s) => s.category ?? '').filter((c) => c !== '')).size;
}

export type CapacityTone = 'grey' | 'red' | 'orange' | 'yellow' | 'green';

/** Nothing grey; 0 red; below 5 orange; below 10 yellow; else green. */
export function capacityTone(capacity: number | null): CapacityTone {
  if (capacity === null) return 'grey';
  if (capacity <= 0) return 'red';
  if (capacity < 5) return 'orange';
  if (capacity < 10) return 'yellow';
  return 'green';
}

export function quantityLabel(value: number, language: Language): string {
  return quantityText(value, language);
}

/** What is free of an item's stock once appointments' reservations are set apart. */
export function availableStock(inStock: number, reserved: number): number {
  return Math.max(0, inStock - reserved);
}

export interface ServiceForm {
  name: string;
  description: string;
  category: string;
  default_duration: string;
  base_price: string;
}

export interface ServiceValues {
  name: string;
  description: string | null;
  category: string | null;
  default_duration: number;
  base_price: number;
}

/** The form's values as stored: an empty description or category is none, an empty duration 30
 * minutes and an empty price 0. Text that is no number throws (the fields refuse it before). */
export function serviceValues(form: ServiceForm, language: Language): ServiceValues {
  const duration = typedNumber(form.default_duration, language);
  const price = typedNumber(form.base_price, language);
  return {
    name: form.name.trim(),
    description: form.description.trim() === '' ? null : form.description,
    category: form.category === '' ? null : form.category,
    default_duration: duration === null ? 30 : duration,
    base_price: price === null ? 0 : price,
  };
}

/** Only the fields whose values differ from those at opening. */
export function changedFields<T extends object>(before: T, after: T): Partial<T> {
  const out: Partial<T> = {};
  for (const key of Object.keys(after) as (keyof T)[]) if (before[key] !== after[key]) out[key] = after[key];
  return out;
}

export interface ItemChoice {
  id: string;
}

/** The items a service does not use yet. */
export function unusedItems<T extends ItemChoice>(items: readonly T[], usedItemIds: readonly string[]): T[] {
  const used = new Set(usedItemIds);
  return items.filter((i) => !used.has(i.id));
}
