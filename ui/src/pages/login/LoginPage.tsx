import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { translateError } from '../../i18n/translateError';
import { errorKind, type ErrorKindName } from '../../shell/commands';
import { authError, authErrorText } from '../../shell/auth/authErrors';
import { useAuth } from '../../shell/auth/AuthProvider';
import { OAUTH_STATE_TTL_MS, REMEMBER_KEY } from '../../shell/auth/session';
import { ssoHandoffAvailable } from '../../api/session';
import { openExternal } from '../../api/window';
import { Button } from '../../shared/Button';
import { CheckField, Field } from '../../shared/Field';
import { useBranding } from '../../shell/providers/BrandingProvider';
import { WEB_SITE } from '../../shell/settings';

export const LOGIN_TIMEOUT_MS = 30_000;

/** The sign-up checks, in order; the first failing one names its catalogue key. */
export function signUpProblem(f: { firstName: string; lastName: string; email: string; password: string; confirm: string }): string | null {
  if (!f.firstName.trim() || !f.lastName.trim()) return 'signup.errRequiredName';
  if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(f.email.trim())) return 'signup.errEmail';
  if (f.password.length < 8 || !/[A-Za-z]/.test(f.password) || !/\d/.test(f.password)) return 'signup.errPasswordWeak';
  if (f.password !== f.confirm) return 'signup.errPasswordMismatch';
  return null;
}

const REGISTER_FAILURE_KEYS: Partial<Record<ErrorKindName, string>> = {
  unique: 'signup.errEmailExists',
  rate_limited: 'signup.errRateLimited',
  denied: 'signup.errBlocked',
  invalid: 'signup.errInvalid',
  unreachable: 'signup.errNetwork',
  timeout: 'signup.errNetwork',
};

/** The catalogue key for a failed registration, by the failure's kind. */
export function registerFailureKey(kind: ErrorKindName): string {
  return REGISTER_FAILURE_KEYS[kind] ?? 'signup.errGeneric';
}

function Countdown({ startedAt, onExpire }: { startedAt: number; onExpire: () => void }) {
  const { t } = useLanguage();
  const [left, setLeft] = useState(OAUTH_STATE_TTL_MS);
  const expire = useRef(onExpire);
  expire.current = onExpire;
  useEffect(() => {
    const tick = () => {
      const rest = Math.max(0, OAUTH_STATE_TTL_MS - (Date.now() - startedAt));
      setLeft(rest);
      if (rest === 0) expire.current();
      return rest;
    };
    tick();
    const timer = setInterval(() => {
      if (tick() === 0) clearInterval(timer);
    }, 1_000);
    return () => clearInterval(timer);
  }, [startedAt]);
  const s = Math.ceil(left / 1000);
  return (
    <p className="muted" aria-live="off">
      {t('login.ssoExpiresIn')} {Math.floor(s / 60)}:{String(s % 60).padStart(2, '0')}
    </p>
  );
}

