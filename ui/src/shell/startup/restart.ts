import { restartProgram } from '../../api/window';

/** Restarts the application; reloads the document when the shell cannot relaunch. */
export async function restartApp(): Promise<void> {
  try {
    await restartProgram();
  } catch {
    globalThis.location?.reload();
  }
}
