import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { useAuth } from '../auth/AuthProvider';
import { shellUpdaterDeps, UpdaterController, type UpdaterDeps } from './updater';

/** How long after the interface starts the first (silent) check waits. */
export const FIRST_CHECK_DELAY_MS = 3_000;

/**
 * Looks for a newer release once after start and asks the member whether to install it. `deps`
 * replaces the shell's updater (tests).
 */
export function UpdatePrompt({ deps }: { deps?: UpdaterDeps } = {}) {
  const { t } = useLanguage();
  const auth = useAuth();
  const token = useRef<string | null>(auth.token);
  token.current = auth.token;
  const [controller] = useState(() => new UpdaterController(deps ?? shellUpdaterDeps(() => token.current)));
  const state = useSyncExternalStore(controller.subscribe, controller.getState);

  useEffect(() => {
    const timer = setTimeout(() => void controller.checkForUpdates({ silent: true }), FIRST_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [controller]);

  if (!controller.promptVisible || !state.updateInfo) return null;
  const info = state.updateInfo;
  const percent = Math.round(state.downloadProgress);
  return (
    <Dialog
      title={t('update.available')}
      description={fill(t('update.version'), { version: info.version })}
      onClose={controller.dismissUpdate}
      className="update-prompt"
      actions={
        <>
          <Button variant="secondary" onClick={controller.dismissUpdate}>
            {state.isDownloading ? t('update.cancel') : t('update.later')}
          </Button>
          <Button variant="primary" onClick={() => void controller.downloadAndInstall()} disabled={state.isDownloading}>
            {state.isDownloading ? t('update.installing') : t('update.now')}
          </Button>
        </>
      }
    >
      <p>{t('update.description')}</p>
      {info.body ? (
        <div className="update-notes">
          <strong>{t('update.whatsNew')}</strong>
          <p className="update-notes-text">{info.body}</p>
        </div>
      ) : null}
      {state.isDownloading ? (
        <div className="update-progress">
          <span>
            {t('update.downloading')} {percent}%
          </span>
          <div className="progress" role="progressbar" aria-label={t('update.downloading')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
            <div className="progress-fill" style={{ width: `${percent}%` }} />
          </div>
        </div>
      ) : null}
      {state.error ? (
        <p role="alert" className="field-error">
          {t(state.error)}
        </p>
      ) : null}
    </Dialog>
  );
}
