// The calendar push of this device: its status, the sign-in to a provider and the disconnection,
// the practice's own client ids, the target calendar, detail level and time zone, and a push at once.
import { invokeCommand } from '../shell/commands';
import type { CalendarConfigInput, CalendarListItem, CalendarStatus, CalendarSyncReport } from '../shell/generated/commands';

export type { CalendarConfigInput, CalendarListItem, CalendarStatus, CalendarSyncReport };

export const calendarStatus = () => invokeCommand('calendar_status');
export const listCalendars = () => invokeCommand('calendar_list_calendars');
export const connectCalendar = (provider: string) => invokeCommand('calendar_connect', { provider });
export const disconnectCalendar = () => invokeCommand('calendar_disconnect');
export const setCalendarClientId = (provider: string, clientId: string) =>
  invokeCommand('calendar_set_client_id', { provider, clientId });
export const syncCalendarNow = () => invokeCommand('calendar_sync_now');
export const setCalendarConfig = (input: CalendarConfigInput) => invokeCommand('calendar_set_config', { input });
/** The words the events are written in: this device's interface language. */
export const setCalendarLanguage = (language: string) => invokeCommand('calendar_set_config', { input: {}, language });
