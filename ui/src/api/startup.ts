// The program's start: its failure or warning, the set-up state, and the ways back to a database
// that would not open.
import { errorKind, invokeCommand, type ErrorKindName } from '../shell/commands';

/** The failure that stopped the start: its text and kind, as a failed command's. */
export interface StartupFailure {
  error: string;
  kind: ErrorKindName;
}

export async function getStartupError(): Promise<StartupFailure | null> {
  const failure = await invokeCommand('get_startup_error', {});
  return failure && { error: failure.error, kind: errorKind(failure) };
}

/** The throw-away folder a try-out keeps its data in, or null when the data folder is the real one. */
export function getTryOutFolder(): Promise<string | null> {
  return invokeCommand('get_tryout_folder', {});
}

export interface StartupWarning {
  code: string;
  detail?: string | null;
}

export function getStartupWarning(): Promise<StartupWarning | null> {
  return invokeCommand('get_startup_warning', {});
}

export function dismissStartupWarning(): Promise<unknown> {
  return invokeCommand('dismiss_startup_warning', {});
}

export function isSetupComplete(): Promise<boolean> {
  return invokeCommand('is_setup_complete', {});
}

export function hasDatabaseRecovery(): Promise<boolean> {
  return invokeCommand('has_database_recovery', {});
}

export interface DatabaseBackup {
  path: string;
  taken_at: string;
}

export function findDatabaseBackup(): Promise<DatabaseBackup | null> {
  return invokeCommand('find_database_backup', {});
}

export function restoreDatabaseBackup(backupPath: string): Promise<unknown> {
  return invokeCommand('restore_database_backup', { backupPath });
}

export function recoverKeyWithSession(): Promise<string | null> {
  return invokeCommand('recover_database_key_with_session', {});
}

export function recoverKeyWithAccount(email: string, password: string): Promise<string | null> {
  return invokeCommand('recover_database_key_with_account', { email, password });
}

export function recoverKey(recoveryKey: string): Promise<unknown> {
  return invokeCommand('recover_database_key', { recoveryKey });
}
