// What a joining computer shows when the host would not send it the practice because it is too large
// for the network: the practice comes as a file the host makes for this computer alone. On the host,
// Sync & Devices lists this computer and makes its file; here, that file is opened and laid in, and
// this computer then joins with its keys from the host.
import { useState } from 'react';
import { takeJoinFile, type SnapshotRefusal } from '../../api/localSync';
import { pickFile } from '../../api/window';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { Button } from '../../shared/Button';
import { errorMessage } from '../../shared/errorMessage';
import { FileRouteProgress } from './FileRouteProgress';

const PRACTICE_FILE_FILTER = [{ name: 'Practice file', extensions: ['kpf'] }];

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

export function SyncFileRoute({ refusal, deviceName }: { refusal: SnapshotRefusal; deviceName: string }) {
  const { t, language } = useLanguage();
  const [opening, setOpening] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const choose = async () => {
    if (opening) return;
    let chosen: unknown;
    try {
      chosen = await pickFile({ multiple: false, filters: PRACTICE_FILE_FILTER });
    } catch (e) {
      setFailure(errorMessage(e));
      return;
    }
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path !== 'string' || path === '') return;
    setOpening(true);
    setFailure(null);
    try {
      // Once the practice is laid in the host's refusal is gone, and this notice with it.
      await takeJoinFile(path);
    } catch (e) {
      setFailure(translateError(errorMessage(e), language));
    } finally {
      setOpening(false);
    }
  };

  return (
    <div className="notice sync-file-route" role="region" aria-labelledby="sync-file-route-title">
      <FileRouteProgress op={opening ? 'open' : null} />
      <h4 id="sync-file-route-title">{t('settings.devices.fileRoute.title')}</h4>
      <p>{fill(t('settings.devices.fileRoute.desc'), { size: capText(refusal.cap_bytes, language) })}</p>
      <ol className="sync-file-route-steps">
        <li>
          <strong>{t('settings.devices.fileRoute.step1.title')}</strong>
          <p>
            {fill(t('settings.devices.fileRoute.step1.desc'), {
              settings: t('settings.title'),
              devices: t('settings.devices.title'),
              section: t('settings.devices.fileRoute.hostHeading'),
              action: t('settings.devices.fileRoute.make'),
              device: deviceName,
            })}
          </p>
        </li>
        <li>
          <strong>{t('settings.devices.fileRoute.step2.title')}</strong>
          <p>{t('settings.devices.fileRoute.step2.desc')}</p>
          <div className="settings-choices">
            <Button variant="primary" disabled={opening} busyText={opening ? t('settings.devices.fileRoute.opening') : null} onClick={() => void choose()}>
              {t('settings.devices.fileRoute.open')}
            </Button>
          </div>
        </li>
      </ol>
      {failure !== null ? (
        <p role="alert" className="form-error-box">
          {fill(t('settings.devices.fileRoute.failed'), { reason: failure })}
        </p>
      ) : null}
    </div>
  );
}
