// The dialog shown while a practice file is made (on the host) or opened (on the new computer): the
// amount of the practice handled so far, as the program reports it piece by piece, and the time taken.
import { useEffect, useState } from 'react';
import { onFileRouteProgress, type FileRouteProgress as Progress } from '../../api/localSync';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Dialog } from '../../shared/Dialog';
import { capText } from './SyncFileRoute';

export function FileRouteProgress({ op }: { op: Progress['op'] | null }) {
  const { t, language } = useLanguage();
  const [bytes, setBytes] = useState<number | null>(null);
  const [elapsed, setElapsed] = useState(0);

  useEffect(() => {
    if (!op) return;
    const started = Date.now();
    const timer = setInterval(() => setElapsed((Date.now() - started) / 1000), 250);
    let stop: (() => void) | null = null;
    let live = true;
    void onFileRouteProgress((p) => {
      if (live && p?.op === op && typeof p.bytes === 'number') setBytes(p.bytes);
    }).then((s) => {
      if (live) stop = s;
      else s();
    });
    return () => {
      live = false;
      clearInterval(timer);
      stop?.();
      setBytes(null);
      setElapsed(0);
    };
  }, [op]);

  if (!op) return null;
  return (
    <Dialog title={`${t(`settings.devices.fileRoute.op.${op}`)}...`} onClose={() => undefined} closeOnEscape={false} size="narrow" className="backup-progress">
      <p className="backup-progress-phase" aria-live="polite">
        {bytes === null ? t('backup.working') : fill(t('settings.devices.fileRoute.progress'), { size: capText(bytes, language) })}
      </p>
      <p className="backup-progress-elapsed">{`${elapsed.toFixed(1)}s`}</p>
      <p className="card-hint">{t('backup.doNotClose')}</p>
    </Dialog>
  );
}
