// The sync indicator in the header and the status bar below the content.
import { useEffect, useId, useRef, useState } from 'react';
import { onBackupProgress, type BackupProgress } from '../../api/backup';
import { programVersion } from '../../api/window';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { entityLabel } from '../../lib/labels';
import { classifyTrouble, isRunning, refusalStateKey, troubleText } from '../../lib/syncState';
import { listen } from '../bridge';
import { useOrganizations } from '../providers/OrganizationProvider';
import { useSync, type SyncState } from '../providers/SyncProvider';
import './sync.css';

export type IndicatorState = 'connected' | 'error' | null;

export function hasStuckChanges(s: SyncState['stuckChanges']): boolean {
  return s.notDelivered.length > 0 || s.notSavedHere.length > 0 || s.catchUpNotBuilt || s.changesNotPrepared;
}

const refusalOf = (s: SyncState) => refusalStateKey(s.localStatus, classifyTrouble(s.lastLocalError, s.lastLocalErrorKind));

/** The other devices in sync: those seen on the network, less the ones this host turned away (a revoked one, say). */
export function peersInSync(s: Pick<SyncState, 'localPeers' | 'admissionRefusals'>): number {
  const refused = new Set(s.admissionRefusals.map((r) => r.deviceId));
  return s.localPeers.filter((p) => !refused.has(p.device_id)).length;
}

/** Red for any trouble this device knows of (a host that turns it away too), green while peers are connected, else nothing shown. */
export function indicatorState(s: SyncState): IndicatorState {
  if (s.changelogWriteFailed || s.localStatus === 'Error' || hasStuckChanges(s.stuckChanges) || refusalOf(s)) return 'error';
  if (isRunning(s.localStatus) && peersInSync(s) > 0) return 'connected';
  return null;
}

/** The tooltip goes above the button when little room is left below it and enough above. */
export function placeAbove(rect: { top: number; bottom: number }, viewportHeight: number): boolean {
  return viewportHeight - rect.bottom < 120 && rect.top > 120;
}

export function SyncIndicator() {
  const { t } = useLanguage();
  const { sync } = useSync();
  const state = indicatorState(sync);
  const [open, setOpen] = useState(false);
  const [pinned, setPinned] = useState(false);
  const [above, setAbove] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const tipId = useId();

  const show = () => {
    const r = button.current?.getBoundingClientRect();
    if (r) setAbove(placeAbove(r, globalThis.innerHeight ?? 0));
    setOpen(true);
  };
  const hide = () => {
    if (!pinned) setOpen(false);
  };

  if (!state) return null;
  const peers = peersInSync(sync);
  const runsWithPeers = isRunning(sync.localStatus) && peers > 0;
  const trouble = classifyTrouble(sync.lastLocalError, sync.lastLocalErrorKind);
  const label = state === 'connected' ? t('sync.status.connected') : t('sync.status.error');
  const description = state === 'connected' ? t('sync.status.connected.description') : t('sync.status.error.description');
  const text = `${t('sync.title')}: ${label}${state === 'connected' ? ` (${peers + 1})` : ''}`;
  const stuck = sync.stuckChanges;
  const records = (n: number) => (n === 1 ? t('sync.stuck.recordsOne') : fill(t('sync.stuck.records'), { n }));
  const groups = (list: SyncState['stuckChanges']['notDelivered']) => (
    <ul>
      {list.map((g) => (
        <li key={g.entityType}>
          {entityLabel(t, g.entityType)}: {records(g.records)}
        </li>
      ))}
    </ul>
  );

  return (
    <div
      className="sync-indicator"
      onMouseEnter={show}
      onMouseLeave={hide}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          setPinned(false);
          setOpen(false);
        }
      }}
    >
      <button
        ref={button}
        type="button"
        className={`sync-indicator-button sync-${state}`}
        aria-describedby={open ? tipId : undefined}
        aria-expanded={open}
        onFocus={show}
        onBlur={() => {
          setPinned(false);
          setOpen(false);
        }}
        onClick={() => {
          if (pinned) {
            setPinned(false);
            setOpen(false);
          } else {
            setPinned(true);
            show();
          }
        }}
      >
        <span className={`sync-dot sync-dot-${state}`} aria-hidden="true" />
        {text}
      </button>
      {open ? (
        <div id={tipId} role="tooltip" className={`sync-tooltip${above ? ' sync-tooltip-above' : ''}`}>
          <p>
            <strong>{label}</strong> · {description}
          </p>
          <dl>
            <dt>{t('sync.mode')}</dt>
            <dd>{runsWithPeers ? t('sync.mode.local') : t('sync.mode.offline')}</dd>
            {state === 'connected' ? (
              <>
                <dt>{t('sync.devices')}</dt>
                <dd>{fill(t('sync.online'), { n: peers + 1 })}</dd>
              </>
            ) : null}
            {sync.isLeader ? (
              <>
                <dt>{t('sync.role')}</dt>
                <dd>{t('sync.leader')}</dd>
              </>
            ) : null}
            {state === 'connected' && sync.currentSyncVersion > 0 ? (
              <>
                <dt>{t('sync.version')}</dt>
                <dd>{sync.currentSyncVersion}</dd>
              </>
            ) : null}
          </dl>
          {trouble ? <p>{troubleText(t, fill, trouble)}</p> : null}
          {sync.changelogWriteFailed ? <p>{t('sync.changelogWriteFailed')}</p> : null}
          {stuck.notDelivered.length > 0 ? (
            <div>
              <p>{t('sync.stuck.notDelivered')}</p>
              {groups(stuck.notDelivered)}
            </div>
          ) : null}
          {stuck.notSavedHere.length > 0 ? (
            <div>
              <p>{t('sync.stuck.notSavedHere')}</p>
              {groups(stuck.notSavedHere)}
            </div>
          ) : null}
          {stuck.catchUpNotBuilt ? <p>{t('sync.stuck.catchUpNotBuilt')}</p> : null}
          {stuck.changesNotPrepared ? <p>{t('sync.stuck.changesNotPrepared')}</p> : null}
        </div>
      ) : null}
    </div>
  );
}

