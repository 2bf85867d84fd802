import { useEffect, useRef, useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { listen } from '../bridge';
import { appLog } from '../logger';

export interface BlockingLoaderProps {
  label: string;
  detail?: string;
  /** After this long a way out is offered. */
  escapeAfterMs?: number;
  secondaryAction?: { label: string; onClick: () => void };
  escapeMessage?: string;
}

interface Progress {
  current: number;
  total: number;
}

/** Full-window wait with the elapsed time, database-upgrade progress and, after a while, a way out. */
export function BlockingLoader({ label, detail, escapeAfterMs = 10_000, secondaryAction, escapeMessage }: BlockingLoaderProps) {
  const { t } = useLanguage();
  const [elapsed, setElapsed] = useState(0);
  const [progress, setProgress] = useState<Progress | null>(null);
  const startedAt = useRef(Date.now());

  useEffect(() => {
    const timer = setInterval(() => setElapsed(Date.now() - startedAt.current), 500);
    return () => clearInterval(timer);
  }, []);

  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    listen<{ current?: number; total?: number; name?: string }>('db://migration-progress', (p) => {
      const current = Number(p?.current ?? 0);
      const total = Number(p?.total ?? 0);
      appLog.info('Database upgrade step', { current, total, step: p?.name });
      setProgress({ current, total });
      // Each step shows the upgrade is moving, so the wait starts over.
      startedAt.current = Date.now();
      setElapsed(0);
    }).then(
      (u) => (gone ? u() : (stop = u)),
      () => console.error('[BlockingLoad] failed to subscribe migration progress'),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  const pct = progress ? Math.min(100, (progress.current / Math.max(1, progress.total)) * 100) : 0;
  const late = elapsed >= escapeAfterMs;
  return (
    <main className="blocking-loader" aria-busy="true">
      <div className="blocking-loader-card">
        <div className="spinner" aria-hidden="true" />
        <h1 className="blocking-loader-label" role="status">
          {label}
        </h1>
        {detail && <p className="muted">{detail}</p>}
        {progress && (
          <div className="migration">
            <div
              className="progress"
              role="progressbar"
              aria-label={t('startup.migrationProgress')}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={Math.round(pct)}
            >
              <div className="progress-fill" style={{ width: `${pct}%` }} />
            </div>
            <p className="muted">
              {fill(t('startup.migrationStep'), {
                current: progress.current,
                total: progress.total,
              })}
            </p>
          </div>
        )}
        <p className="muted small" data-testid="elapsed">
          {Math.round(elapsed / 1000)}s
        </p>
        {late && (
          <div className="blocking-loader-escape">
            <p>{escapeMessage ?? t('errors.takingLonger')}</p>
            <p className="muted">
              {t('errors.reloadToRetry')}
            </p>
            <div className="row">
              <Button variant="primary" onClick={() => globalThis.location.reload()}>
                {t('common.reloadApp')}
              </Button>
              {secondaryAction && <Button onClick={secondaryAction.onClick}>{secondaryAction.label}</Button>}
            </div>
          </div>
        )}
      </div>
    </main>
  );
}
