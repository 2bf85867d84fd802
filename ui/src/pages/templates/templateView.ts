// What the treatment plan and prescription pages work out before they call: capacity badges, the
// day of a milestone, whole-number quantities, searching and the merging of planned materials.
import type { Language } from '../../i18n/catalogue';
import { parseNumberText, typedNumber } from '../../lib/numbers';
import { isDecimalUnit } from '../../lib/quantity';

export const TEMPLATES_PER_PAGE = 20;
export const DEFAULT_PLAN_COLOR = '#3b82f6';

/** The colour of a capacity badge: none (no stock needed), red at 0, yellow below 3, green from 3. */
export function capacityTone(capacity: number): 'none' | 'red' | 'yellow' | 'green' {
  if (capacity < 0) return 'none';
  if (capacity === 0) return 'red';
  return capacity < 3 ? 'yellow' : 'green';
}

/** A milestone's day as typed (its whole-number field refuses anything else): blank is no day. */
export function parseDay(text: string, language: Language): number | null {
  return typedNumber(text, language);
}

/** A typed quantity, or null while the field is blank or holds text that is no number. */
export function parseQuantity(text: string, language: Language): number | null {
  return parseNumberText(text, language);
}

/** Whether a quantity of an item counted in whole units is fractional. */
export function rejectsFraction(unit: string | null | undefined, quantity: number): boolean {
  return !isDecimalUnit(unit ?? '') && !Number.isInteger(quantity);
}

/** A linked medication of an item counted in whole units cannot be dispensed in fractions. */
export function rejectsFractionalDispense(unit: string | null | undefined, linked: boolean, quantity: number): boolean {
  return linked && rejectsFraction(unit, quantity);
}

/** Templates whose name or description holds the trimmed text, letter case aside. */
export function matchesTemplate(t: { name: string; description: string | null }, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (q === '') return true;
  return t.name.toLowerCase().includes(q) || (t.description ?? '').toLowerCase().includes(q);
}

export interface PendingMaterial {
  inventory_item_id: string;
  item_name: string;
  item_unit: string;
  planned_quantity: number;
}

/** Adds a pending material; an item already pending has its quantity raised instead. */
export function addPending(list: PendingMaterial[], next: PendingMaterial): PendingMaterial[] {
  const at = list.findIndex((m) => m.inventory_item_id === next.inventory_item_id);
  if (at < 0) return [...list, next];
  return list.map((m, i) => (i === at ? { ...m, planned_quantity: m.planned_quantity + next.planned_quantity } : m));
}

/** A text field's value for the backend: trimmed, or null when empty. */
export function textOrNull(text: string): string | null {
  const v = text.trim();
  return v === '' ? null : v;
}

/** The fields of `edited` whose value differs from `base`. */
export function changed<T extends Record<string, unknown>>(base: T, edited: T): Partial<T> {
  const out: Partial<T> = {};
  for (const key of Object.keys(edited) as (keyof T)[]) if (edited[key] !== base[key]) out[key] = edited[key];
  return out;
}
