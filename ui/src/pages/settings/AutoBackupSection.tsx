// The automatic backup: the schedule, destination folder and retention of this database's
// scheduled backups, a run at once, and the backups found in the destination folder with their
// verification, database check and restore.
import { useCallback, useEffect, useRef, useState } from 'react';
import { rememberStagedRestore } from '../../shell/startup/stagedRestore';
import {
  getBackupSettings,
  integrityCheckAtPath,
  listBackupsAtPath,
  onBackupEvent,
  restoreBackupFromPath,
  runBackupNow,
  setBackupSettings,
  verifyBackupAtPath,
  type BackupSettings,
  type BackupVerification,
  type DestinationBackupInfo,
} from '../../api/backup';
import { pickFolder } from '../../api/window';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { errorKind } from '../../shell/commands';
import { Button } from '../../shared/Button';
import { Pager, paginateItems } from '../../shared/pagination';
import { TimeInput } from '../../shared/TimeInput';
import { fieldsReadable } from '../../shared/typedField';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import type { BackupOp } from './BackupProgress';
import { askAboutUnverified, describeSchedule, formatBackupSize, formatSlotTime, parseSlotTime, parseWhole, resultBadge } from './backupText';
import { errorMessage as message } from '../../shared/errorMessage';
import { formatDateTime } from '../../lib/dates';

type Status = { kind: 'success' | 'error' | 'info'; text: string } | null;

const PAGE = 10;

