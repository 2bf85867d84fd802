import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { rawErrorText } from '../../lib/retry';
import * as cryptoApi from '../../api/crypto';
import { Button } from '../../shared/Button';
import { CheckField, Field } from '../../shared/Field';
import { useAuth } from '../../shell/auth/AuthProvider';
import { useToast } from '../../shell/providers/ToastProvider';

export type GateState =
  | 'checking_status'
  | 'polling_envelopes'
  | 'choose_flow'
  | 'bootstrap_display'
  | 'bootstrap_chaining'
  | 'restore_input'
  | 'restore_chaining'
  | 'fatal_error';

export const ENVELOPE_POLL_MS = 1_500;
export const ENVELOPE_WINDOW_MS = 10_000;
export const PROGRESS_TICK_MS = 100;
export const PHRASE_WORDS = 12;
export const DEVICE_KEY_CHANGED_EVENT = 'kalvoro:device-key-changed';

const emptyWords = () => Array.from({ length: PHRASE_WORDS }, () => '');

/** A position from 0 to count - 1 drawn from the secure random source. */
function randomPosition(count: number): number {
  const buf = new Uint32Array(1);
  globalThis.crypto.getRandomValues(buf);
  return buf[0]! % count;
}

/**
 * The full screen that gives this device the practice's sync master key: a key sent by a trusted
 * device, a new key with its recovery phrase, or the phrase typed back. Reports `onDone` when the
 * device holds the key.
 */
