// The window's own commands: opening addresses and files, restarting, updates, deep links.
import { invokePlugin } from '../shell/commands';

/** Opens an address (or an allowed file) with the desktop's application for it. */
export function openExternal(path: string): Promise<unknown> {
  return invokePlugin('plugin:shell|open', { path });
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

/** The desktop's file chooser; answers the chosen path (or paths), null when cancelled. */
export function pickFile(options: { multiple?: boolean; filters?: FileFilter[] }): Promise<unknown> {
  return invokePlugin('plugin:dialog|open', { options });
}

export function restartProgram(): Promise<unknown> {
  return invokePlugin('plugin:process|restart', {});
}

export interface UpdateCheck {
  available?: boolean;
  version?: string;
}

export interface UpdateOfferReply extends UpdateCheck {
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

/** `headers` may carry the member's Authorization; the shell sends it only to the cloud API's own host. */
export function checkForUpdate(headers?: Record<string, string>): Promise<UpdateOfferReply | null> {
  return invokePlugin<UpdateOfferReply | null>('plugin:updater|check', headers ? { options: { headers } } : {});
}

export function downloadAndInstallUpdate(headers?: Record<string, string>): Promise<unknown> {
  return invokePlugin('plugin:updater|download_and_install', headers ? { options: { headers } } : {});
}

/** The kalvoro:// addresses the program was started with. */
export function currentDeepLinks(): Promise<unknown> {
  return invokePlugin('plugin:deep-link|get_current', {});
}

export function programVersion(): Promise<string> {
  return invokePlugin<string>('plugin:app|version', {});
}

/** The desktop's folder chooser; answers the chosen folder, null when cancelled. */
export async function pickFolder(options: { title?: string; defaultPath?: string } = {}): Promise<string | null> {
  const r = await invokePlugin<unknown>('plugin:dialog|open', { options: { ...options, directory: true, multiple: false } });
  return typeof r === 'string' ? r : null;
}

/** The desktop's save dialog; answers the chosen path, null when cancelled. */
export async function pickSavePath(options: { defaultPath?: string; filters?: FileFilter[] }): Promise<string | null> {
  const r = await invokePlugin<unknown>('plugin:dialog|save', { options });
  return typeof r === 'string' ? r : null;
}
