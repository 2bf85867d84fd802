// The "Backup & Restore" tab: the automatic backup, the live database's health and facts, sample
// data, and the backups folder with making, exporting, importing, restoring and deleting backups.
import { Fragment, useCallback, useRef, useState } from 'react';
import { rememberStagedRestore } from '../../shell/startup/stagedRestore';
import {
  clearSampleData,
  createBackup,
  createSampleData,
  deleteBackup,
  exportBackup,
  getBackupDirectory,
  getDatabaseHealth,
  getDatabaseInfo,
  getTableStatistics,
  hasSampleData,
  importBackup,
  listBackups,
  optimizeDatabase,
  restoreBackup,
  runIntegrityCheck,
  type BackupInfo,
  type DatabaseHealth,
  type TableStatistic,
} from '../../api/backup';
import { pickFile, pickSavePath } from '../../api/window';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { Button } from '../../shared/Button';
import { Pager, paginateItems } from '../../shared/pagination';
import { usePageData } from '../../shared/usePageData';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { AutoBackupSection } from './AutoBackupSection';
import { BackupProgress, type BackupOp } from './BackupProgress';
import { askAboutUnverified, folderOfPath, integritySound } from './backupText';
import { errorMessage as message } from '../../shared/errorMessage';
import { formatDateTime } from '../../lib/dates';

const PAGE = 10;
const DB_FILTER = [{ name: 'SQLite Database', extensions: ['db'] }];

interface Folder {
  backups: BackupInfo[] | null;
  folder: string | null;
  info: BackupInfo | null;
}

/** Each read on its own: one failing leaves the others shown. */
async function readFolder(): Promise<Folder> {
  const [backups, folder, info] = await Promise.allSettled([listBackups(), getBackupDirectory(), getDatabaseInfo()]);
  return {
    backups: backups.status === 'fulfilled' ? backups.value : null,
    folder: folder.status === 'fulfilled' ? folder.value : null,
    info: info.status === 'fulfilled' ? info.value : null,
  };
}

function DatabaseHealthSection() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [busy, setBusy] = useState<'health' | 'integrity' | 'stats' | 'optimize' | null>(null);
  const [health, setHealth] = useState<DatabaseHealth | null>(null);
  const [integrity, setIntegrity] = useState<string | null>(null);
  const [stats, setStats] = useState<TableStatistic[] | null>(null);

  const run = async (what: NonNullable<typeof busy>, work: () => Promise<void>) => {
    if (busy) return;
    setBusy(what);
    try {
      await work();
    } catch (e) {
      toast.error(t('common.error'), message(e));
    } finally {
      setBusy(null);
    }
  };
  const number = new Intl.NumberFormat(language === 'es' ? 'es-ES' : 'en-US');

  return (
    <section className="card settings-card" aria-labelledby="db-health-title">
      <h2 id="db-health-title">{t('dbHealth.title')}</h2>
      <p className="card-hint">{t('dbHealth.help')}</p>
      <div className="settings-choices">
        <Button disabled={busy !== null} onClick={() => void run('health', async () => setHealth(await getDatabaseHealth()))}>
          {t('dbHealth.check')}
        </Button>
        <Button disabled={busy !== null} onClick={() => void run('integrity', async () => setIntegrity(await runIntegrityCheck()))}>
          {t('dbHealth.integrity')}
        </Button>
        <Button disabled={busy !== null} onClick={() => void run('stats', async () => setStats(await getTableStatistics()))}>
          {t('dbHealth.tableStats')}
        </Button>
        <Button
          disabled={busy !== null}
          onClick={() =>
            void run('optimize', async () => {
              await optimizeDatabase();
              toast.success(t('dbHealth.optimized'));
              setHealth(await getDatabaseHealth());
            })
          }
        >
          {busy === 'optimize' ? t('dbHealth.optimizing') : t('dbHealth.optimize')}
        </Button>
      </div>
      <p className="card-hint">{t('dbHealth.optimizeHelp')}</p>
      {health ? (
        <div className="db-health-result">
          <p className={health.is_healthy ? 'text-success' : 'text-danger'}>{health.is_healthy ? t('dbHealth.healthy') : t('dbHealth.unhealthy')}</p>
          <p>{fill(t('dbHealth.summary'), { tables: health.total_tables, indexes: health.total_indexes, kb: health.database_size_kb ?? '—' })}</p>
          {health.missing_tables.length ? <p>{t('dbHealth.missingTables')}: {health.missing_tables.join(', ')}</p> : null}
          {health.missing_indexes.length ? <p>{t('dbHealth.missingIndexes')}: {health.missing_indexes.join(', ')}</p> : null}
          {health.error_message ? <p>{health.error_message}</p> : null}
        </div>
      ) : null}
      {integrity !== null ? (
        <div className="db-health-result">
          <h3>{t('dbHealth.integrityResult')}</h3>
          <p className={integritySound(integrity) ? 'text-success' : 'text-danger'}>
            {integritySound(integrity) ? t('dbHealth.integrityOk') : t('dbHealth.integrityFailed')}
          </p>
          <pre>{integrity}</pre>
        </div>
      ) : null}
      {stats !== null ? (
        stats.length === 0 ? (
          <p>{t('dbHealth.tableStatsEmpty')}</p>
        ) : (
          <dl className="settings-facts db-table-stats">
            {stats.map((s) => (
              <Fragment key={s.name}>
                <dt>{s.name}</dt>
                <dd className={s.row_count < 0 ? 'text-danger' : undefined}>{s.row_count < 0 ? t('dbHealth.tableUnreadable') : number.format(s.row_count)}</dd>
              </Fragment>
            ))}
          </dl>
        )
      ) : null}
    </section>
  );
}