export function EncryptionGate({ onDone }: { onDone: () => void }) {
  const { t, language } = useLanguage();
  const auth = useAuth();
  const toast = useToast();
  // The "word does not match" notice stands only while the word it is about does.
  const mismatch = useRef<string | null>(null);
  const clearMismatch = () => {
    if (mismatch.current) toast.removeToast(mismatch.current);
    mismatch.current = null;
  };
  const [state, setState] = useState<GateState>('checking_status');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [pending, setPending] = useState<number | null>(null);
  const [words, setWords] = useState<string[]>([]);
  const [position, setPosition] = useState(0);
  const [acknowledged, setAcknowledged] = useState(false);
  const [typed, setTyped] = useState('');
  const [restoreWords, setRestoreWords] = useState<string[]>(emptyWords);
  // Answers that arrive after the state moved on are dropped.
  const epoch = useRef(0);
  const deps = useRef({ onDone, toast, t });
  deps.current = { onDone, toast, t };

  const go = useCallback((next: GateState) => {
    epoch.current += 1;
    setBusy(false);
    setState(next);
  }, []);

  const fatal = useCallback(
    (e: unknown) => {
      setError(translateError(rawErrorText(e), language));
      go('fatal_error');
    },
    [go, language],
  );

  // checking_status
  useEffect(() => {
    if (state !== 'checking_status') return;
    const mine = epoch.current;
    cryptoApi.cryptoBootstrapStatus().then(
      (s) => {
        if (epoch.current !== mine) return;
        if (s.bootstrapped) deps.current.onDone();
        else go('polling_envelopes');
      },
      (e) => {
        if (epoch.current === mine) fatal(e);
      },
    );
  }, [state, go, fatal]);

  // polling_envelopes
  useEffect(() => {
    if (state !== 'polling_envelopes') return;
    const mine = epoch.current;
    const started = Date.now();
    setElapsed(0);
    setPending(null);
    const tick = setInterval(() => setElapsed(Math.min(Date.now() - started, ENVELOPE_WINDOW_MS)), PROGRESS_TICK_MS);
    const poll = setInterval(() => {
      cryptoApi.cryptoConsumePendingEnvelopes().then(
        (r) => {
          if (epoch.current !== mine) return;
          setPending(typeof r?.pending === 'number' ? r.pending : 0);
          if (r?.installedMaster === true) go('restore_chaining');
        },
        () => undefined,
      );
    }, ENVELOPE_POLL_MS);
    const end = setTimeout(() => {
      if (epoch.current === mine) go('choose_flow');
    }, ENVELOPE_WINDOW_MS);
    return () => {
      clearInterval(tick);
      clearInterval(poll);
      clearTimeout(end);
    };
  }, [state, go]);

  // bootstrap_chaining and restore_chaining
  useEffect(() => {
    if (state !== 'bootstrap_chaining' && state !== 'restore_chaining') return;
    const mine = epoch.current;
    void (async () => {
      const { toast: tt, t: tr } = deps.current;
      try {
        await cryptoApi.cryptoPublishIdentityKey();
      } catch (e) {
        console.warn('[crypto] publishing the identity key failed', rawErrorText(e));
        tt.warning(tr('crypto.publishFailedTitle'), tr('crypto.publishFailedMsg'), 8_000);
      }
      if (epoch.current !== mine) return;
      window.dispatchEvent(new Event(DEVICE_KEY_CHANGED_EVENT));
      try {
        await cryptoApi.cryptoEnrollPeers();
      } catch (e) {
        console.warn('[crypto] sending envelopes to peer devices failed', rawErrorText(e));
        tt.warning(tr('crypto.enrollFailedTitle'), tr('crypto.enrollFailedMsg'), 8_000);
      }
      if (epoch.current === mine) deps.current.onDone();
    })();
  }, [state]);

  const createKey = async () => {
    const mine = epoch.current;
    setBusy(true);
    try {
      const r = await cryptoApi.cryptoBootstrap();
      if (epoch.current !== mine) return;
      const list = String(r?.recoveryPhrase ?? '')
        .trim()
        .split(/\s+/)
        .filter(Boolean);
      if (list.length !== PHRASE_WORDS) {
        setError(`expected ${PHRASE_WORDS} words, got ${list.length}`);
        go('fatal_error');
        return;
      }
      setWords(list);
      setPosition(randomPosition(PHRASE_WORDS));
      setAcknowledged(false);
      setTyped('');
      go('bootstrap_display');
    } catch (e) {
      if (epoch.current === mine) fatal(e);
    }
  };

  const confirmWord = (e: FormEvent) => {
    e.preventDefault();
    const expected = (words[position] ?? '').trim().toLowerCase();
    if (!acknowledged || typed.trim().toLowerCase() !== expected) {
      clearMismatch();
      mismatch.current = toast.error(t('crypto.confirmWordMismatchTitle'), t('crypto.confirmWordMismatchMsg'), 6_000);
      return;
    }
    clearMismatch();
    // The phrase has served: it is not kept on the screen any longer.
    setWords([]);
    setTyped('');
    go('bootstrap_chaining');
  };

  const restore = async (e: FormEvent) => {
    e.preventDefault();
    const list = restoreWords.map((w) => w.trim().toLowerCase());
    if (list.some((w) => w === '')) {
      toast.error(t('crypto.restoreIncompleteTitle'), t('crypto.restoreIncompleteMsg'), 6_000);
      return;
    }
    const mine = epoch.current;
    setBusy(true);
    try {
      await cryptoApi.cryptoRestoreFromPhrase(list.join(' '));
      if (epoch.current !== mine) return;
      setRestoreWords(emptyWords());
      go('restore_chaining');
    } catch (err) {
      if (epoch.current !== mine) return;
      setBusy(false);
      toast.error(t('crypto.restoreFailedTitle'), translateError(rawErrorText(err), language), 8_000);
    }
  };

  const body = (() => {
    switch (state) {
      case 'checking_status':
        return (
          <p role="status" className="muted">
            {t('crypto.checking')}
          </p>
        );
      case 'polling_envelopes': {
        const detail =
          pending === null
            ? t('crypto.pollingChecking')
            : pending === 0
              ? t('crypto.pollingNothingYet')
              : fill(t(pending === 1 ? 'crypto.pollingFoundPendingOne' : 'crypto.pollingFoundPending'), { count: pending });
        return (
          <div className="gate-step">
            <p role="status">{t('crypto.polling')}</p>
            <p className="muted small">{t('crypto.pollingSecondary')}</p>
            <div
              className="progress"
              role="progressbar"
              aria-label={t('crypto.polling')}
              aria-valuemin={0}
              aria-valuemax={ENVELOPE_WINDOW_MS}
              aria-valuenow={elapsed}
            >
              <div className="progress-fill" style={{ width: `${(elapsed / ENVELOPE_WINDOW_MS) * 100}%` }} />
            </div>
            <p className="muted small">
              {(elapsed / 1000).toFixed(1)}s / {ENVELOPE_WINDOW_MS / 1000}s · {detail}
            </p>
            <Button variant="secondary" onClick={() => go('choose_flow')}>
              {t('crypto.pollingSkip')}
            </Button>
          </div>
        );
      }
      case 'choose_flow':
        return (
          <div className="gate-step">
            <h2>{t('crypto.chooseTitle')}</h2>
            {busy ? (
              <p role="status">{t('crypto.bootstrapStarting')}</p>
            ) : (
              <div className="gate-choices">
                <button type="button" className="gate-choice" onClick={() => void createKey()}>
                  <strong>{t('crypto.chooseBootstrapTitle')}</strong>
                  <span className="muted">{t('crypto.chooseBootstrapDesc')}</span>
                </button>
                <button
                  type="button"
                  className="gate-choice"
                  onClick={() => {
                    setRestoreWords(emptyWords());
                    go('restore_input');
                  }}
                >
                  <strong>{t('crypto.chooseRestoreTitle')}</strong>
                  <span className="muted">{t('crypto.chooseRestoreDesc')}</span>
                </button>
              </div>
            )}
          </div>
        );
      case 'bootstrap_display':
        return (
          <form className="gate-step form" onSubmit={confirmWord}>
            <h2>{t('crypto.bootstrapTitle')}</h2>
            <p>{t('crypto.bootstrapIntro')}</p>
            <p className="form-error" role="note">
              {t('crypto.bootstrapWarning')}
            </p>
            <ol className="phrase-words" aria-label={t('crypto.bootstrapTitle')}>
              {words.map((w, i) => (
                <li key={i}>
                  <span className="muted">{String(i + 1).padStart(2, '0')}</span> <code>{w}</code>
                </li>
              ))}
            </ol>
            <CheckField label={t('crypto.bootstrapAcknowledge')} checked={acknowledged} onChange={setAcknowledged} />
            <Field label={fill(t('crypto.bootstrapConfirmLabel'), { position: position + 1 })} hint={t('crypto.bootstrapConfirmHint')}>
              {(p) => (
                <input
                  {...p}
                  value={typed}
                  disabled={!acknowledged}
                  autoComplete="off"
                  autoCorrect="off"
                  autoCapitalize="none"
                  spellCheck={false}
                  onChange={(e) => {
                    clearMismatch();
                    setTyped(e.target.value);
                  }}
                />
              )}
            </Field>
            <Button type="submit" disabled={!acknowledged || typed.trim() === ''}>
              {t('crypto.bootstrapContinue')}
            </Button>
          </form>
        );
      case 'restore_input':
        return (
          <form className="gate-step form" onSubmit={(e) => void restore(e)}>
            <h2>{t('crypto.restoreTitle')}</h2>
            <p>{t('crypto.restoreIntro')}</p>
            <div className="phrase-inputs">
              {restoreWords.map((w, i) => (
                <Field key={i} label={fill(t('crypto.restoreWordNumber'), { n: i + 1 })}>
                  {(p) => (
                    <input
                      {...p}
                      value={w}
                      placeholder={t('crypto.restoreWordPlaceholder')}
                      autoComplete="off"
                      autoCorrect="off"
                      autoCapitalize="none"
                      spellCheck={false}
                      onChange={(e) => {
                        const v = e.target.value;
                        setRestoreWords((cur) => cur.map((x, j) => (j === i ? v : x)));
                      }}
                    />
                  )}
                </Field>
              ))}
            </div>
            <div className="form-actions">
              <Button type="button" variant="secondary" disabled={busy} onClick={() => go('choose_flow')}>
                {t('crypto.restoreBack')}
              </Button>
              <Button type="submit" disabled={busy}>
                {busy ? t('crypto.restoreSubmitting') : t('crypto.restoreSubmit')}
              </Button>
            </div>
          </form>
        );
      case 'bootstrap_chaining':
      case 'restore_chaining':
        return (
          <p role="status" className="muted">
            {t('crypto.chaining')}
          </p>
        );
      case 'fatal_error':
        return (
          <div className="gate-step" role="alert">
            <h2>{t('crypto.errorTitle')}</h2>
            <pre className="error-text">{error}</pre>
            <div className="form-actions">
              <Button
                onClick={() => {
                  setError('');
                  go('checking_status');
                }}
              >
                {t('crypto.errorRetry')}
              </Button>
              <Button variant="secondary" onClick={() => void auth.logout()}>
                {t('nav.logout')}
              </Button>
            </div>
          </div>
        );
    }
  })();

  return (
    <main className="encryption-gate" aria-labelledby="encryption-gate-title">
      <div className="encryption-gate-card">
        <h1 id="encryption-gate-title">{t('crypto.gateTitle')}</h1>
        <p className="muted">{t('crypto.gateSubtitle')}</p>
        {body}
      </div>
    </main>
  );
}
