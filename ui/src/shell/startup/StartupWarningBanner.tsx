import { useEffect, useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { dismissStartupWarning, getStartupWarning, type StartupWarning as Warning } from '../../api/startup';
import { Button } from '../../shared/Button';
import { fill } from '../../i18n/lookup';
import { appLog } from '../logger';
import { takeInterrupted } from './interruptedOperation';
import { takeStagedRestore } from './stagedRestore';
import { formatDateTime } from '../../lib/dates';

// The title and body keys of each warning the page knows.
const SHOWN: Record<string, { title: string; body: string }> = {
  restore_failed: { title: 'startupWarning.restoreFailedTitle', body: 'startupWarning.restoreFailedBody' },
  restore_imaging_missing: { title: 'startupWarning.imagingMissingTitle', body: 'startupWarning.imagingMissingBody' },
  restore_imaging_failed: { title: 'startupWarning.imagingFailedTitle', body: 'startupWarning.imagingFailedBody' },
};

/**
 * A problem at start that did not stop the program, such as a restore that could not be applied;
 * and, after a restore this practice asked for was applied at start, its confirmation.
 */
export function StartupWarningBanner() {
  const { t, language } = useLanguage();
  const [warning, setWarning] = useState<Warning | null>(null);
  const [restored, setRestored] = useState<string | null>(null);
  const [interrupted] = useState(() => takeInterrupted());
  const [interruptedShown, setInterruptedShown] = useState(true);
  useEffect(() => {
    const staged = takeStagedRestore();
    getStartupWarning().then(
      (w) => {
        const code = w && typeof w.code === 'string' ? w.code : null;
        // Restored, with or without a note about its images; a refused restore says so instead.
        if (staged && code !== 'restore_failed') setRestored(staged);
        if (!w || code === null) return;
        appLog.warn('Startup warning', { code: w.code, detail: w.detail });
        setWarning(w);
      },
      () => undefined,
    );
  }, []);
  const shown = warning ? SHOWN[warning.code] : undefined;
  const unfinished =
    interrupted && interruptedShown ? (
      <div className="startup-warning" role="alert">
        <div>
          <strong>{t(interrupted.kind === 'restore' ? 'startupWarning.interruptedRestoreTitle' : 'startupWarning.interruptedBackupTitle')}</strong>
          <p>
            {fill(t(interrupted.kind === 'restore' ? 'startupWarning.interruptedRestoreBody' : 'startupWarning.interruptedBackupBody'), {
              when: formatDateTime(interrupted.startedAt, language),
            })}
          </p>
        </div>
        <Button onClick={() => setInterruptedShown(false)}>{t('common.dismiss')}</Button>
      </div>
    ) : null;
  const confirmation = restored ? (
    <div className="startup-warning startup-notice" role="status">
      <div>
        <strong>{t('startupWarning.restoredTitle')}</strong>
        <p>{fill(t('startupWarning.restoredBody'), { file: restored })}</p>
      </div>
      <Button onClick={() => setRestored(null)}>{t('common.dismiss')}</Button>
    </div>
  ) : null;
  if (!warning || !shown)
    return (
      <>
        {unfinished}
        {confirmation}
      </>
    );
  return (
    <>
    {unfinished}
    {confirmation}
    <div className="startup-warning" role="alert">
      <div>
        <strong>{t(shown.title)}</strong>
        <p>{t(shown.body)}</p>
        {warning.detail && (
          <p className="muted small">
            {t('errors.technicalDetails')}: {warning.detail}
          </p>
        )}
      </div>
      <Button
        onClick={() => {
          setWarning(null);
          dismissStartupWarning().catch(() => undefined);
        }}
      >
        {t('common.dismiss')}
      </Button>
    </div>
    </>
  );
}
