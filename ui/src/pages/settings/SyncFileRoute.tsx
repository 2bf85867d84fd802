// What a joining computer shows when the host would not send it the practice because it is too large
// for the network: the practice comes as a backup file instead. On the host, the Backup & Restore
// tab's export; here, that file restored with the backup's own command and progress, and the
// application started again to apply it.
import { useState } from 'react';
import { Link } from 'react-router';
import { restoreBackupFromPath } from '../../api/backup';
import type { SnapshotRefusal } from '../../api/localSync';
import { pickFile } from '../../api/window';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { Button } from '../../shared/Button';
import { errorMessage } from '../../shared/errorMessage';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { rememberStagedRestore } from '../../shell/startup/stagedRestore';
import { restartApp } from '../../shell/startup/restart';
import { BackupProgress } from './BackupProgress';
import { askAboutUnverified } from './backupText';

const DB_FILTER = [{ name: 'SQLite Database', extensions: ['db'] }];

/** The cap as the page says it: whole mebibytes ("100 MB"), or bytes below one. */
export function capText(bytes: number, language: string): string {
  const mib = bytes / 1_048_576;
  const number = new Intl.NumberFormat(language === 'es' ? 'es-ES' : 'en-US', { maximumFractionDigits: mib >= 1 ? 0 : 2 });
  return mib >= 1 ? `${number.format(mib)} MB` : `${number.format(bytes)} B`;
}

/** Whether the host refused to send the practice for its size. */
export function refusedForSize(refusal: SnapshotRefusal | null | undefined): boolean {
  return refusal?.reason === 'too_large';
}

type Outcome = { kind: 'staged'; file: string } | { kind: 'failed'; text: string } | null;

function fileName(path: string): string {
  return path.split(/[\\/]/).pop() || path;
}

export function SyncFileRoute({ refusal }: { refusal: SnapshotRefusal }) {
  const { t, language } = useLanguage();
  const { confirm } = useConfirm();
  const [restoring, setRestoring] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);

  const restoreWith = async (path: string, acknowledge: boolean) => {
    setRestoring(true);
    setOutcome(null);
    try {
      const r = await restoreBackupFromPath(path, acknowledge);
      if (r.requires_restart) {
        rememberStagedRestore(fileName(path));
        setOutcome({ kind: 'staged', file: fileName(path) });
      } else {
        setOutcome({ kind: 'failed', text: translateError(r.message, language) });
      }
    } catch (e) {
      const text = errorMessage(e);
      if (acknowledge || !askAboutUnverified(text, confirm, t, () => void restoreWith(path, true))) {
        setOutcome({ kind: 'failed', text: translateError(text, language) });
      }
    } finally {
      setRestoring(false);
    }
  };

  const choose = async () => {
    if (restoring) return;
    let chosen: unknown;
    try {
      chosen = await pickFile({ multiple: false, filters: DB_FILTER });
    } catch (e) {
      setOutcome({ kind: 'failed', text: errorMessage(e) });
      return;
    }
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path !== 'string' || path === '') return;
    confirm({
      title: t('settings.devices.fileRoute.restoreTitle'),
      message: `${t('settings.devices.fileRoute.restoreConfirm')} ${t('backup.restoreOverwriteWarning')}`,
      objectName: path,
      variant: 'warning',
      confirmText: t('backup.confirmRestore'),
      onConfirm: () => void restoreWith(path, false),
    });
  };

  return (
    <div className="notice sync-file-route" role="region" aria-labelledby="sync-file-route-title">
      <BackupProgress op={restoring ? 'restore' : null} />
      <h4 id="sync-file-route-title">{t('settings.devices.fileRoute.title')}</h4>
      <p>{fill(t('settings.devices.fileRoute.desc'), { size: capText(refusal.cap_bytes, language) })}</p>
      <ol className="sync-file-route-steps">
        <li>
          <strong>{t('settings.devices.fileRoute.step1.title')}</strong>
          <p>{fill(t('settings.devices.fileRoute.step1.desc'), { settings: t('settings.title'), tab: t('settings.backup'), action: t('backup.exportToFile') })}</p>
        </li>
        <li>
          <strong>{t('settings.devices.fileRoute.step2.title')}</strong>
          <p>{t('settings.devices.fileRoute.step2.desc')}</p>
          <div className="settings-choices">
            <Button variant="primary" disabled={restoring} busyText={restoring ? t('settings.devices.fileRoute.restoring') : null} onClick={() => void choose()}>
              {t('settings.devices.fileRoute.restore')}
            </Button>
            <Link to="/settings?tab=backup">{fill(t('settings.devices.fileRoute.openBackup'), { tab: t('settings.backup') })}</Link>
          </div>
        </li>
      </ol>
      {outcome?.kind === 'staged' ? (
        <div role="status" className="notice">
          <p>{fill(t('settings.devices.fileRoute.staged'), { file: outcome.file })}</p>
          <Button onClick={() => void restartApp()}>{t('settings.devices.fileRoute.restart')}</Button>
        </div>
      ) : null}
      {outcome?.kind === 'failed' ? (
        <p role="alert" className="form-error-box">
          {fill(t('settings.devices.fileRoute.failed'), { reason: outcome.text })}
        </p>
      ) : null}
    </div>
  );
}