export function LoginPage() {
  const { t, language, setLanguage } = useLanguage();
  const auth = useAuth();
  const branding = useBranding()?.branding;
  const [mode, setMode] = useState<'signin' | 'signup'>('signin');
  const [remember, setRemember] = useState(() => {
    try {
      return localStorage.getItem(REMEMBER_KEY) !== '0';
    } catch {
      return true;
    }
  });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [emailExists, setEmailExists] = useState(false);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [firstName, setFirstName] = useState('');
  const [lastName, setLastName] = useState('');
  const [confirm, setConfirm] = useState('');
  const [handoffAvailable, setHandoffAvailable] = useState(true);
  const [waiting, setWaiting] = useState<{ startedAt: number; expired: boolean } | null>(null);
  const emailRef = useRef<HTMLInputElement>(null);
  const translate = (text: string) => translateError(text, language);

  useEffect(() => {
    ssoHandoffAvailable().then(
      (v) => setHandoffAvailable(v !== false),
      () => setHandoffAvailable(true),
    );
  }, []);

  useEffect(() => {
    emailRef.current?.focus();
  }, [mode]);

  // A browser sign-in that failed closes the waiting panel and says why.
  useEffect(() => {
    if (auth.authError) setWaiting(null);
  }, [auth.authError]);

  const clearErrors = () => {
    setError(null);
    setEmailExists(false);
    auth.clearAuthError();
  };

  const switchMode = (next: 'signin' | 'signup') => {
    clearErrors();
    setMode(next);
  };

  const signIn = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    clearErrors();
    auth.rememberSession(remember);
    setBusy(true);
    let timedOut = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = auth.login(email, password);
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        timedOut = true;
        reject(authError('AUTH_TIMEOUT'));
      }, LOGIN_TIMEOUT_MS);
    });
    attempt.then(
      () => {
        if (timedOut) {
          console.warn('[LoginPage] login resolved after timeout - forcing logout to clear stale auth');
          void auth.logout();
        }
      },
      () => undefined,
    );
    try {
      await Promise.race([attempt, limit]);
    } catch (err) {
      setError(authErrorText(err, t, translate, t('login.error')));
      setBusy(false);
    } finally {
      clearTimeout(timer);
    }
  };

  const signUp = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    clearErrors();
    const problem = signUpProblem({ firstName, lastName, email, password, confirm });
    if (problem) {
      setError(t(problem));
      return;
    }
    auth.rememberSession(remember);
    setBusy(true);
    try {
      await auth.register({ email: email.trim(), password, firstName: firstName.trim(), lastName: lastName.trim(), preferredLanguage: language });
    } catch (err) {
      const key = registerFailureKey(errorKind(err));
      setEmailExists(key === 'signup.errEmailExists');
      setError(t(key));
      setBusy(false);
    }
  };

  const browserSignIn = () => {
    auth.rememberSession(remember);
    clearErrors();
    setWaiting({ startedAt: Date.now(), expired: false });
    void auth.loginWithTalmerin();
  };

  const shownError = error ?? (auth.authError ? authErrorText(auth.authError, t, translate) : null);
  const practiceName = branding?.practice_name?.trim();
  const hasBrand = Boolean(branding?.logo_path || (practiceName && practiceName !== 'My Practice'));

  return (
    <div className="login-page">
      <aside className="login-brand">
        {hasBrand && branding?.logo_path ? (
          <img src={branding.logo_path} alt="" className="login-logo" />
        ) : (
          <div className="brand-badge brand-badge-lg" aria-hidden="true">
            K
          </div>
        )}
        <h1 className="login-brand-name">{hasBrand && practiceName ? practiceName : 'Kalvoro'}</h1>
        {branding?.tagline && <p className="login-brand-tagline">{branding.tagline}</p>}
        <p className="login-brand-line">{t('login.tagline')}</p>
      </aside>

      <main className="login-main">
        <div className="login-top">
          <Button variant="ghost" lang={language === 'en' ? 'es' : 'en'} onClick={() => setLanguage(language === 'en' ? 'es' : 'en')}>
            {language === 'en' ? 'Español' : 'English'}
          </Button>
        </div>

        <div className="login-card">
          {waiting ? (
            <section className="sso-waiting" aria-live="polite">
              {waiting.expired ? (
                <>
                  <h2>{t('login.ssoExpiredTitle')}</h2>
                  <p>{t('login.ssoExpired')}</p>
                </>
              ) : (
                <>
                  <div className="spinner" aria-hidden="true" />
                  <h2>{t('login.ssoWaitingTitle')}</h2>
                  <p className="muted">{t('login.ssoWaitingHint')}</p>
                  <Countdown startedAt={waiting.startedAt} onExpire={() => setWaiting((w) => (w ? { ...w, expired: true } : w))} />
                </>
              )}
              <div className="stack">
                <Button onClick={browserSignIn}>{waiting.expired ? t('login.ssoRetry') : t('login.ssoReopenBrowser')}</Button>
                <Button variant="ghost" onClick={() => setWaiting(null)}>
                  {t('login.ssoCancel')}
                </Button>
              </div>
            </section>
          ) : (
            <>
              <header className="login-header">
                <h2>{mode === 'signin' ? t('login.welcome') : t('signup.title')}</h2>
                <p className="muted">{mode === 'signin' ? t('login.subtitle') : t('signup.subtitle')}</p>
              </header>

              {shownError && (
                <div className="form-error-box" role="alert">
                  <p>{shownError}</p>
                  {emailExists && (
                    <Button variant="link" onClick={() => switchMode('signin')}>
                      {t('signup.errEmailExistsAction')}
                    </Button>
                  )}
                </div>
              )}

              {mode === 'signin' ? (
                <form className="form" onSubmit={signIn} noValidate={false}>
                  <Field label={t('login.email')}>
                    {(c) => (
                      <input {...c} ref={emailRef} type="email" required value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="username" placeholder={t('login.enterEmail')} />
                    )}
                  </Field>
                  <Field label={t('login.password')}>
                    {(c) => (
                      <input {...c} type="password" required value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="current-password" placeholder={t('login.enterPassword')} />
                    )}
                  </Field>
                  <CheckField label={t('auth.rememberMe')} checked={remember} onChange={setRemember} />
                  <Button type="submit" variant="primary" block busyText={busy ? t('login.signingIn') : null}>
                    {t('login.signIn')}
                  </Button>
                  <p className="switch-mode">
                    {t('login.noAccount')}{' '}
                    <Button variant="link" onClick={() => switchMode('signup')}>
                      {t('login.createAccount')}
                    </Button>
                  </p>
                </form>
              ) : (
                <form className="form" onSubmit={signUp} noValidate>
                  <div className="field-row">
                    <Field label={t('signup.firstName')}>
                      {(c) => <input {...c} ref={emailRef} value={firstName} onChange={(e) => setFirstName(e.target.value)} autoComplete="given-name" placeholder={t('signup.enterFirstName')} />}
                    </Field>
                    <Field label={t('signup.lastName')}>
                      {(c) => <input {...c} value={lastName} onChange={(e) => setLastName(e.target.value)} autoComplete="family-name" placeholder={t('signup.enterLastName')} />}
                    </Field>
                  </div>
                  <Field label={t('signup.email')}>
                    {(c) => <input {...c} type="email" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="username" placeholder={t('signup.enterEmail')} />}
                  </Field>
                  <Field label={t('signup.password')} hint={t('signup.passwordRule')}>
                    {(c) => <input {...c} type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="new-password" placeholder={t('signup.enterPassword')} />}
                  </Field>
                  <Field label={t('signup.confirmPassword')}>
                    {(c) => (
                      <input {...c} type="password" value={confirm} onChange={(e) => setConfirm(e.target.value)} autoComplete="new-password" placeholder={t('signup.enterConfirmPassword')} />
                    )}
                  </Field>
                  <CheckField label={t('auth.rememberMe')} checked={remember} onChange={setRemember} />
                  <Button type="submit" variant="primary" block busyText={busy ? t('signup.creating') : null}>
                    {t('signup.submit')}
                  </Button>
                  <p className="muted small center">{t('signup.dataStaysLocal')}</p>
                  <p className="switch-mode">
                    {t('signup.haveAccount')}{' '}
                    <Button variant="link" onClick={() => switchMode('signin')}>
                      {t('signup.logInInstead')}
                    </Button>
                  </p>
                </form>
              )}

              <div className="divider">
                <span>{t('login.or')}</span>
              </div>
              <Button block onClick={browserSignIn}>
                {t('login.continueWithTalmerin')}
              </Button>
              <p className="muted small center">{t('login.googleUsersHint')}</p>
              {!handoffAvailable && <p className="notice small">{t('login.ssoHandoffUnavailable')}</p>}
            </>
          )}
        </div>

        <footer className="login-footer">
          <a
            href={WEB_SITE}
            onClick={(e) => {
              e.preventDefault();
              openExternal(WEB_SITE).catch(() => undefined);
            }}
          >
            {t('login.poweredBy')} · Talmerin
          </a>
        </footer>
      </main>
    </div>
  );
}
