import { invokeCommand } from '../commands';

/** Restarts the application; reloads the document when the shell cannot relaunch. */
export async function restartApp(): Promise<void> {
  try {
    await invokeCommand('plugin:process|restart');
  } catch {
    globalThis.location?.reload();
  }
}
