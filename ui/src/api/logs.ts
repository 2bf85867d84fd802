// The page's own log store, the system's trace log and the log folder.
import { invokeCommand } from '../shell/commands';
import type { AppLogEntryInput } from '../shell/generated/commands';

export function loadAppLogs(): Promise<unknown> {
  return invokeCommand('load_app_logs', {});
}

export function saveAppLogs(entries: AppLogEntryInput[]): Promise<unknown> {
  return invokeCommand('save_app_logs', { entries });
}

export function clearAppLogs(): Promise<unknown> {
  return invokeCommand('clear_app_logs', {});
}

export function traceFrontend(event: string, detail: string): Promise<unknown> {
  return invokeCommand('trace_frontend', { event, detail });
}

export function openLogFolder(): Promise<unknown> {
  return invokeCommand('open_log_dir', {});
}
