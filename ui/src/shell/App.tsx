import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { BrowserRouter, Navigate, Route, Routes } from 'react-router';
import { LanguageProvider, useLanguage } from '../i18n/LanguageProvider';
import { fill } from '../i18n/lookup';
import { withTimeout } from '../lib/retry';
import { LoginPage } from '../pages/login/LoginPage';
import { SetupWizard } from '../pages/setup/SetupWizard';
import { EncryptionGate } from '../pages/crypto/EncryptionGate';
import { AuthProvider, useAuth } from './auth/AuthProvider';
import { FRESH_LOGIN_KEY, type AuthSession } from './auth/session';
import { getStartupError, isSetupComplete, type StartupFailure } from '../api/startup';
import { errorKind } from './commands';
import { installValidationTexts } from './formValidationTexts';
import { AppFrame } from './frame/AppFrame';
import { ErrorBoundary } from './frame/ErrorBoundary';
import { OrganizationPicker } from './frame/OrganizationPicker';
import { RouteGuard } from './frame/RouteGuard';
import { hasPage, pageFor, prefetchAllPages } from './navigation';
import { AccessProvider } from './providers/AccessProvider';
import { BrandingProvider, useBranding } from './providers/BrandingProvider';
import { ConfirmDialogProvider } from './providers/ConfirmDialogProvider';
import { OrganizationProvider, useOrganizations } from './providers/OrganizationProvider';
import { SpecialtyProvider } from './providers/SpecialtyProvider';
import { SyncProvider } from './providers/SyncProvider';
import { ThemeProvider } from './providers/ThemeProvider';
import { ToastProvider, useToast } from './providers/ToastProvider';
import { ROUTE_PERMISSIONS } from './routePermissions';
import { appLog } from './logger';
import { BlockingLoader } from './startup/BlockingLoader';
import { StartupFailureScreen } from './startup/StartupFailureScreen';
import { TryOutBanner } from './startup/TryOutBanner';
import { UpdatePrompt } from './updates/UpdatePrompt';

export const POST_LOGIN_DELAY_MS = 100;
export const ORG_FETCH_LIMIT_MS = 10_000;

function takeFreshLogin(): boolean {
  try {
    const v = sessionStorage.getItem(FRESH_LOGIN_KEY);
    sessionStorage.removeItem(FRESH_LOGIN_KEY);
    return v === '1';
  } catch {
    return false;
  }
}

/** Runs once after every sign-in: organizations fetched and the right database opened. */
function usePostLoginSetup(): boolean {
  const auth = useAuth();
  const orgs = useOrganizations();
  const toast = useToast();
  const { t, seedFromPreference } = useLanguage();
  const [running, setRunning] = useState(false);
  const [settledFor, setSettledFor] = useState<string | null>(null);
  const doneFor = useRef<string | null>(null);
  const wasSignedIn = useRef(false);
  const deps = useRef({ orgs, toast, t, seedFromPreference, auth });
  deps.current = { orgs, toast, t, seedFromPreference, auth };
  const userId = auth.isAuthenticated ? (auth.user?.id ?? null) : null;

  useEffect(() => {
    if (!userId) {
      if (wasSignedIn.current) {
        wasSignedIn.current = false;
        doneFor.current = null;
        setSettledFor(null);
        void deps.current.orgs.clearSelection();
      }
      return;
    }
    wasSignedIn.current = true;
    if (doneFor.current === userId) return;
    const timer = setTimeout(async () => {
      doneFor.current = userId;
      const d = deps.current;
      setRunning(true);
      appLog.info('[PostLoginSetup] Starting post-login setup...');
      const fresh = takeFreshLogin();
      d.seedFromPreference(d.auth.user?.preferredLanguage ?? null);
      try {
        await withTimeout(d.orgs.fetchOrganizations(), ORG_FETCH_LIMIT_MS, 'Organization fetch timed out');
      } catch (e) {
        console.error('[PostLoginSetup] Setup failed', e);
        doneFor.current = null;
        if (fresh) {
          const message = e instanceof Error ? e.message : String(e);
          d.toast.error(d.t('postLogin.setupErrorTitle'), fill(d.t('postLogin.setupErrorBody'), { error: message }));
        }
      } finally {
        setRunning(false);
        setSettledFor(userId);
      }
    }, POST_LOGIN_DELAY_MS);
    return () => clearTimeout(timer);
  }, [userId]);
  // From the sign-in until the set-up has run once, nothing of the previous database is shown.
  return running || (userId !== null && settledFor !== userId);
}

