import { useEffect, useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { invokeCommand } from '../commands';
import { appLog } from '../logger';

interface Warning {
  code: string;
  detail?: string | null;
}

const SHOWN: Record<string, { title: [string, string]; body: [string, string] }> = {
  restore_failed: {
    title: ['startupWarning.restoreFailedTitle', 'Your backup was not restored'],
    body: ['startupWarning.restoreFailedBody', 'The restore could not be completed, so this device is still using the data it had before.'],
  },
  restore_imaging_missing: {
    title: ['startupWarning.imagingMissingTitle', 'Your images were not restored'],
    body: ['startupWarning.imagingMissingBody', 'The backup recorded that it contained imaging, but the image files were not in it.'],
  },
  restore_imaging_failed: {
    title: ['startupWarning.imagingFailedTitle', 'Your images were not restored'],
    body: ['startupWarning.imagingFailedBody', 'The records were restored, but the imaging from the backup could not be applied.'],
  },
};

/** A problem at start that did not stop the program, such as a restore that could not be applied. */
export function StartupWarningBanner() {
  const { t } = useLanguage();
  const [warning, setWarning] = useState<Warning | null>(null);
  useEffect(() => {
    invokeCommand<Warning | null>('get_startup_warning').then(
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
        <strong>{t(...shown.title)}</strong>
        <p>{t(...shown.body)}</p>
        {warning.detail && (
          <p className="muted small">
            {t('errors.technicalDetails')}: {warning.detail}
          </p>
        )}
      </div>
      <button
        type="button"
        className="btn"
        onClick={() => {
          setWarning(null);
          invokeCommand('dismiss_startup_warning').catch(() => undefined);
        }}
      >
        {t('common.dismiss')}
      </button>
    </div>
  );
}
