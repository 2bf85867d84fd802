// The calendar section's rules apart from its drawing: which provider "Connect account" signs in
// to, what a failed action's leading code asks for, and what counts as a time zone.
import type { CalendarListItem, CalendarStatus } from '../../api/calendar';

export type CalendarAction = 'connect' | 'disconnect' | 'clientId' | 'sync';

export type CalendarFailure =
  | 'setupRequired'
  | 'reconnectRequired'
  | 'rateLimited'
  | 'alreadyConnected'
  | 'clientIdLocked'
  | 'keychainUnavailable'
  | 'other';

const CODES: Array<[string, CalendarFailure]> = [
  ['CALENDAR_SETUP_REQUIRED', 'setupRequired'],
  ['CALENDAR_RECONNECT_REQUIRED', 'reconnectRequired'],
  ['CALENDAR_RATE_LIMITED', 'rateLimited'],
  ['CALENDAR_ALREADY_CONNECTED', 'alreadyConnected'],
  ['CALENDAR_CLIENT_ID_LOCKED', 'clientIdLocked'],
  ['CALENDAR_KEYCHAIN_UNAVAILABLE', 'keychainUnavailable'],
];

/** What a failure's untranslated text asks the section to do, by its leading code. */
export function calendarFailure(raw: string): CalendarFailure {
  for (const [code, kind] of CODES) if (raw.startsWith(code)) return kind;
  return 'other';
}

/**
 * The provider "Connect account" signs in to: the first of the chosen one, the status's provider
 * ("microsoft" without a status) and the available providers that is available; when none is, the
 * status's provider.
 */
export function providerToConnect(chosen: string | null, status: Pick<CalendarStatus, 'provider' | 'available_providers'> | null): string {
  const current = status?.provider || 'microsoft';
  const available = status?.available_providers ?? [];
  for (const candidate of [chosen, current, ...available]) {
    if (candidate && available.includes(candidate)) return candidate;
  }
  return current;
}

/** Whether the platform's date formatting takes the name as an IANA time zone. */
export function isTimeZone(name: string): boolean {
  if (!name || !/^[A-Za-z0-9_+\-/]+$/.test(name)) return false;
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: name });
    return true;
  } catch {
    return false;
  }
}

/** The connected calendar's name: the status's, else the listed name of its id, else empty. */
export function connectedCalendarName(status: Pick<CalendarStatus, 'calendar_id' | 'calendar_name'>, calendars: CalendarListItem[]): string {
  if (status.calendar_name) return status.calendar_name;
  return calendars.find((c) => c.id === status.calendar_id)?.name ?? '';
}

/** The calendars offered: the listed ones, with a chosen one the account no longer lists first. */
export function calendarChoices(status: Pick<CalendarStatus, 'calendar_id' | 'calendar_name'>, calendars: CalendarListItem[]): CalendarListItem[] {
  if (!status.calendar_id || calendars.some((c) => c.id === status.calendar_id)) return calendars;
  return [{ id: status.calendar_id, name: status.calendar_name || status.calendar_id, is_default: false }, ...calendars];
}

export const PROVIDER_LABEL_KEYS: Record<string, string> = {
  microsoft: 'calendarSync.providerMicrosoft',
  google: 'calendarSync.providerGoogle',
};

/** The online setup guide, in the interface's language. */
export function setupGuideAddress(language: string): string {
  return language === 'es' ? 'https://talmerin.com/es/kalvoro/ayuda/sincronizar-calendario' : 'https://talmerin.com/kalvoro/help/calendar-sync';
}