/** The status bar's sync text, or null when it is not shown. */
export function syncText(s: SyncState, t: (key: string) => string): { text: string; error: boolean } | null {
  const peers = peersInSync(s);
  const refused = refusalOf(s);
  if (refused) return { text: t(refused), error: true };
  if (s.localStatus !== 'Error' && peers === 0) return null;
  switch (s.localStatus) {
    case 'Stopped':
      return { text: t('status.syncOff'), error: false };
    case 'Error':
      return { text: t('status.syncError'), error: true };
    case 'Discovering':
      return { text: t('status.syncDiscovering'), error: false };
    // The devices in sync, this one included: the same number as the header's.
    case 'Leader':
      return { text: `${t('status.syncLeader')}${peers > 0 ? ` (${peers + 1})` : ''}`, error: false };
    default:
      return { text: `${t('status.syncConnected')}${peers > 0 ? ` (${peers + 1})` : ''}`, error: false };
  }
}

const BACKUP_LABELS: Record<string, string> = {
  create: 'status.backup.create',
  backup: 'status.backup.create',
  export: 'status.backup.export',
  import: 'status.backup.import',
  restore: 'status.backup.restore',
};
export const BACKUP_PROGRESS_MS = 30_000;
export const MIGRATION_DONE_MS = 2_000;

function useProgressText(): string | null {
  const { t } = useLanguage();
  const [backup, setBackup] = useState<BackupProgress | null>(null);
  const [migration, setMigration] = useState<{ current: number; total: number } | null>(null);
  useEffect(() => {
    let gone = false;
    let backupTimer: ReturnType<typeof setTimeout> | null = null;
    let migrationTimer: ReturnType<typeof setTimeout> | null = null;
    const stops: Array<() => void> = [];
    const keep = (p: Promise<() => void>) => p.then((stop) => (gone ? stop() : stops.push(stop)), () => undefined);
    keep(
      onBackupProgress((p) => {
        if (gone) return;
        setBackup(p);
        if (backupTimer) clearTimeout(backupTimer);
        backupTimer = setTimeout(() => setBackup(null), BACKUP_PROGRESS_MS);
      }),
    );
    keep(
      listen<{ current?: unknown; total?: unknown }>('db://migration-progress', (p) => {
        if (gone) return;
        const current = Number(p?.current);
        const total = Number(p?.total);
        if (!Number.isFinite(current) || !Number.isFinite(total)) return;
        setMigration({ current, total });
        if (migrationTimer) clearTimeout(migrationTimer);
        migrationTimer = current >= total ? setTimeout(() => setMigration(null), MIGRATION_DONE_MS) : null;
      }),
    );
    return () => {
      gone = true;
      if (backupTimer) clearTimeout(backupTimer);
      if (migrationTimer) clearTimeout(migrationTimer);
      for (const stop of stops) stop();
    };
  }, []);
  if (backup) {
    const op = (backup as { op?: unknown }).op;
    const phase = (backup as { phase?: unknown }).phase;
    return `${t(BACKUP_LABELS[typeof op === 'string' ? op : ''] ?? 'status.backup.create')}: ${typeof phase === 'string' ? phase : ''}`;
  }
  if (migration) return fill(t('status.upgradingDatabase'), migration);
  return null;
}

/** The sync part of the status bar. */
export function SyncStatusText() {
  const { t } = useLanguage();
  const { sync } = useSync();
  const shown = syncText(sync, t);
  if (!shown) return null;
  return (
    <span className={shown.error ? 'status-sync status-sync-error' : 'status-sync'} role="status">
      {shown.text}
    </span>
  );
}

export function StatusBar() {
  const { t } = useLanguage();
  const orgs = useOrganizations();
  const progress = useProgressText();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    programVersion().then(
      (v) => live && typeof v === 'string' && setVersion(v),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <footer className="status-bar" aria-label={t('status.appStatus')}>
      <SyncStatusText />
      {progress ? <span className="status-progress">{progress}</span> : null}
      {orgs.orgNamePushPending ? <span className="status-org-pending">{t('status.orgSyncPending')}</span> : null}
      <span className="status-spacer" />
      {version ? <span className="status-version">v{version}</span> : null}
    </footer>
  );
}
