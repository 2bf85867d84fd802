// What the bell and the history page share: the icon and category of a notice type, its age as the
// bell writes it, and which links a notice may open.
import type { Language } from '../../i18n/catalogue';
import { formatDate, formatTime } from '../../lib/dates';
import type { IconName } from '../../shared/Icon';

const TYPE_ICONS: Record<string, IconName> = {
  appointment_assignment: 'calendar',
  assignment_response: 'check',
  backup_failed: 'settings',
  low_stock: 'inventory',
  expiring_lot: 'inventory',
  overdue_invoice: 'invoice',
  appointment_reminder: 'reminder',
  followup_reminder: 'patient',
  inventory_shortfall: 'inventory',
  recare_reminder: 'tooth',
};

export function notificationIcon(type: string): IconName {
  return TYPE_ICONS[type] ?? 'bell';
}

export type NotificationCategory = 'clinical' | 'billing' | 'inventory' | 'system';
export const CATEGORIES: readonly NotificationCategory[] = ['clinical', 'billing', 'inventory', 'system'];

export function notificationCategory(type: string): NotificationCategory {
  switch (type) {
    case 'followup_reminder':
    case 'recare_reminder':
    case 'appointment_reminder':
      return 'clinical';
    case 'overdue_invoice':
      return 'billing';
    case 'low_stock':
    case 'expiring_lot':
    case 'inventory_shortfall':
      return 'inventory';
    default:
      return 'system';
  }
}

/** "Just now" under a minute, then minutes, hours and days up to a week, else the local date. */
export function notificationAge(createdAt: string, now: number, language: Language, justNow: string): string {
  const at = Date.parse(createdAt);
  if (Number.isNaN(at)) return createdAt;
  const seconds = Math.max(0, Math.floor((now - at) / 1000));
  if (seconds < 60) return justNow;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3600)}h`;
  if (seconds < 7 * 86_400) return `${Math.floor(seconds / 86_400)}d`;
  return formatDate(new Date(at), language);
}

// Notices whose stored text names a visit's start time as the system writes it ("HH:MM" after
// "at" or "a las"): shown, the time reads as every list writes times.
const TIMED_NOTICES: ReadonlySet<string> = new Set(['appointment_reminder', 'appointment_assignment']);
const STORED_TIME = /\b(at|a las) (\d{2}:\d{2})\b/g;

/** A notice's message as shown in the interface language; the stored text keeps its own form. */
export function noticeMessage(type: string, message: string, language: Language): string {
  if (!TIMED_NOTICES.has(type)) return message;
  return message.replace(STORED_TIME, (_, word: string, time: string) => `${word} ${formatTime(time, language)}`);
}

/** A notice's link is followed only when it is a route of this interface. */
export function internalRoute(url: string | null | undefined): string | null {
  if (!url || !url.startsWith('/') || url.startsWith('//') || url.includes('\\')) return null;
  return url;
}

/** The badge count: "9+" above nine. */
export function badgeText(unread: number): string {
  return unread > 9 ? '9+' : String(unread);
}
