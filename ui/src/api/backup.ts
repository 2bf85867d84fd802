// Backups of the practice database: the backups folder, exports and imports, restores staged for
// the next start, the automatic backup's settings and destination folder, and the live database's
// health and sample data.
import { listen } from '../shell/bridge';
import { invokeCommand } from '../shell/commands';
import type {
  BackupInfo,
  BackupResult,
  BackupRunResult,
  BackupSettings,
  BackupSettingsInput,
  BackupVerification,
  DestinationBackupInfo,
  RestoreResult,
} from '../shell/generated/commands';

export type {
  BackupInfo,
  BackupResult,
  BackupRunResult,
  BackupSettings,
  BackupSettingsInput,
  BackupVerification,
  DestinationBackupInfo,
  RestoreResult,
};

export const listBackups = () => invokeCommand('list_backups');
export const getBackupDirectory = () => invokeCommand('get_backup_directory');
export const getDatabaseInfo = () => invokeCommand('get_database_info');
export const createBackup = () => invokeCommand('create_backup');
export const exportBackup = (destinationPath: string) => invokeCommand('export_backup', { destinationPath });
export const importBackup = (sourcePath: string) => invokeCommand('import_backup', { sourcePath });
export const restoreBackup = (filename: string, acknowledgeUnverified: boolean) =>
  invokeCommand('restore_backup', { filename, acknowledgeUnverified });
export const deleteBackup = (filename: string) => invokeCommand('delete_backup', { filename });

export const getBackupSettings = () => invokeCommand('get_backup_settings');
export const setBackupSettings = (input: BackupSettingsInput) => invokeCommand('set_backup_settings', { input });
export const listBackupsAtPath = (path: string) => invokeCommand('list_backups_at_path', { path });
export const runBackupNow = () => invokeCommand('run_backup_now');
export const verifyBackupAtPath = (path: string) => invokeCommand('verify_backup_at_path', { path });
export const integrityCheckAtPath = (path: string) => invokeCommand('integrity_check_at_path', { path });
export const restoreBackupFromPath = (path: string, acknowledgeUnverified: boolean) =>
  invokeCommand('restore_backup_from_path', { path, acknowledgeUnverified });

export interface DatabaseHealth {
  is_healthy: boolean;
  total_tables: number;
  missing_tables: string[];
  total_indexes: number;
  missing_indexes: string[];
  database_size_kb: number;
  error_message?: string | null;
}
export interface TableStatistic {
  name: string;
  row_count: number;
}

export const getDatabaseHealth = () => invokeCommand('get_database_health') as Promise<DatabaseHealth>;
export const runIntegrityCheck = () => invokeCommand('run_integrity_check');
export const getTableStatistics = () => invokeCommand('get_table_statistics') as Promise<TableStatistic[]>;
export const optimizeDatabase = () => invokeCommand('optimize_database');
export const hasSampleData = () => invokeCommand('has_sample_data');
export const createSampleData = () => invokeCommand('create_sample_data');
export const clearSampleData = () => invokeCommand('clear_sample_data');

/** A step of a running backup operation. */
export interface BackupProgress {
  op: string;
  phase: string;
  message?: string;
}
/** What the scheduler reports about an automatic backup. */
export interface BackupEvent {
  kind: 'started' | 'success' | 'failure';
  message: string;
  timestamp: string;
  filename: string | null;
  size_bytes: number | null;
  error: string | null;
  /** A failure's kind (the names of ErrorKindName). */
  error_kind?: string | null;
}

export const onBackupProgress = (handler: (p: BackupProgress) => void) => listen<BackupProgress>('backup://progress', handler);
export const onBackupEvent = (handler: (e: BackupEvent) => void) => listen<BackupEvent>('backup-event', handler);
