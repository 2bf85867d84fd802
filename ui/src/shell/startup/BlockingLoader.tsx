import { useEffect, useRef, useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { subscribe as follow, type EventMap, type EventName } from '../events';
import { appLog } from '../logger';

export interface BlockingLoaderProps {
  label: string;
  detail?: string;
  /** After this long a way out is offered. */
  escapeAfterMs?: number;
  secondaryAction?: { label: string; onClick: () => void };
  escapeMessage?: string;
}

/** What a long opening of the database is doing: encrypting a plaintext file, upgrading it, or preparing its lists. */
type Phase = 'encrypting' | 'upgrading' | 'indexing';

interface Progress {
  phase: Phase;
  current: number;
  total: number;
}

const phaseText: Record<Phase, string> = {
  encrypting: 'startup.encryptingStep',
  upgrading: 'startup.migrationStep',
  indexing: 'startup.indexingStep',
};
const phaseLabel: Record<Phase, string> = {
  encrypting: 'startup.encryptingProgress',
  upgrading: 'startup.migrationProgress',
  indexing: 'startup.indexingProgress',
};

function asPhase(value: unknown): Phase | null {
  return value === 'encrypting' || value === 'upgrading' || value === 'indexing' ? value : null;
}

/** Full-window wait with the elapsed time, the database opening's phase and progress and, after a while, a way out. */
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
    const stops: Array<() => void> = [];
    let gone = false;
    const moved = (phase: Phase, current: number, total: number, name: unknown) => {
      setProgress((was) => {
        // Encryption reports often: only a new phase or step goes to the log.
        if (was?.phase !== phase || (phase !== 'encrypting' && was.current !== current))
          appLog.info('Database opening', { phase, current, total, step: name });
        return { phase, current, total };
      });
      // Progress shows the opening is moving, so the wait starts over.
      startedAt.current = Date.now();
      setElapsed(0);
    };
    const subscribe = <E extends EventName>(event: E, handler: (p: EventMap[E]) => void) =>
      follow(event, handler).then(
        (u) => (gone ? u() : stops.push(u)),
        () => console.error(`[BlockingLoad] failed to subscribe ${event}`),
      );
    void subscribe('db://migration-progress', (p) =>
      moved('upgrading', Number(p?.current ?? 0), Number(p?.total ?? 0), p?.name),
    );
    void subscribe('db://opening-progress', (p) => {
      const phase = asPhase(p?.phase);
      if (phase) moved(phase, Number(p?.current ?? 0), Number(p?.total ?? 0), p?.name);
    });
    return () => {
      gone = true;
      for (const stop of stops) stop();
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
              aria-label={t(phaseLabel[progress.phase])}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={Math.round(pct)}
            >
              <div className="progress-fill" style={{ width: `${pct}%` }} />
            </div>
            <p className="muted">
              {fill(t(phaseText[progress.phase]), {
                current: progress.current,
                total: progress.total,
                percent: Math.floor(pct),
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
