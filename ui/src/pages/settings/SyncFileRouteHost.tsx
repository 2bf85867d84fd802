// On the computer that hosts sync: the computers it turned away because the practice is too large for
// the network, each with the button that makes its practice file (sealed so that only that computer
// opens it) in a folder picked in the folder dialog, with the progress while it is written.
import { useCallback, useEffect, useState } from 'react';
import { fileRouteWaiting, makeJoinFile, type FileRouteWaiting } from '../../api/localSync';
import { pickFolder } from '../../api/window';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { Button } from '../../shared/Button';
import { errorMessage } from '../../shared/errorMessage';
import { FileRouteProgress } from './FileRouteProgress';
import { capText } from './SyncFileRoute';

type Outcome = { kind: 'made'; device: string; path: string; size: number } | { kind: 'failed'; text: string } | null;

const REFRESH_MS = 5000;

export function SyncFileRouteHost() {
  const { t, language } = useLanguage();
  const [waiting, setWaiting] = useState<FileRouteWaiting[]>([]);
  const [making, setMaking] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome>(null);

  const refresh = useCallback(async () => {
    try {
      setWaiting(await fileRouteWaiting());
    } catch {
      setWaiting([]);
    }
  }, []);

  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  const make = async (device: FileRouteWaiting) => {
    if (making) return;
    let folder: string | null;
    try {
      folder = await pickFolder({ title: t('settings.devices.fileRoute.pickFolder') });
    } catch (e) {
      setOutcome({ kind: 'failed', text: errorMessage(e) });
      return;
    }
    if (!folder) return;
    const name = device.device_name ?? device.device_id;
    setMaking(device.device_id);
    setOutcome(null);
    try {
      const made = await makeJoinFile(device.device_id, folder);
      setOutcome({ kind: 'made', device: name, path: made.path, size: made.size_bytes });
      await refresh();
    } catch (e) {
      setOutcome({ kind: 'failed', text: translateError(errorMessage(e), language) });
    } finally {
      setMaking(null);
    }
  };

  if (waiting.length === 0 && outcome === null) return null;
  return (
    <div className="notice sync-file-route-host" role="region" aria-labelledby="sync-file-route-host-title">
      <FileRouteProgress op={making ? 'make' : null} />
      <h4 id="sync-file-route-host-title">{t('settings.devices.fileRoute.hostHeading')}</h4>
      <p>{t('settings.devices.fileRoute.hostDesc')}</p>
      <ul className="sync-file-route-waiting">
        {waiting.map((d) => {
          const name = d.device_name ?? d.device_id;
          return (
            <li key={d.device_id}>
              <span>{name}</span>
              {d.file_made_at ? <span className="card-hint"> {t('settings.devices.fileRoute.madeBefore')}</span> : null}{' '}
              <Button
                disabled={making !== null}
                busyText={making === d.device_id ? t('settings.devices.fileRoute.making') : null}
                aria-label={fill(t('settings.devices.fileRoute.makeFor'), { device: name })}
                onClick={() => void make(d)}
              >
                {t('settings.devices.fileRoute.make')}
              </Button>
            </li>
          );
        })}
      </ul>
      {outcome?.kind === 'made' ? (
        <p role="status" className="notice">
          {fill(t('settings.devices.fileRoute.made'), { device: outcome.device, file: outcome.path, size: capText(outcome.size, language) })}
        </p>
      ) : null}
      {outcome?.kind === 'failed' ? (
        <p role="alert" className="form-error-box">
          {fill(t('settings.devices.fileRoute.makeFailed'), { reason: outcome.text })}
        </p>
      ) : null}
    </div>
  );
}
