// The signed-in member's in-app notices: the bell's list and counts, the history, reading,
// dismissing, creating one for a member, the purge of old ones and the reminder scan.
import { invokeCommand } from '../shell/commands';
import type {
  CreateNotificationInput,
  Notification,
  NotificationCount,
  NotificationScanResult,
} from '../shell/generated/commands';

export type { CreateNotificationInput, Notification, NotificationCount, NotificationScanResult };

export const getNotifications = (userId: string) => invokeCommand('get_notifications', { userId });
export const getNotificationCount = (userId: string) => invokeCommand('get_notification_count', { userId });
export const getNotificationHistory = (userId: string, limit?: number) =>
  invokeCommand('get_notification_history', limit === undefined ? { userId } : { userId, limit });
export const markNotificationRead = (id: string) => invokeCommand('mark_notification_read', { id });
export const markAllNotificationsRead = (userId: string) => invokeCommand('mark_all_notifications_read', { userId });
export const dismissNotification = (id: string) => invokeCommand('dismiss_notification', { id });
export const createNotification = (input: CreateNotificationInput) => invokeCommand('create_notification', { input });
export const cleanupOldNotifications = (daysOld: number) => invokeCommand('cleanup_old_notifications', { daysOld });
export const runNotificationScans = (userId: string, language: string) =>
  invokeCommand('run_notification_scans', { userId, language });
