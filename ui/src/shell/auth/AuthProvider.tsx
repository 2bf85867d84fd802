import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useLanguagePush } from '../../i18n/LanguageProvider';
import type { CloudResponse } from '../../lib/cloud';
import { setActiveActor } from '../../api/session';
import { AuthSession, type AuthFetchOptions, type InterfaceUser, type RegisterInput } from './session';

export interface AuthValue {
  user: InterfaceUser | null;
  token: string | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  offline: boolean;
  authError: string | null;
  clearAuthError: () => void;
  rememberSession: (flag: boolean) => void;
  login: (email: string, password: string) => Promise<void>;
  register: (input: RegisterInput) => Promise<void>;
  loginWithTalmerin: () => Promise<void>;
  logout: () => Promise<void>;
  hasPermission: (permission: string) => boolean;
  isAdmin: boolean;
  authFetch: (url: string, options?: AuthFetchOptions) => Promise<CloudResponse>;
  applyPreferredLanguage: (language: 'en' | 'es') => void;
}

const AuthContext = createContext<AuthValue | null>(null);

function LanguagePush({ auth }: { auth: AuthValue }) {
  useLanguagePush({
    signedIn: auth.isAuthenticated,
    preferredLanguage: auth.user?.preferredLanguage ?? null,
    putMe: async (body) => {
      const r = await auth.authFetch('/users/me', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body });
      if (r.status < 200 || r.status >= 300) throw new Error(`HTTP ${r.status}`);
    },
    onPushed: (language) => auth.applyPreferredLanguage(language),
  });
  return null;
}

export function AuthProvider({ children, session: given }: { children: ReactNode; session?: AuthSession }) {
  const [session] = useState(() => given ?? new AuthSession());
  const state = useSyncExternalStore(session.subscribe, session.getState);

  useEffect(() => {
    void session.start();
    return () => session.dispose();
  }, [session]);

  // The system stamps audit rows with the member signed in here.
  const userId = state.user?.id ?? null;
  useEffect(() => {
    setActiveActor(userId).catch((e) => console.error('[auth] could not publish the audit actor:', e));
  }, [userId]);

  const value = useMemo<AuthValue>(() => {
    const user = state.user;
    return {
      user,
      token: state.token,
      isAuthenticated: user !== null && (state.token !== null || state.offline),
      isLoading: state.isLoading,
      offline: state.offline,
      authError: state.authError,
      clearAuthError: () => session.clearAuthError(),
      rememberSession: (flag) => session.rememberSession(flag),
      login: (email, password) => session.login(email, password),
      register: (input) => session.register(input),
      loginWithTalmerin: () => session.loginWithBrowser(),
      logout: () => session.logout(),
      hasPermission: (p) => (user ? user.role === 'admin' || user.permissions.includes('all') || user.permissions.includes(p) : false),
      isAdmin: user?.role === 'admin',
      authFetch: (url, options) => session.authFetch(url, options),
      applyPreferredLanguage: (l) => session.applyPreferredLanguage(l),
    };
  }, [state, session]);

  return (
    <AuthContext.Provider value={value}>
      <LanguagePush auth={value} />
      {children}
    </AuthContext.Provider>
  );
}

export function useAuth(): AuthValue {
  const ctx = useContext(AuthContext);
  if (!ctx) throw new Error('useAuth outside AuthProvider');
  return ctx;
}
