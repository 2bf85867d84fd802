// The small rules of the backup tab, kept apart from the components so they can be checked alone.

/** The folder part of a path a save dialog returned: the text before the last "/" or "\". */
export function folderOfPath(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? path : path.slice(0, cut);
}

/** Steps of 1024 with two decimals; under 1 KB in bytes. */
export function formatBackupSize(bytes: number): string {
  if (bytes >= 1073741824) return `${(bytes / 1073741824).toFixed(2)} GB`;
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(2)} MB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(2)} KB`;
  return `${bytes} bytes`;
}

const pad = (n: number) => String(n).padStart(2, '0');
export const formatSlotTime = (hour: number, minute: number) => `${pad(hour)}:${pad(minute)}`;

/** "H:MM" or "HH:MM" within a day; anything else is refused. */
export function parseSlotTime(text: string): { hour: number; minute: number } | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text);
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  if (hour > 23 || minute > 59) return null;
  return { hour, minute };
}

/** A whole number in [lo, hi] typed into a field, or null. */
export function parseWhole(text: string, lo: number, hi: number): number | null {
  if (!/^\d+$/.test(text)) return null;
  const n = Number(text);
  return n >= lo && n <= hi ? n : null;
}

export interface ScheduleShape {
  schedule_kind: string;
  schedule_hour: number;
  schedule_minute: number;
  schedule_day_of_week?: number | null;
  schedule_day_of_month?: number | null;
}

type Translate = (key: string) => string;

/** "Every day at 02:00", "Every Monday at 02:00", "On day 1 of each month at 02:00". */
export function describeSchedule(s: ScheduleShape, t: Translate): string {
  const time = formatSlotTime(s.schedule_hour, s.schedule_minute);
  if (s.schedule_kind === 'weekly') {
    const day = t(`backup.auto.weekday${s.schedule_day_of_week ?? 1}`);
    return [t('backup.auto.every'), day, t('backup.auto.at'), time].join(' ');
  }
  if (s.schedule_kind === 'monthly') {
    return [t('backup.auto.onDay'), String(s.schedule_day_of_month ?? 1), t('backup.auto.ofMonthAt'), time].join(' ');
  }
  return [t('backup.auto.everyDayAt'), time].join(' ');
}

export type BadgeTone = 'success' | 'danger' | 'warning' | 'neutral';

/** The badge of the last run's result: a catalogue key, or the stored text itself. */
export function resultBadge(result: string | null | undefined): { key?: string; text?: string; tone: BadgeTone } {
  switch (result ?? '') {
    case 'success':
      return { key: 'backup.auto.result.success', tone: 'success' };
    case 'integrity_failed':
      return { key: 'backup.auto.result.corruption', tone: 'danger' };
    case 'destination_unavailable':
      return { key: 'backup.auto.result.destUnavailable', tone: 'warning' };
    case 'write_failed':
      return { key: 'backup.auto.result.writeFailed', tone: 'danger' };
    case '':
      return { key: 'backup.auto.result.noRuns', tone: 'neutral' };
    default: {
      const trimmed = (result ?? '').trim();
      return trimmed ? { text: trimmed, tone: 'danger' } : { key: 'backup.auto.result.unknown', tone: 'danger' };
    }
  }
}

export const PHASES: Record<string, string> = {
  Preparing: 'preparing',
  'Backing up imaging': 'backingUpImaging',
  'Validating destination': 'validatingDestination',
  'Validating source': 'validatingSource',
  'Verifying source integrity': 'verifyingSourceIntegrity',
  'Creating safety backup': 'creatingSafetyBackup',
  'Vacuuming to destination': 'vacuumingToDestination',
  'Computing checksum': 'computingChecksum',
  'Writing manifest': 'writingManifest',
  'Verifying backup': 'verifyingBackup',
  'Finalizing backup': 'finalizingBackup',
  'Pruning old backups': 'pruningOldBackups',
};

/** The label of a progress phase; an unknown phase shows itself with a capital first letter. */
export function phaseLabel(phase: string, t: Translate): string {
  const key = PHASES[phase];
  if (key) return t(`backup.phase.${key}`);
  return phase.charAt(0).toUpperCase() + phase.slice(1);
}

/** Whether an integrity check's answer says the database is sound. */
export const integritySound = (text: string) => text.trim().toLowerCase() === 'ok';

export const UNVERIFIED_PROVENANCE = 'RESTORE_UNVERIFIED_PROVENANCE';

/**
 * A restore refused for a backup that carries no provenance record is asked about once, in danger
 * colours: `again` restores it anyway. False when the refusal was another one.
 */
export function askAboutUnverified(
  text: string,
  confirm: (request: { title: string; message: string; variant: 'danger'; confirmText: string; onConfirm: () => void }) => void,
  t: (key: string) => string,
  again: () => void,
): boolean {
  if (!text.includes(UNVERIFIED_PROVENANCE)) return false;
  confirm({ title: t('backup.unverifiedTitle'), message: t('backup.unverifiedMessage'), variant: 'danger', confirmText: t('backup.restoreAnyway'), onConfirm: again });
  return true;
}