function SampleDataSection({ onChanged }: { onChanged: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const sample = usePageData(hasSampleData, 'sample-data');
  const [busy, setBusy] = useState(false);

  if (sample.error) {
    return (
      <section className="card settings-card">
        <h2>{t('backup.sample.title')}</h2>
        <div role="alert" className="alert alert-error">
          <p>{t('backup.sample.checkFailed')}</p>
          <Button size="sm" onClick={sample.reload}>{t('common.retry')}</Button>
        </div>
      </section>
    );
  }
  if (!sample.settled) return null;

  const load = async () => {
    setBusy(true);
    try {
      await createSampleData();
      toast.success(t('backup.sample.loaded'));
      sample.reload();
      onChanged();
    } catch (e) {
      toast.error(`${t('backup.sample.loadFailed')}: ${message(e)}`);
    } finally {
      setBusy(false);
    }
  };
  const clear = () =>
    confirm({
      title: t('backup.sample.clearTitle'),
      message: t('backup.sample.clearConfirm'),
      variant: 'danger',
      confirmText: t('backup.sample.confirmClear'),
      onConfirm: async () => {
        setBusy(true);
        try {
          await clearSampleData();
          toast.success(t('backup.sample.cleared'));
          sample.reload();
        } catch (e) {
          toast.error(`${t('backup.sample.clearFailed')}: ${message(e)}`);
        } finally {
          setBusy(false);
        }
      },
    });

  return sample.data ? (
    <section className="card settings-card">
      <h2>{t('backup.sample.title')}</h2>
      <p className="card-hint">{t('backup.sample.presentDesc')}</p>
      <Button variant="destructive" disabled={busy} onClick={clear}>
        {busy ? t('backup.sample.clearing') : t('backup.sample.clear')}
      </Button>
    </section>
  ) : (
    <section className="card settings-card">
      <h2>{t('backup.sample.load')}</h2>
      <p className="card-hint">{t('backup.sample.loadDesc')}</p>
      <Button variant="primary" disabled={busy} onClick={() => void load()}>
        {busy ? t('backup.sample.loading') : t('backup.sample.load')}
      </Button>
    </section>
  );
}

export function BackupTab() {
  const { hasPermission } = useAccess();
  const { t } = useLanguage();
  if (!hasPermission('settings:manage')) {
    return (
      <section className="card settings-card">
        <h2>{t('settings.backup')}</h2>
        <p className="card-hint">{t('backup.noPermission')}</p>
      </section>
    );
  }
  return <BackupSections />;
}

function BackupSections() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const folderData = usePageData(readFolder, 'backup-folder');
  const [op, setOp] = useState<BackupOp | null>(null);
  const [busy, setBusy] = useState(false);
  const [page, setPage] = useState(0);
  const lastList = useRef<BackupInfo[] | null>(null);
  const reload = folderData.reload;
  const onChanged = useCallback(() => reload(), [reload]);

  const current = folderData.data;
  if (current?.backups) lastList.current = current.backups;
  const listFailed = current ? current.backups === null : false;
  const backups = lastList.current ?? [];

  const action = async (opId: BackupOp | null, work: () => Promise<void>, failKey: string) => {
    if (busy) return;
    setBusy(true);
    if (opId) setOp(opId);
    try {
      await work();
    } catch (e) {
      toast.error(`${t(failKey)}: ${message(e)}`);
    } finally {
      setOp(null);
      setBusy(false);
    }
  };

  const create = () =>
    void action('create', async () => {
      const r = await createBackup();
      toast.success(fill(t('backup.created'), { filename: r.filename }));
      reload();
    }, 'backup.createFailed');

  const exportTo = async () => {
    const chosen = await pickSavePath({ defaultPath: 'kalvoro_backup.db', filters: DB_FILTER }).catch(() => null);
    if (!chosen) return;
    void action('export', async () => {
      const r = await exportBackup(folderOfPath(chosen));
      toast.success(fill(t('backup.exported'), { path: r.path }));
    }, 'backup.exportFailed');
  };

  const importFrom = async () => {
    const chosen = await pickFile({ multiple: false, filters: DB_FILTER }).catch(() => null);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path !== 'string' || !path) return;
    void action('import', async () => {
      const r = await importBackup(path);
      toast.success(fill(t('backup.imported'), { filename: r.filename }));
      reload();
    }, 'backup.importFailed');
  };

  const restoreWith = (b: BackupInfo, acknowledge: boolean) =>
    action('restore', async () => {
      try {
        const r = await restoreBackup(b.filename, acknowledge);
        if (r.requires_restart) {
          rememberStagedRestore(b.filename);
          toast.warning(fill(t('backup.restorePrepared'), { file: b.filename }));
        }
        else toast.success(translateError(r.message, language));
      } catch (e) {
        if (!acknowledge && askAboutUnverified(message(e), confirm, t, () => void restoreWith(b, true))) return;
        throw e;
      }
    }, 'backup.restoreFailed');

  const restore = (b: BackupInfo) =>
    confirm({
      title: t('backup.restoreTitle'),
      message: `${fill(t('backup.restoreConfirm'), { name: b.filename })} ${t('backup.restoreOverwriteWarning')}`,
      variant: 'danger',
      confirmText: t('backup.confirmRestore'),
      onConfirm: () => void restoreWith(b, false),
    });

  const remove = (b: BackupInfo) =>
    confirm({
      title: t('backup.deleteTitle'),
      message: fill(t('backup.deleteConfirm'), { name: b.filename }),
      variant: 'danger',
      confirmText: t('backup.confirmDelete'),
      onConfirm: () =>
        void action(null, async () => {
          await deleteBackup(b.filename);
          toast.success(fill(t('backup.deleted'), { filename: b.filename }));
          reload();
        }, 'backup.deleteFailed'),
    });

  const { items: shown, pageCount } = paginateItems(backups, PAGE, page);
  const info = current?.info ?? null;

  return (
    <>
      <BackupProgress op={op} />
      <AutoBackupSection onChanged={onChanged} setOp={setOp} />
      <DatabaseHealthSection />
      <section className="card settings-card" aria-labelledby="db-info-title">
        <h2 id="db-info-title">{t('backup.databaseInfo')}</h2>
        {current && !info ? (
          <div role="alert" className="alert alert-error">
            <p>{t('backup.databaseInfoFailed')}</p>
            <Button size="sm" onClick={reload}>{t('common.retry')}</Button>
          </div>
        ) : info ? (
          <dl className="settings-facts">
            <dt>{t('backup.fileName')}</dt>
            <dd>{info.filename}</dd>
            <dt>{t('backup.size')}</dt>
            <dd>{info.size_formatted}</dd>
            <dt>{t('backup.lastModified')}</dt>
            <dd>{formatDateTime(info.created_at, language)}</dd>
          </dl>
        ) : null}
      </section>
      <SampleDataSection onChanged={onChanged} />
      <section className="card settings-card" aria-labelledby="backup-actions-title">
        <h2 id="backup-actions-title">{t('backup.actions')}</h2>
        <div className="settings-choices">
          <Button variant="primary" disabled={busy} onClick={create}>
            {op === 'create' ? t('backup.creating') : t('backup.createBackup')}
          </Button>
          <Button disabled={busy} onClick={() => void exportTo()}>
            {t('backup.exportToFile')}
          </Button>
          <Button disabled={busy} onClick={() => void importFrom()}>
            {t('backup.importFromFile')}
          </Button>
        </div>
        <label className="field">
          <span className="field-label">{t('backup.folder')}</span>
          <input readOnly value={current ? (current.folder ?? t('backup.folderUnavailable')) : ''} />
        </label>
        <p className="card-hint">{t('backup.storageNote')}</p>
      </section>
      <section className="card settings-card" aria-labelledby="backup-list-title">
        <h2 id="backup-list-title">{t('backup.availableBackups')}</h2>
        {backups.length === 0 ? (
          <p className="card-hint">{listFailed ? t('backup.listFailed') : t('backup.noBackups')}</p>
        ) : (
          <>
            <ul className="backup-list" aria-label={t('backup.availableBackups')}>
              {shown.map((b) => (
                <li key={b.filename} className="backup-row">
                  <div>
                    <div className="backup-name">{b.filename}</div>
                    <div className="card-hint">
                      {formatDateTime(b.created_at, language)} - {b.size_formatted}
                    </div>
                  </div>
                  <div className="backup-row-actions">
                    <Button size="sm" disabled={busy} onClick={() => restore(b)}>
                      {t('backup.restore')}
                    </Button>
                    <Button size="sm" variant="destructive" disabled={busy} onClick={() => remove(b)}>
                      {t('backup.delete')}
                    </Button>
                  </div>
                </li>
              ))}
            </ul>
            <Pager page={page} pageCount={pageCount} onChange={setPage} label={t('backup.pagination')} />
          </>
        )}
      </section>
      <section className="card settings-card">
        <h2>{t('backup.importantTitle')}</h2>
        <ul>
          <li>{t('backup.warning1')}</li>
          <li>{t('backup.warning2')}</li>
          <li>{t('backup.warning3')}</li>
        </ul>
      </section>
    </>
  );
}