function PageRoutes() {
  const paths = Object.keys(ROUTE_PERMISSIONS).filter((seg) => hasPage(`/${seg}`));
  return (
    <Routes>
      {paths.map((seg) => {
        const path = `/${seg}`;
        const Page = pageFor(path)!;
        const element = (
          <RouteGuard>
            <Page />
          </RouteGuard>
        );
        return seg === '' ? <Route key="index" index element={element} /> : <Route key={seg} path={`${path}/*`} element={element} />;
      })}
      <Route path="/staff" element={<Navigate to="/organizations" replace />} />
      <Route path="/users" element={<Navigate to="/organizations" replace />} />
      <Route path="/login" element={<Navigate to="/" replace />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}

/** Picks the one screen the state calls for. */
function Screens() {
  const { t } = useLanguage();
  const auth = useAuth();
  const orgs = useOrganizations();
  const branding = useBranding();
  const [startupError, setStartupError] = useState<StartupFailure | null>(null);
  const [setupComplete, setSetupComplete] = useState<boolean | null>(null);
  const [reloadKey, setReloadKey] = useState(0);
  const postLogin = usePostLoginSetup();
  // The sign-in and organization for which the encryption set-up gate last finished.
  const [gateDoneFor, setGateDoneFor] = useState<string | null>(null);
  const brandingRef = useRef(branding);
  brandingRef.current = branding;

  useEffect(() => {
    getStartupError().then(
      (failure) => {
        if (failure && typeof failure.error === 'string' && failure.error) {
          appLog.error('Backend startup error', { detail: failure.error, kind: failure.kind });
          setStartupError({ error: failure.error, kind: errorKind(failure) });
        }
      },
      () => undefined,
    );
  }, []);

  const selectedId = orgs.selectedOrg?.id ?? null;
  // Checked again whenever another database opens. The last answer stays on screen meanwhile: a
  // loader in between would flash over the page the member is already using.
  useEffect(() => {
    let live = true;
    isSetupComplete().then(
      (done) => {
        if (!live) return;
        setSetupComplete(done === true);
        if (done === true) void brandingRef.current?.loadBranding();
      },
      (e) => {
        console.error('Failed to check setup status:', e);
        if (live) setSetupComplete(false);
      },
    );
    return () => {
      live = false;
    };
  }, [selectedId, orgs.activeDbNonce]);

  const ready = auth.isAuthenticated && setupComplete === true;
  useEffect(() => {
    if (!ready) return;
    const w = globalThis as unknown as { requestIdleCallback?: (fn: () => void, o: { timeout: number }) => number };
    if (typeof w.requestIdleCallback === 'function') w.requestIdleCallback(prefetchAllPages, { timeout: 3_000 });
    else setTimeout(prefetchAllPages, 1_500);
  }, [ready]);

  const reload = useCallback(() => setReloadKey((k) => k + 1), []);

  if (startupError) return <StartupFailureScreen error={startupError.error} kind={startupError.kind} />;
  if (auth.isLoading) return <BlockingLoader label={t('common.loading')} />;
  // The sign-in page does not wait for the set-up check: the check runs again when signing out
  // closes the practice database, and a loader in between would throw away what was typed.
  if (!auth.isAuthenticated) {
    return (
      <Routes>
        <Route path="/login" element={<LoginPage />} />
        <Route path="*" element={<Navigate to="/login" replace />} />
      </Routes>
    );
  }
  if (setupComplete === null) return <BlockingLoader label={t('common.loading')} />;
  if (postLogin) {
    return (
      <BlockingLoader
        label={t('startup.settingUp')}
        detail={t('startup.settingUpDetail')}
        escapeAfterMs={20_000}
      />
    );
  }
  if (!setupComplete) return <SetupWizard onComplete={() => setSetupComplete(true)} />;
  if (orgs.isFetching && !orgs.hasFetchedOnce) {
    return (
      <BlockingLoader
        label={t('startup.loadingOrgs')}
        detail={t('startup.loadingOrgsDetail')}
      />
    );
  }
  if (orgs.needsSelection) return <OrganizationPicker onChosen={reload} />;
  // A practice shared with other members needs its sync key on this device before shared work.
  const gateKey = `${auth.user?.id ?? ''}:${selectedId ?? ''}`;
  if ((orgs.selectedOrg?.memberCount ?? 0) > 1 && gateDoneFor !== gateKey) {
    return <EncryptionGate key={gateKey} onDone={() => setGateDoneFor(gateKey)} />;
  }
  return (
    <InterfaceScope key={reloadKey} userId={auth.user?.id ?? null} reloadKey={`${selectedId}:${orgs.activeDbNonce}`}>
      <AppFrame onReload={reload}>
        <PageRoutes />
      </AppFrame>
    </InterfaceScope>
  );
}

/** The holders the pages read; rebuilt when the interface reloads after an organization change. */
function InterfaceScope({ userId, reloadKey, children }: { userId: string | null; reloadKey: string; children: ReactNode }) {
  return (
    <SpecialtyProvider userId={userId} reloadKey={reloadKey}>
      <ConfirmDialogProvider>
        <AccessProvider userId={userId}>
          <SyncProvider>{children}</SyncProvider>
        </AccessProvider>
      </ConfirmDialogProvider>
    </SpecialtyProvider>
  );
}

function ValidationTexts() {
  const { t } = useLanguage();
  const tRef = useRef(t);
  tRef.current = t;
  useEffect(() => installValidationTexts(() => tRef.current), []);
  return null;
}

export function App({ session }: { session?: AuthSession } = {}) {
  return (
    <ErrorBoundary>
      <BrowserRouter>
        <ThemeProvider>
          <LanguageProvider>
            <ValidationTexts />
            <BrandingProvider>
              <AuthProvider session={session}>
                <ToastProvider>
                  <OrganizationProvider>
                    <TryOutBanner />
                    <Screens />
                    <UpdatePrompt />
                  </OrganizationProvider>
                </ToastProvider>
              </AuthProvider>
            </BrandingProvider>
          </LanguageProvider>
        </ThemeProvider>
      </BrowserRouter>
    </ErrorBoundary>
  );
}
