// The window's own commands: opening addresses and files, restarting, updates, deep links.
import { invokeCommand } from '../shell/commands';

/** Opens an address (or an allowed file) with the desktop's application for it. */
export function openExternal(path: string): Promise<unknown> {
  return invokeCommand('plugin:shell|open', { path });
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

/** The desktop's file chooser; answers the chosen path (or paths), null when cancelled. */
export function pickFile(options: { multiple?: boolean; filters?: FileFilter[] }): Promise<unknown> {
  return invokeCommand('plugin:dialog|open', { options });
}

export function restartProgram(): Promise<unknown> {
  return invokeCommand('plugin:process|restart', {});
}

export interface UpdateCheck {
  available?: boolean;
  version?: string;
}

export function checkForUpdate(): Promise<UpdateCheck | null> {
  return invokeCommand('plugin:updater|check', {}) as Promise<UpdateCheck | null>;
}

export function downloadAndInstallUpdate(): Promise<unknown> {
  return invokeCommand('plugin:updater|download_and_install', {});
}

/** The kalvoro:// addresses the program was started with. */
export function currentDeepLinks(): Promise<unknown> {
  return invokeCommand('plugin:deep-link|get_current', {});
}

export function programVersion(): Promise<string> {
  return invokeCommand('plugin:app|version', {}) as Promise<string>;
}
