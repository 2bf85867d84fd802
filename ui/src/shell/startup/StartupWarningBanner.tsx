import { useEffect, useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { dismissStartupWarning, getStartupWarning, type StartupWarning as Warning } from '../../api/startup';
import { Button } from '../../shared/Button';
import { appLog } from '../logger';

// The title and body keys of each warning the page knows.
const SHOWN: Record<string, { title: string; body: string }> = {
  restore_failed: { title: 'startupWarning.restoreFailedTitle', body: 'startupWarning.restoreFailedBody' },
  restore_imaging_missing: { title: 'startupWarning.imagingMissingTitle', body: 'startupWarning.imagingMissingBody' },
  restore_imaging_failed: { title: 'startupWarning.imagingFailedTitle', body: 'startupWarning.imagingFailedBody' },
};

/** A problem at start that did not stop the program, such as a restore that could not be applied. */
export function StartupWarningBanner() {
  const { t } = useLanguage();
  const [warning, setWarning] = useState<Warning | null>(null);
  useEffect(() => {
    getStartupWarning().then(
      (w) => {
        if (!w || typeof w.code !== 'string') return;
        appLog.warn('Startup warning', { code: w.code, detail: w.detail });
        setWarning(w);
      },
      () => undefined,
    );
  }, []);
  const shown = warning ? SHOWN[warning.code] : undefined;
  if (!warning || !shown) return null;
  return (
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
  );
}
