// The progress dialog shown while a backup operation of the settings page runs: the operation, the
// time it has taken, and the step the program last reported for it.
import { useEffect, useState } from 'react';
import { onBackupProgress } from '../../api/backup';
import { useLanguage } from '../../i18n/LanguageProvider';
import { Dialog } from '../../shared/Dialog';
import { forgetRunning, rememberRunning } from '../../shell/startup/interruptedOperation';
import { phaseLabel } from './backupText';

export type BackupOp = 'create' | 'export' | 'import' | 'restore' | 'backup';

export function BackupProgress({ op }: { op: BackupOp | null }) {
  const { t } = useLanguage();
  const [phase, setPhase] = useState<string | null>(null);
  const [detail, setDetail] = useState<string | null>(null);
  const [elapsed, setElapsed] = useState(0);

  useEffect(() => {
    if (!op) return;
    // A window closed while this shows leaves the operation unfinished: the next start says so.
    rememberRunning(op);
    const started = Date.now();
    const timer = setInterval(() => setElapsed((Date.now() - started) / 1000), 250);
    let stop: (() => void) | null = null;
    let live = true;
    void onBackupProgress((p) => {
      if (!live || p?.op !== op) return;
      setPhase(p.phase);
      setDetail(p.message ?? null);
    }).then((s) => {
      if (live) stop = s;
      else s();
    });
    return () => {
      forgetRunning();
      live = false;
      clearInterval(timer);
      stop?.();
      setPhase(null);
      setDetail(null);
      setElapsed(0);
    };
  }, [op]);

  if (!op) return null;
  return (
    <Dialog title={`${t(`backup.op.${op}`)}...`} onClose={() => undefined} closeOnEscape={false} size="narrow" className="backup-progress">
      <p className="backup-progress-phase" aria-live="polite">
        {phase ? phaseLabel(phase, t) : t('backup.working')}
      </p>
      {detail ? <p className="backup-progress-detail">{detail}</p> : null}
      <p className="backup-progress-elapsed">{`${elapsed.toFixed(1)}s`}</p>
      <p className="card-hint">{t('backup.doNotClose')}</p>
    </Dialog>
  );
}