export function AutoBackupSection({ onChanged, setOp }: { onChanged: () => void; setOp: (op: BackupOp | null) => void }) {
  const { t, language } = useLanguage();
  const { confirm } = useConfirm();
  const [saved, setSaved] = useState<BackupSettings | null>(null);
  const [draft, setDraft] = useState<BackupSettings | null>(null);
  const [backups, setBackups] = useState<DestinationBackupInfo[]>([]);
  const [loadFailed, setLoadFailed] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [status, setStatus] = useState<Status>(null);
  const [saving, setSaving] = useState(false);
  const [running, setRunning] = useState(false);
  const [rowBusy, setRowBusy] = useState<{ path: string; what: 'verify' | 'check' | 'restore' } | null>(null);
  const [verification, setVerification] = useState<BackupVerification | null>(null);
  const [page, setPage] = useState(0);
  // What is typed into a field while it does not yet hold a valid value; the draft keeps the last valid one.
  const [keepText, setKeepText] = useState<string | null>(null);
  const [dayText, setDayText] = useState<string | null>(null);
  const dirtyRef = useRef(false);
  const section = useRef<HTMLElement>(null);

  const dirty = saved !== null && draft !== null && JSON.stringify(saved) !== JSON.stringify(draft);
  dirtyRef.current = dirty;

  const load = useCallback(async (keepDraft: boolean) => {
    setRefreshing(true);
    try {
      const s = await getBackupSettings();
      setSaved(s);
      if (!keepDraft) setDraft(s);
      setBackups(s.destination_path.trim() ? await listBackupsAtPath(s.destination_path) : []);
      setLoadFailed(false);
    } catch (e) {
      setLoadFailed(true);
      setStatus({ kind: 'error', text: `${t('backup.auto.msg.loadFailed')}: ${message(e)}` });
    } finally {
      setRefreshing(false);
    }
  }, [t]);

  useEffect(() => {
    void load(false);
  }, [load]);

  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    void onBackupEvent((e) => {
      if (!live || !e) return;
      if (e.kind === 'started') {
        const prefix = 'Backing up to ';
        const dest = e.message.startsWith(prefix) ? e.message.slice(prefix.length) : e.message;
        setStatus({ kind: 'info', text: fill(t('backup.auto.msg.backingUpTo'), { dest }) });
      } else if (e.kind === 'success') {
        const size = e.size_bytes == null ? '' : formatBackupSize(e.size_bytes);
        setStatus({ kind: 'success', text: fill(t('backup.auto.msg.completeSized'), { file: e.filename ?? '', size }) });
        void load(dirtyRef.current);
        onChanged();
      } else if (e.kind === 'failure') {
        const detail = translateError(e.error ?? '', language);
        const key = errorKind({ kind: e.error_kind }) === 'skipped' ? 'backup.auto.msg.skipped' : 'backup.auto.msg.failedDetail';
        setStatus({ kind: 'error', text: fill(t(key), { detail }) });
        void load(dirtyRef.current);
      }
    }).then((s) => {
      if (live) stop = s;
      else s();
    });
    return () => {
      live = false;
      stop?.();
    };
  }, [t, language, load, onChanged]);

  if (!draft || !saved) {
    if (loadFailed) {
      return (
        <section className="card settings-card">
          <h2>{t('backup.auto.title')}</h2>
          <div role="alert" className="alert alert-error">
            <p>{t('backup.auto.loadSettingsFailed')}</p>
            <Button onClick={() => void load(false)}>{t('common.retry')}</Button>
          </div>
        </section>
      );
    }
    return (
      <section className="card settings-card">
        <p>{t('backup.auto.loading')}</p>
      </section>
    );
  }

  const edit = (change: Partial<BackupSettings>) => setDraft((d) => (d ? { ...d, ...change } : d));
  const hasDestination = saved.destination_path.trim() !== '';

  const chooseFolder = async () => {
    try {
      const folder = await pickFolder({ title: t('backup.auto.msg.pickTitle') });
      if (folder) edit({ destination_path: folder });
    } catch (e) {
      setStatus({ kind: 'error', text: `${t('backup.auto.msg.pickerFailed')}: ${message(e)}` });
    }
  };

  const save = async () => {
    if (!dirty || saving || !fieldsReadable(section.current)) return;
    setSaving(true);
    try {
      const answer = await setBackupSettings({
        enabled: draft.enabled,
        destination_path: draft.destination_path,
        schedule_kind: draft.schedule_kind,
        schedule_hour: draft.schedule_hour,
        schedule_minute: draft.schedule_minute,
        schedule_day_of_week: draft.schedule_kind === 'weekly' ? (draft.schedule_day_of_week ?? 1) : null,
        schedule_day_of_month: draft.schedule_kind === 'monthly' ? (draft.schedule_day_of_month ?? 1) : null,
        retention_count: draft.retention_count,
      });
      setSaved(answer);
      setDraft(answer);
      setStatus({ kind: 'success', text: t('backup.auto.msg.settingsSaved') });
      if (answer.destination_path.trim()) setBackups(await listBackupsAtPath(answer.destination_path));
    } catch (e) {
      setStatus({ kind: 'error', text: `${t('backup.auto.msg.saveFailed')}: ${message(e)}` });
    } finally {
      setSaving(false);
    }
  };

  const backUpNow = async () => {
    if (running) return;
    if (!hasDestination) return setStatus({ kind: 'error', text: t('backup.auto.msg.chooseDestFirst') });
    if (dirty) return setStatus({ kind: 'error', text: t('backup.auto.msg.saveSettingsFirst') });
    setRunning(true);
    setOp('backup');
    setStatus({ kind: 'info', text: t('backup.auto.msg.backingUp') });
    try {
      const r = await runBackupNow();
      let text = fill(t('backup.auto.msg.complete'), { file: r.filename });
      if (r.pruned === 1) text += ` ${fill(t('backup.auto.msg.olderPrunedOne'), { count: r.pruned })}`;
      else if (r.pruned > 1) text += ` ${fill(t('backup.auto.msg.olderPrunedMany'), { count: r.pruned })}`;
      setStatus({ kind: 'success', text });
      await load(false);
      onChanged();
    } catch (e) {
      setStatus({ kind: 'error', text: `${t('backup.auto.msg.backupFailed')}: ${message(e)}` });
    } finally {
      setOp(null);
      setRunning(false);
    }
  };

  const verify = async (b: DestinationBackupInfo) => {
    setRowBusy({ path: b.path, what: 'verify' });
    try {
      const v = await verifyBackupAtPath(b.path);
      setVerification(v);
      if (!v.manifest_found) {
        setStatus({ kind: 'info', text: fill(t('backup.auto.msg.noManifest'), { file: v.filename, digest: v.actual_sha256.slice(0, 16) }) });
      } else if (v.matches) {
        setStatus({ kind: 'success', text: fill(t('backup.auto.msg.integrityVerified'), { file: v.filename }) });
      } else {
        setStatus({ kind: 'error', text: fill(t('backup.auto.msg.integrityFailed'), { file: v.filename }) });
      }
    } catch (e) {
      setStatus({ kind: 'error', text: `${t('backup.auto.msg.verifyFailed')}: ${message(e)}` });
    } finally {
      setRowBusy(null);
    }
  };

  const check = async (b: DestinationBackupInfo) => {
    setRowBusy({ path: b.path, what: 'check' });
    try {
      await integrityCheckAtPath(b.path);
      setStatus({ kind: 'success', text: fill(t('backup.auto.msg.dbCheckOk'), { file: b.filename }) });
    } catch (e) {
      setStatus({ kind: 'error', text: fill(t('backup.auto.msg.dbCheckFailed'), { file: b.filename, error: message(e) }) });
    } finally {
      setRowBusy(null);
    }
  };

  const restoreWith = async (b: DestinationBackupInfo, acknowledge: boolean) => {
    setRowBusy({ path: b.path, what: 'restore' });
    setOp('restore');
    setVerification(null);
    try {
      const r = await restoreBackupFromPath(b.path, acknowledge);
      if (r.requires_restart) {
        rememberStagedRestore(b.filename);
        setStatus({ kind: 'info', text: fill(t('backup.restorePrepared'), { file: b.filename }) });
      }
      else setStatus({ kind: 'success', text: translateError(r.message, language) });
      onChanged();
    } catch (e) {
      const text = message(e);
      if (acknowledge || !askAboutUnverified(text, confirm, t, () => void restoreWith(b, true))) {
        setStatus({ kind: 'error', text: `${t('backup.auto.msg.restoreFailed')}: ${text}` });
      }
    } finally {
      setOp(null);
      setRowBusy(null);
    }
  };

  const restore = (b: DestinationBackupInfo) =>
    confirm({
      title: t('backup.restoreTitle'),
      message: `${fill(t('backup.restoreConfirm'), { name: b.filename })} ${t('backup.restoreOverwriteWarning')}`,
      variant: 'danger',
      confirmText: t('backup.auto.confirmRestoreButton'),
      onConfirm: () => void restoreWith(b, false),
    });

  const badge = resultBadge(saved.last_backup_result);
  const scheduleDisabled = !draft.enabled;
  const { items: shown, pageCount } = paginateItems(backups, PAGE, page);
  const runTitle = dirty ? t('backup.auto.saveFirst') : hasDestination ? t('backup.auto.runNowTitle') : t('backup.auto.chooseDestFirst');

  return (
    <section className="card settings-card backup-auto" aria-labelledby="backup-auto-title" ref={section}>
      <h2 id="backup-auto-title">{t('backup.auto.title')}</h2>
      {loadFailed ? (
        <div role="alert" className="alert alert-error">
          <p>{t('backup.auto.loadSettingsFailed')}</p>
          <Button size="sm" onClick={() => void load(true)}>{t('common.retry')}</Button>
        </div>
      ) : null}
      <p className="card-hint">{t('backup.auto.desc')}</p>
      {refreshing ? <p className="card-hint">{t('backup.auto.refreshing')}</p> : null}
      <label className="checkbox-row">
        <input type="checkbox" checked={draft.enabled} onChange={(e) => edit({ enabled: e.target.checked })} />
        {t('backup.auto.enabled')}
      </label>
      {status ? (
        <p role="status" className={`backup-status backup-status-${status.kind}`}>
          {status.text}
        </p>
      ) : null}
      <div className="field">
        <span className="field-label" id="backup-dest-label">{t('backup.auto.destination')}</span>
        <div className="backup-dest-row">
          <input readOnly aria-labelledby="backup-dest-label" value={draft.destination_path || t('backup.auto.noneSelected')} />
          <Button onClick={() => void chooseFolder()}>{t('backup.auto.chooseFolder')}</Button>
        </div>
        <p className="card-hint">{t('backup.auto.destinationHint')}</p>
      </div>
      <fieldset className={scheduleDisabled ? 'backup-schedule dimmed' : 'backup-schedule'} disabled={scheduleDisabled}>
        <legend>{t('backup.auto.schedule')}</legend>
        <div className="field">
          <label className="field-label" htmlFor="backup-frequency">{t('backup.auto.frequency')}</label>
          <select id="backup-frequency" value={draft.schedule_kind} onChange={(e) => edit({ schedule_kind: e.target.value })}>
            <option value="daily">{t('backup.auto.daily')}</option>
            <option value="weekly">{t('backup.auto.weekly')}</option>
            <option value="monthly">{t('backup.auto.monthly')}</option>
          </select>
        </div>
        <div className="field">
          <label className="field-label" htmlFor="backup-time">{t('backup.auto.time')}</label>
          <TimeInput
            id="backup-time"
            value={formatSlotTime(draft.schedule_hour, draft.schedule_minute)}
            onChange={(time) => {
              const parsed = parseSlotTime(time);
              if (parsed) edit({ schedule_hour: parsed.hour, schedule_minute: parsed.minute });
            }}
          />
        </div>
        {draft.schedule_kind === 'weekly' ? (
          <div className="field">
            <label className="field-label" htmlFor="backup-weekday">{t('backup.auto.dayOfWeek')}</label>
            <select id="backup-weekday" value={draft.schedule_day_of_week ?? 1} onChange={(e) => edit({ schedule_day_of_week: Number(e.target.value) })}>
              {[0, 1, 2, 3, 4, 5, 6].map((d) => (
                <option key={d} value={d}>{t(`backup.auto.weekday${d}`)}</option>
              ))}
            </select>
          </div>
        ) : null}
        {draft.schedule_kind === 'monthly' ? (
          <div className="field">
            <label className="field-label" htmlFor="backup-monthday">{t('backup.auto.dayOfMonth')}</label>
            <input
              id="backup-monthday"
              value={dayText ?? String(draft.schedule_day_of_month ?? 1)}
              inputMode="numeric"
              onChange={(e) => {
                const text = e.target.value;
                if (!/^\d{0,2}$/.test(text)) return;
                const n = parseWhole(text, 1, 28);
                setDayText(n === null ? text : null);
                if (n !== null) edit({ schedule_day_of_month: n });
              }}
              onBlur={() => setDayText(null)}
            />
          </div>
        ) : null}
        <p className="card-hint">{`${describeSchedule(draft, t)}. ${t('backup.auto.scheduleHint')}`}</p>
      </fieldset>
      <div className="field backup-keep">
        <label className="field-label" htmlFor="backup-keep">{t('backup.auto.keepLast')}</label>
        <input
          id="backup-keep"
          value={keepText ?? String(draft.retention_count)}
          inputMode="numeric"
          onChange={(e) => {
            const text = e.target.value;
            if (!/^\d{0,3}$/.test(text)) return;
            const n = parseWhole(text, 1, 100);
            setKeepText(n === null ? text : null);
            if (n !== null) edit({ retention_count: n });
          }}
          onBlur={() => setKeepText(null)}
        />
        <span>{t('backup.auto.backupsDeleted')}</span>
      </div>
      <div className="settings-choices">
        <Button variant="primary" disabled={!dirty || saving} onClick={() => void save()}>
          {saving ? t('backup.auto.saving') : t('backup.auto.saveSettings')}
        </Button>
        <Button disabled={running || dirty || !hasDestination} title={runTitle} onClick={() => void backUpNow()}>
          {running ? t('backup.auto.backingUp') : t('backup.auto.backUpNow')}
        </Button>
      </div>
      <div className="backup-last">
        <span>{t('backup.auto.lastBackup')}</span>{' '}
        {/* Before the first run "Never" says it all: no badge beside it. */}
        {saved.last_backup_at || saved.last_backup_result ? (
          <>
            <span className={`badge badge-${badge.tone}`}>{badge.key ? t(badge.key) : badge.text}</span>{' '}
          </>
        ) : null}
        <span>{saved.last_backup_at ? formatDateTime(saved.last_backup_at, language) : t('backup.auto.never')}</span>
        {saved.last_backup_path ? <div className="backup-path">{saved.last_backup_path}</div> : null}
        {saved.last_backup_error ? <div className="backup-status-error">{translateError(saved.last_backup_error, language)}</div> : null}
      </div>
      {verification ? (
        <div className="backup-verification">
          <strong>
            {verification.filename}: {verification.matches ? t('backup.auto.verifyOk') : verification.manifest_found ? t('backup.auto.verifyMismatch') : t('backup.auto.verifyNoManifest')}
          </strong>
          <div>SHA-256: {verification.actual_sha256}</div>
          {verification.expected_sha256 ? <div>{t('backup.auto.expected')}: {verification.expected_sha256}</div> : null}
        </div>
      ) : null}
      <h3>{fill(t('backup.auto.backupsInFolder'), { count: backups.length })}</h3>
      {!hasDestination ? (
        <p className="card-hint">{t('backup.auto.pickDestToSee')}</p>
      ) : backups.length === 0 ? (
        <p className="card-hint">{t('backup.auto.noBackupsYet')}</p>
      ) : (
        <>
          <ul className="backup-list" aria-label={t('backup.auto.backupsInFolderLabel')}>
            {shown.map((b) => (
              <li key={b.path} className="backup-row">
                <div>
                  <div className="backup-name">{b.filename}</div>
                  <div className="card-hint">
                    {formatDateTime(b.created_at, language)} - {b.size_formatted} - {b.has_manifest ? t('backup.auto.manifestOk') : t('backup.auto.noManifest')}
                  </div>
                </div>
                <div className="backup-row-actions">
                  <Button size="sm" disabled={rowBusy !== null} onClick={() => void verify(b)}>
                    {rowBusy?.path === b.path && rowBusy.what === 'verify' ? t('backup.auto.verifying') : t('backup.auto.verify')}
                  </Button>
                  <Button size="sm" disabled={rowBusy !== null} onClick={() => void check(b)}>
                    {rowBusy?.path === b.path && rowBusy.what === 'check' ? t('backup.auto.checkingDb') : t('backup.auto.checkDb')}
                  </Button>
                  <Button size="sm" variant="destructive" disabled={rowBusy !== null} onClick={() => restore(b)}>
                    {rowBusy?.path === b.path && rowBusy.what === 'restore' ? t('backup.auto.restoring') : t('backup.auto.restore')}
                  </Button>
                </div>
              </li>
            ))}
          </ul>
          <Pager page={page} pageCount={pageCount} onChange={setPage} label={t('backup.pagination')} />
        </>
      )}
    </section>
  );
}
