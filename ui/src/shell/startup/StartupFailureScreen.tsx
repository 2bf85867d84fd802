import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { rawErrorText } from '../../lib/retry';
import type { ErrorKindName } from '../commands';
import { openLogFolder } from '../../api/logs';
import * as startupApi from '../../api/startup';
import { checkForUpdate, downloadAndInstallUpdate, openExternal as openAddress } from '../../api/window';
import { Button } from '../../shared/Button';
import { Field } from '../../shared/Field';
import { ACCOUNT_KEYS_PAGE, DOWNLOADS_PAGE } from '../settings';
import { restartApp } from './restart';
import { formatDateTime } from '../../lib/dates';

export type FailureCase = 'newer-schema' | 'missing-key' | 'keyring' | 'general';

/** The screen a start-up failure gets, by its kind: a newer program's file, a file this key cannot open, no system keyring, or any other. */
export function failureCase(kind: ErrorKindName): FailureCase {
  if (kind === 'too_new') return 'newer-schema';
  if (kind === 'corrupt') return 'missing-key';
  if (kind === 'keyring_unavailable') return 'keyring';
  return 'general';
}

/** A copy time of 14 UTC digits shown as a local medium date and short time; anything else as given. */
export function backupTime(takenAt: string, language: 'en' | 'es'): string {
  const m = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})$/.exec(takenAt);
  if (!m) return takenAt;
  const [, y, mo, d, h, mi, s] = m.map(Number) as number[];
  const when = new Date(Date.UTC(y!, mo! - 1, d!, h!, mi!, s!));
  if (Number.isNaN(when.getTime())) return takenAt;
  return formatDateTime(when, language);
}

type Backup = startupApi.DatabaseBackup;

interface UpdateState {
  available: boolean;
  version: string | null;
  checking: boolean;
  checked: boolean;
  progress: number | null;
  error: string | null;
}

async function openExternal(url: string): Promise<void> {
  try {
    await openAddress(url);
  } catch (e) {
    console.warn('Could not open the address in the browser', rawErrorText(e));
  }
}

function UpdateControls() {
  const { t } = useLanguage();
  const [u, setU] = useState<UpdateState>({ available: false, version: null, checking: false, checked: false, progress: null, error: null });
  const check = async () => {
    setU((s) => ({ ...s, checking: true, error: null }));
    try {
      const r = await checkForUpdate();
      setU((s) => ({ ...s, checking: false, checked: true, available: Boolean(r?.available), version: r?.version ?? null }));
    } catch (e) {
      setU((s) => ({ ...s, checking: false, error: e instanceof Error ? e.message : String(e) }));
    }
  };
  const install = async () => {
    setU((s) => ({ ...s, progress: 0, error: null }));
    try {
      await downloadAndInstallUpdate();
      setU((s) => ({ ...s, progress: 100 }));
      await restartApp();
    } catch (e) {
      setU((s) => ({ ...s, progress: null, error: e instanceof Error ? e.message : String(e) }));
    }
  };
  return (
    <div className="update-controls">
      {u.available ? (
        <Button variant="primary" onClick={install} disabled={u.progress !== null}>
          {u.progress !== null
            ? fill(t('errors.updateDownloading'), { progress: Math.round(u.progress) })
            : fill(t('errors.updateNow'), { version: u.version ? ` (v${u.version})` : '' })}
        </Button>
      ) : (
        <Button variant="primary" onClick={check} disabled={u.checking}>
          {u.checking ? t('errors.updateChecking') : t('errors.updateCheck')}
        </Button>
      )}
      <p className="muted small">{t('errors.updateManualHint')}</p>
      {u.error && <p className="form-error">{u.error}</p>}
      {u.checked && !u.available && !u.error && <p className="muted">{t('errors.updateUpToDate')}</p>}
    </div>
  );
}

