// The program's start: its failure or warning, the set-up state, and the ways back to a database
// that would not open.
import { invokeCommand, type ErrorKindName } from '../shell/commands';

/** The failure that stopped the start: its text and kind, as a failed command's. */
export interface StartupFailure {
  error: string;
  kind: ErrorKindName;
}

export function getStartupError(): Promise<StartupFailure | null> {
  return invokeCommand('get_startup_error', {}) as Promise<StartupFailure | null>;
}

/** The throw-away folder a try-out keeps its data in, or null when the data folder is the real one. */
export function getTryOutFolder(): Promise<string | null> {
  return invokeCommand('get_tryout_folder', {}) as Promise<string | null>;
}

export interface StartupWarning {
  code: string;
  detail?: string | null;
}

export function getStartupWarning(): Promise<StartupWarning | null> {
  return invokeCommand('get_startup_warning', {}) as Promise<StartupWarning | null>;
}

export function dismissStartupWarning(): Promise<unknown> {
  return invokeCommand('dismiss_startup_warning', {});
}

export function isSetupComplete(): Promise<boolean> {
  return invokeCommand('is_setup_complete', {}) as Promise<boolean>;
}

export function hasDatabaseRecovery(): Promise<boolean> {
  return invokeCommand('has_database_recovery', {}) as Promise<boolean>;
}

export interface DatabaseBackup {
  path: string;
  taken_at: string;
}

export function findDatabaseBackup(): Promise<DatabaseBackup | null> {
  return invokeCommand('find_database_backup', {}) as Promise<DatabaseBackup | null>;
}

export function restoreDatabaseBackup(backupPath: string): Promise<unknown> {
  return invokeCommand('restore_database_backup', { backupPath });
}

export function recoverKeyWithSession(): Promise<string | null> {
  return invokeCommand('recover_database_key_with_session', {}) as Promise<string | null>;
}

export function recoverKeyWithAccount(email: string, password: string): Promise<string | null> {
  return invokeCommand('recover_database_key_with_account', { email, password }) as Promise<string | null>;
}

export function recoverKey(recoveryKey: string): Promise<unknown> {
  return invokeCommand('recover_database_key', { recoveryKey });
}
