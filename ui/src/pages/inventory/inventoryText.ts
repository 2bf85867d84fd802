// How the inventory page writes quantities, stock levels and movement types.
import { localeOf, type Language } from '../../i18n/catalogue';
import { formatDateTime } from '../../lib/dates';

/** A quantity with up to six decimals, in the interface language's notation. */
export function quantityText(value: number, language: Language): string {
  return new Intl.NumberFormat(localeOf(language), { maximumFractionDigits: 6, useGrouping: true }).format(value);
}

const STATUS_KEYS: Record<string, string> = {
  OUT: 'inventory.statusOut',
  CRITICAL: 'inventory.statusCritical',
  LOW: 'inventory.statusLow',
  OK: 'inventory.statusOk',
  GOOD: 'inventory.statusGood',
};

/** The catalogue key of a stock status. */
export function statusKey(status: string): string {
  return STATUS_KEYS[status] ?? 'inventory.statusOk';
}

const MOVEMENT_KEYS: Record<string, string> = {
  initial: 'inventory.initialStock',
  add: 'inventory.addStock',
  restock: 'inventory.restock',
  return: 'inventory.returnStock',
  remove: 'inventory.removeStock',
  use: 'inventory.usedOnPatient',
  waste: 'inventory.waste',
  expired: 'inventory.expired',
  adjustment: 'inventory.setExact',
};

/** The catalogue key of a movement type; unknown types read as "Unknown". */
export function movementKey(type: string): string {
  return MOVEMENT_KEYS[type] ?? 'common.unknown';
}

/** The movement types a person records by hand, in the order the form offers them. */
export const MANUAL_TYPES = ['add', 'remove', 'waste', 'expired', 'return', 'adjustment'] as const;

/** Whether a movement type adds to, takes from or replaces the stock. */
export function effectOf(type: string): 'adds' | 'removes' | 'replaces' {
  if (type === 'adjustment') return 'replaces';
  if (type === 'remove' || type === 'use' || type === 'waste' || type === 'expired') return 'removes';
  return 'adds';
}

/** A stored time (RFC 3339, any number of fractional digits) as local date and time; the text itself when it is none. */
export function stampText(value: string, language: Language): string {
  const d = new Date(value.replace(/(\.\d{3})\d+/, '$1'));
  if (Number.isNaN(d.getTime())) return value;
  return formatDateTime(d, language);
}