function RecoveryPanel({ onFailed, onDone }: { onFailed: () => void; onDone: (message: string, delayMs: number) => void }) {
  const { t, language } = useLanguage();
  const [auto, setAuto] = useState(true);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const tried = useRef(false);

  useEffect(() => {
    if (tried.current) return;
    tried.current = true;
    startupApi.recoverKeyWithSession().then(
      (answer) => {
        setAuto(false);
        if (answer) onDone(translateError(answer, language), 1_600);
        else onFailed();
      },
      () => {
        setAuto(false);
        onFailed();
      },
    );
    // once per showing
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const signIn = async (e: FormEvent) => {
    e.preventDefault();
    if (!email.trim() || !password || busy) return;
    setBusy(true);
    setError(null);
    try {
      const answer = await startupApi.recoverKeyWithAccount(email.trim(), password);
      setPassword('');
      onDone(answer ? translateError(answer, language) : '', 1_600);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      onFailed();
    } finally {
      setBusy(false);
    }
  };

  const withKey = async (e: FormEvent) => {
    e.preventDefault();
    if (!key.trim() || busy) return;
    setBusy(true);
    setError(null);
    try {
      await startupApi.recoverKey(key.trim());
      onDone('', 1_200);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      onFailed();
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="panel" aria-labelledby="recovery-title">
      <h2 id="recovery-title">{t('recovery.title')}</h2>
      <p>{t('recovery.desc')}</p>
      {auto ? (
        <p role="status">{t('recovery.autoUnlocking')}</p>
      ) : (
        <>
          <form className="form" onSubmit={signIn}>
            <Field label={t('recovery.emailLabel')}>
              {(c) => <input {...c} type="email" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="username" />}
            </Field>
            <Field label={t('recovery.passwordLabel')}>
              {(c) => <input {...c} type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="current-password" />}
            </Field>
            <Button type="submit" variant="primary" disabled={!email.trim() || !password} busyText={busy ? t('recovery.recovering') : null}>
              {t('recovery.signInButton')}
            </Button>
          </form>
          <details className="disclosure">
            <summary>{t('recovery.recoverButton')}</summary>
            <p>
              <a
                href={ACCOUNT_KEYS_PAGE}
                onClick={(e) => {
                  e.preventDefault();
                  void openExternal(ACCOUNT_KEYS_PAGE);
                }}
              >
                {ACCOUNT_KEYS_PAGE.replace(/^https:\/\//, '')}
              </a>
            </p>
            <form className="form" onSubmit={withKey}>
              <input
                type="text"
                value={key}
                aria-label={t('recovery.recoverButton')}
                onChange={(e) => setKey(e.target.value)}
                autoComplete="off"
                spellCheck={false}
              />
              <Button type="submit" disabled={!key.trim()} busyText={busy ? t('recovery.recovering') : null}>
                {t('recovery.recoverButton')}
              </Button>
            </form>
          </details>
        </>
      )}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

/** Shown instead of everything else when the local database could not be opened at start. */
export function StartupFailureScreen({ error, kind: errorKind }: { error: string; kind: ErrorKindName }) {
  const { t, language } = useLanguage();
  const kind = failureCase(errorKind);
  const [hasRecovery, setHasRecovery] = useState<boolean | null>(null);
  const [backup, setBackup] = useState<Backup | null>(null);
  const [recoveryFailed, setRecoveryFailed] = useState(false);
  const [success, setSuccess] = useState<string | null>(null);
  const [restoreBusy, setRestoreBusy] = useState(false);
  const [restoreError, setRestoreError] = useState<string | null>(null);
  const [logError, setLogError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    startupApi.hasDatabaseRecovery().then(
      (v) => setHasRecovery(v === true),
      () => setHasRecovery(false),
    );
    startupApi.findDatabaseBackup().then(
      (v) => setBackup(v && typeof v.path === 'string' ? v : null),
      () => setBackup(null),
    );
  }, []);

  const done = useRef((message: string, delayMs: number) => {
    setSuccess(message);
    setTimeout(() => void restartApp(), delayMs);
  });
  const onDone = (message: string, delayMs: number) => done.current(message, delayMs);
  const failedRef = useRef(() => setRecoveryFailed(true));

  const restore = async () => {
    if (!backup) return;
    setRestoreBusy(true);
    setRestoreError(null);
    try {
      await startupApi.restoreDatabaseBackup(backup.path);
      setSuccess(t('recovery.backupRestored'));
      setTimeout(() => void restartApp(), 1_200);
    } catch (e) {
      setRestoreError(e instanceof Error ? e.message : String(e));
    } finally {
      setRestoreBusy(false);
    }
  };

  const openLogs = async () => {
    setLogError(null);
    try {
      await openLogFolder();
    } catch (e) {
      setLogError(e instanceof Error ? e.message : fill(t('errors.logDirFallback'), { path: '~/.local/share/com.talmerin.kalvoro/logs' }));
    }
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(error);
      setCopied(true);
      setTimeout(() => setCopied(false), 2_000);
    } catch {
      // the text stays on screen to copy by hand
    }
  };

  const showRecovery = kind === 'missing-key' && hasRecovery === true;
  const showRestore = backup !== null && (hasRecovery === false || recoveryFailed);

  return (
    <main className="startup-failure" aria-labelledby="startup-failure-title">
      <div className="startup-failure-card" role="alert">
        <h1 id="startup-failure-title">{t('errors.startupFailed')}</h1>
        <p>{t('errors.startupFailedDesc')}</p>
        <pre className="error-text">{error}</pre>

        {success !== null && (
          <p className="success-text" role="status">
            {t('recovery.success')} {success}
          </p>
        )}

        {kind === 'newer-schema' && (
          <section className="panel">
            <h2>{t('errors.newerSchemaTitle')}</h2>
            <p>{t('errors.newerSchemaDesc')}</p>
            <UpdateControls />
          </section>
        )}

        {kind === 'keyring' && (
          <section className="panel">
            <h2>{t('errors.keyringTitle')}</h2>
            <p>{t('errors.keyringDesc')}</p>
          </section>
        )}

        {showRecovery && <RecoveryPanel onFailed={failedRef.current} onDone={onDone} />}

        {showRestore && backup && (
          <section className="panel">
            <h2>{t('recovery.backupTitle')}</h2>
            <p>{t('recovery.backupBody')}</p>
            <p className="muted">
              {t('recovery.backupTakenAt')}: {backupTime(backup.taken_at, language)}
            </p>
            <Button variant="primary" onClick={restore} busyText={restoreBusy ? t('recovery.backupRestoring') : null}>
              {t('recovery.backupAction')}
            </Button>
            {restoreError && <p className="form-error">{restoreError}</p>}
          </section>
        )}

        <div className="row">
          <Button variant={kind === 'general' || kind === 'keyring' ? 'primary' : 'secondary'} onClick={() => void restartApp()}>
            {t('common.retry')}
          </Button>
          <Button onClick={openLogs}>{t('errors.openLogFolder')}</Button>
          <Button onClick={copy}>{copied ? t('errors.copiedToClipboard') : t('errors.copyError')}</Button>
        </div>
        {logError && <p className="form-error">{logError}</p>}

        <section className="tips">
          <h2>{t('errors.whatToTry')}</h2>
          <ul>
            {kind === 'newer-schema' && (
              <>
                <li>
                  {t('errors.newerSchemaTip1')}{' '}
                  <a
                    href={DOWNLOADS_PAGE}
                    onClick={(e) => {
                      e.preventDefault();
                      void openExternal(DOWNLOADS_PAGE);
                    }}
                  >
                    {t('errors.openDownloadsLink')}
                  </a>
                </li>
                <li>{t('errors.newerSchemaTip2')}</li>
                <li>{t('errors.newerSchemaTip3')}</li>
              </>
            )}
            {kind === 'missing-key' && (
              <>
                <li>{t('errors.keyTip1')}</li>
                {hasRecovery === false && <li>{t('errors.keyTip2NoBlob')}</li>}
                <li>{t('errors.keyTip3')}</li>
                <li>{t('errors.keyTip4')}</li>
              </>
            )}
            {kind === 'keyring' && (
              <>
                <li>{t('errors.keyringTip1')}</li>
                <li>{t('errors.keyringTip2')}</li>
                <li>{t('errors.keyringTip3')}</li>
              </>
            )}
            {kind === 'general' && (
              <>
                <li>{t('errors.startupTip1')}</li>
                <li>{t('errors.startupTip2')}</li>
                <li>{t('errors.startupTip3')}</li>
                <li>{t('errors.startupTip4')}</li>
              </>
            )}
          </ul>
        </section>
      </div>
    </main>
  );
}
