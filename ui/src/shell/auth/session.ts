import { z } from 'zod';
import { isOk, PlatformError, type CloudResponse } from '../../lib/cloud';
import { describeShape } from '../../lib/redact';
import { rawErrorText, TimeoutError, withRetry } from '../../lib/retry';
import * as sessionApi from '../../api/session';
import { currentDeepLinks, openExternal } from '../../api/window';
import { subscribe } from '../events';
import { AUTH_TIMEOUT, cloudRequest, type CloudRequestOptions } from '../cloud';
import { traceFrontend } from '../trace';
import { WEB_SITE } from '../settings';
import { authError, AUTH_CODE_PREFIX } from './authErrors';

// Keys of the webview's storage. Tokens are never written there: they live in this page's memory,
// and a remembered refresh token only in the system keyring.
export const REMEMBER_KEY = 'kalvoro_remember';
export const OAUTH_STATE_KEY = 'kalvoro_oauth_state';
export const PROCESSED_CODES_KEY = 'kalvoro_processed_codes';
export const FRESH_LOGIN_KEY = 'kalvoro_fresh_login';
const LEGACY_TOKEN_KEYS = ['kalvoro_token', 'kalvoro_refresh_token', 'kalvoro_user'];

export const REFRESH_INTERVAL_MS = 1_800_000;
export const OAUTH_STATE_TTL_MS = 300_000;
/** Pauses between attempts to renew a remembered sign-in while the service cannot be reached. */
export const OFFLINE_RETRY_MS = [30_000, 60_000, 120_000, 300_000];
const DEEP_LINK_PREFIX = 'kalvoro://auth';
const MAX_ERROR_CHARS = 200;

export interface AccountUser {
  id: string;
  email: string;
  firstName?: string | null;
  lastName?: string | null;
  systemRole?: string | null;
  preferredLanguage?: string | null;
  googleId?: string | null;
  [key: string]: unknown;
}

export interface InterfaceUser {
  id: string;
  email: string;
  firstName: string;
  lastName: string;
  role: string;
  permissions: string[];
  isActive: boolean;
  preferredLanguage: 'en' | 'es' | null;
  hasGoogleAccount: boolean;
}

const ROLE_PERMISSIONS: Record<string, string[]> = {
  admin: ['all'],
  doctor: [
    'patients:view', 'patients:create', 'patients:edit', 'appointments:view', 'appointments:create', 'appointments:edit',
    'records:view', 'records:create', 'records:edit', 'prescriptions:view', 'prescriptions:create', 'prescriptions:edit',
    'billing:view', 'reports:view',
  ],
  nurse: ['patients:view', 'appointments:view', 'appointments:edit', 'records:view', 'records:create', 'inventory:view'],
  receptionist: [
    'patients:view', 'patients:create', 'patients:edit', 'appointments:view', 'appointments:create', 'appointments:edit',
    'billing:view', 'billing:create',
  ],
  assistant: ['patients:view', 'appointments:view', 'inventory:view'],
  user: ['patients:view', 'appointments:view'],
};

export function toInterfaceUser(a: AccountUser): InterfaceUser {
  const role = typeof a.systemRole === 'string' && a.systemRole ? a.systemRole : 'user';
  const lang = a.preferredLanguage === 'en' || a.preferredLanguage === 'es' ? a.preferredLanguage : null;
  return {
    id: a.id,
    email: a.email,
    firstName: typeof a.firstName === 'string' ? a.firstName : '',
    lastName: typeof a.lastName === 'string' ? a.lastName : '',
    role,
    permissions: ROLE_PERMISSIONS[role] ?? ROLE_PERMISSIONS.user!,
    isActive: true,
    preferredLanguage: lang,
    hasGoogleAccount: typeof a.googleId === 'string' && a.googleId.length > 0,
  };
}

const AccountUserShape = z.object({ id: z.string(), email: z.string() }).passthrough();
const AuthResultShape = z.object({
  accessToken: z.string(),
  refreshToken: z.string(),
  user: z.object({ id: z.string(), email: z.string() }).passthrough(),
});
type AuthResult = { accessToken: string; refreshToken: string; user: AccountUser };

function parseUserJson(text: unknown): AccountUser | null {
  if (typeof text !== 'string') return null;
  try {
    const r = AccountUserShape.safeParse(JSON.parse(text));
    return r.success ? (r.data as AccountUser) : null;
  } catch {
    return null;
  }
}

function asAuthResult(value: unknown): AuthResult | null {
  const r = AuthResultShape.safeParse(value);
  return r.success ? (r.data as AuthResult) : null;
}

function local(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}
function session(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}
function read(s: Storage | null, key: string): string | null {
  try {
    return s?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function write(s: Storage | null, key: string, value: string | null): void {
  try {
    if (!s) return;
    if (value === null) s.removeItem(key);
    else s.setItem(key, value);
  } catch {
    // a full or disabled storage only loses a convenience
  }
}

export function randomState(): string {
  const bytes = new Uint8Array(32);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** Error text the cloud put in a sign-in callback: plain text, no control characters, bounded. */
export function callbackErrorText(value: string): string {
  let decoded = value;
  try {
    decoded = decodeURIComponent(value.replace(/\+/g, ' '));
  } catch {
    // shown as received
  }
  // eslint-disable-next-line no-control-regex
  const plain = decoded.replace(/[\u0000-\u001f\u007f-\u009f]/g, ' ').trim();
  return plain.length > MAX_ERROR_CHARS ? plain.slice(0, MAX_ERROR_CHARS) : plain;
}

export interface AuthState {
  user: InterfaceUser | null;
  accountUser: AccountUser | null;
  token: string | null;
  /** Signed in with the remembered member while the service cannot renew the sign-in. */
  offline: boolean;
  isLoading: boolean;
  authError: string | null;
}

export interface RegisterInput {
  email: string;
  password: string;
  firstName: string;
  lastName: string;
  preferredLanguage: string;
}

export interface AuthFetchOptions extends CloudRequestOptions {
  timeoutMs?: number;
}

export interface SessionDeps {
  /** Opens an address in the system browser. */
  openExternal: (url: string) => Promise<void>;
  /** Opens an address in a new window when the system browser could not be reached. */
  openWindow: (url: string) => void;
  now: () => number;
}

const defaultDeps: SessionDeps = {
  openExternal: async (url) => {
    await openExternal(url);
  },
  openWindow: (url) => {
    globalThis.open?.(url, '_blank', 'noopener');
  },
  now: () => Date.now(),
};

const rejected = (e: unknown) => rawErrorText(e).includes('REFRESH_REJECTED');

/**
 * The signed-in member and the tokens, with every sign-in path: restore at start, password,
 * registration, browser hand-off, refresh, sign-out and authenticated cloud calls.
 */
export class AuthSession {
  private state: AuthState = { user: null, accountUser: null, token: null, offline: false, isLoading: true, authError: null };
  private refreshToken: string | null = null;
  private remembered = false;
  private generation = 0;
  private inflight: Promise<AuthResult> | null = null;
  private refreshTimer: ReturnType<typeof setTimeout> | null = null;
  private offlineTimer: ReturnType<typeof setTimeout> | null = null;
  private offlineAttempt = 0;
  private handled = new Set<string>();
  private listeners = new Set<() => void>();
  private unlisteners: Array<() => void> = [];
  private started = false;
  private disposed = false;
  readonly deps: SessionDeps;

  constructor(deps: Partial<SessionDeps> = {}) {
    this.deps = { ...defaultDeps, ...deps };
  }

  getState = (): AuthState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private set(patch: Partial<AuthState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  get isAuthenticated(): boolean {
    return this.state.user !== null && (this.state.token !== null || this.state.offline);
  }

  hasRefreshToken(): boolean {
    return this.refreshToken !== null;
  }

  /** Restores a remembered sign-in and starts listening for browser sign-in results; once. */
  async start(): Promise<void> {
    // A holder mounted again (development double mounting) takes up where it was.
    const restart = this.started && this.disposed;
    this.disposed = false;
    if (restart) {
      if (this.state.token) this.startRefreshTimer();
      if (this.state.offline) this.scheduleOfflineRetry();
      await this.listenForBrowserResults();
      return;
    }
    if (this.started) return;
    this.started = true;
    for (const key of LEGACY_TOKEN_KEYS) write(local(), key, null);
    const gen = this.generation;
    if (read(local(), REMEMBER_KEY) !== '0') {
      let saved: { refresh_token?: unknown; user_json?: unknown } | null = null;
      try {
        saved = await sessionApi.loadRememberedSession();
      } catch (e) {
        console.warn('[AuthContext] Could not read the remembered sign-in', rawErrorText(e));
      }
      if (saved && typeof saved.refresh_token === 'string' && saved.refresh_token && gen === this.generation) {
        this.remembered = true;
        this.refreshToken = saved.refresh_token;
        const cached = parseUserJson(saved.user_json);
        try {
          await this.refresh();
        } catch (e) {
          if (gen === this.generation) {
            if (rejected(e)) {
              await sessionApi.clearRememberedSession().catch(() => undefined);
              this.signOutLocally();
            } else if (cached) {
              // The service cannot be reached: work on with the remembered member and keep trying.
              this.set({ user: toInterfaceUser(cached), accountUser: cached, token: null, offline: true });
              this.scheduleOfflineRetry();
            } else {
              this.refreshToken = null;
              this.remembered = false;
            }
          }
        }
      }
    }
    if (!this.disposed) this.set({ isLoading: false });
    await this.listenForBrowserResults();
  }

  dispose(): void {
    this.disposed = true;
    this.stopTimers();
    for (const u of this.unlisteners) u();
    this.unlisteners = [];
  }

  private stopTimers(): void {
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    if (this.offlineTimer) clearTimeout(this.offlineTimer);
    this.refreshTimer = null;
    this.offlineTimer = null;
  }

  private startRefreshTimer(): void {
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    if (this.disposed) return;
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      this.refresh().catch(() => undefined);
    }, REFRESH_INTERVAL_MS);
  }

  private scheduleOfflineRetry(): void {
    if (this.offlineTimer || this.disposed) return;
    const wait = OFFLINE_RETRY_MS[Math.min(this.offlineAttempt, OFFLINE_RETRY_MS.length - 1)]!;
    this.offlineAttempt++;
    const gen = this.generation;
    this.offlineTimer = setTimeout(() => {
      this.offlineTimer = null;
      if (gen !== this.generation || !this.state.offline) return;
      this.refresh().catch((e) => {
        if (gen !== this.generation) return;
        if (rejected(e)) {
          void sessionApi.clearRememberedSession().catch(() => undefined);
          this.signOutLocally();
        } else {
          this.scheduleOfflineRetry();
        }
      });
    }, wait);
  }

  /** Renews the tokens with the refresh token; one renewal at a time, later callers share it. */
  refresh(): Promise<AuthResult> {
    if (this.inflight) return this.inflight;
    const token = this.refreshToken;
    if (!token) return Promise.reject(new Error('No refresh token'));
    const gen = this.generation;
    const run = (async () => {
      const reply = await sessionApi.authRefresh(token);
      const result = asAuthResult(reply);
      if (!result) throw authError('AUTH_INVALID_RESPONSE');
      if (gen !== this.generation) return result;
      this.refreshToken = result.refreshToken;
      this.offlineAttempt = 0;
      this.set({ user: toInterfaceUser(result.user), accountUser: result.user, token: result.accessToken, offline: false });
      this.startRefreshTimer();
      if (this.remembered) {
        await sessionApi.saveRememberedSession(result.refreshToken, JSON.stringify(result.user)).catch(() => undefined);
      }
      return result;
    })();
    const shared = run.finally(() => {
      if (this.inflight === shared) this.inflight = null;
    });
    this.inflight = shared;
    return shared;
  }

  private async remember(): Promise<void> {
    try {
      if (this.remembered && this.refreshToken && this.state.accountUser) {
        await sessionApi.saveRememberedSession(this.refreshToken, JSON.stringify(this.state.accountUser));
      } else {
        await sessionApi.clearRememberedSession();
      }
    } catch {
      // remembering is a convenience; the sign-in itself stands
    }
  }

  /** The last step of every interactive sign-in; false when a sign-out happened meanwhile. */
  private async complete(result: AuthResult, gen: number): Promise<boolean> {
    if (gen !== this.generation) return false;
    this.refreshToken = result.refreshToken;
    this.remembered = read(local(), REMEMBER_KEY) !== '0';
    this.offlineAttempt = 0;
    if (this.offlineTimer) clearTimeout(this.offlineTimer);
    this.offlineTimer = null;
    this.set({
      user: toInterfaceUser(result.user),
      accountUser: result.user,
      token: result.accessToken,
      offline: false,
      isLoading: false,
    });
    await this.remember();
    write(session(), FRESH_LOGIN_KEY, '1');
    this.startRefreshTimer();
    return true;
  }

  rememberSession(flag: boolean): void {
    write(local(), REMEMBER_KEY, flag ? '1' : '0');
  }

  async login(email: string, password: string): Promise<void> {
    const gen = this.generation;
    try {
      let response: CloudResponse;
      try {
        response = await withRetry(
          async () => {
            const r = await cloudRequest('/auth/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: { email, password } }, 15_000);
            if (r.status >= 500) throw new PlatformError('login', r.status, null, null);
            return r;
          },
          { maxRetries: 3, initialDelay: 1_000 },
        );
      } catch (e) {
        if (e instanceof PlatformError) response = { status: e.status, body: '' };
        else if (rawErrorText(e) === AUTH_TIMEOUT) throw authError('AUTH_TIMEOUT');
        else throw e;
      }
      let body: unknown = null;
      try {
        body = JSON.parse(response.body);
      } catch {
        body = null;
      }
      const env = (body && typeof body === 'object' ? body : {}) as {
        success?: unknown;
        data?: unknown;
        error?: { code?: unknown; message?: unknown } | null;
        message?: unknown;
      };
      if (!isOk(response)) {
        const code = typeof env.error?.code === 'string' ? env.error.code : null;
        const message = typeof env.error?.message === 'string' ? env.error.message : typeof env.message === 'string' ? env.message : null;
        if (code === 'INVALID_CREDENTIALS') throw authError('AUTH_INVALID_CREDENTIALS');
        if (code === 'RATE_LIMIT_EXCEEDED' || response.status === 429) throw authError('AUTH_RATE_LIMITED');
        if (message === 'Account is not active') throw authError('AUTH_ACCOUNT_INACTIVE');
        if (message) throw new Error(message);
        throw authError('AUTH_LOGIN_FAILED');
      }
      const result = env.success === true ? asAuthResult(env.data) : null;
      if (!result) {
        console.error('[AuthContext] Invalid login response structure');
        throw authError('AUTH_INVALID_RESPONSE');
      }
      try {
        await sessionApi.authMe(result.accessToken);
      } catch {
        console.error('[AuthContext] Could not confirm the signed-in account');
        throw authError('AUTH_LOGIN_FAILED');
      }
      await this.complete(result, gen);
    } catch (e) {
      console.error('[AuthContext] Login failed', e instanceof Error ? e.message : String(e));
      throw e;
    }
  }

  async register(input: RegisterInput): Promise<void> {
    const gen = this.generation;
    try {
      const reply = await sessionApi.register(input);
      const result = asAuthResult(reply);
      if (!result) throw authError('AUTH_INVALID_RESPONSE');
      await this.complete(result, gen);
    } catch (e) {
      console.error('[AuthContext] Registration failed', e instanceof Error ? e.message : String(e));
      throw e;
    }
  }

  clearAuthError(): void {
    this.set({ authError: null });
  }

  /** Opens the maker's sign-in page in the system browser; the result returns as a deep link. */
  async loginWithBrowser(): Promise<void> {
    this.set({ authError: null });
    const state = randomState();
    write(local(), OAUTH_STATE_KEY, JSON.stringify({ state, timestamp: this.deps.now() }));
    void traceFrontend('loginWithTalmerin_stored_state', { stateLen: state.length });
    const callback = `${WEB_SITE}/auth/desktop-callback?app=kalvoro&state=${state}`;
    const url = `${WEB_SITE}/login?redirect=${encodeURIComponent(callback)}&app=kalvoro`;
    try {
      await this.deps.openExternal(url);
    } catch {
      console.warn('[AuthContext] shellOpen failed, falling back to window.open');
      this.deps.openWindow(url);
    }
  }

  private storedState(): string | null {
    const text = read(local(), OAUTH_STATE_KEY);
    if (!text) return null;
    try {
      const v = JSON.parse(text) as { state?: unknown; timestamp?: unknown };
      if (typeof v.state !== 'string' || typeof v.timestamp !== 'number') throw new Error('shape');
      if (this.deps.now() - v.timestamp > OAUTH_STATE_TTL_MS) throw new Error('expired');
      return v.state;
    } catch {
      write(local(), OAUTH_STATE_KEY, null);
      return null;
    }
  }

  private async listenForBrowserResults(): Promise<void> {
    if (this.disposed) return;
    void traceFrontend('setup_listeners_start', {});
    try {
      const current = await currentDeepLinks();
      const list = Array.isArray(current) ? current : current ? [current] : [];
      void traceFrontend('getCurrent_checked', { count: list.length });
      for (const url of list) {
        void traceFrontend('getCurrent_deep_link', String(url));
        void this.handleDeepLink(url);
      }
    } catch (e) {
      void traceFrontend('getCurrent_err', rawErrorText(e));
    }
    try {
      const stop = await subscribe('deep-link://new-url', (payload) => {
        void traceFrontend('singleInstance_event', { type: typeof payload, isArray: Array.isArray(payload), value: payload });
        const list = Array.isArray(payload) ? payload : [payload];
        for (const url of list) void this.handleDeepLink(url);
      });
      if (this.disposed) stop();
      else this.unlisteners.push(stop);
      void traceFrontend('singleInstance_registered', {});
    } catch (e) {
      void traceFrontend('singleInstance_register_err', rawErrorText(e));
    }
  }

  /** One browser sign-in result; the same address or code is never exchanged twice. */
  async handleDeepLink(url: unknown): Promise<void> {
    if (typeof url === 'string' && !url.startsWith(DEEP_LINK_PREFIX)) return;
    const key = typeof url === 'string' ? url : JSON.stringify(url);
    void traceFrontend('handleDeepLinkAuth_enter', { url, type: typeof url });
    if (this.handled.has(key)) {
      void traceFrontend('handleDeepLinkAuth_dedup_url', {});
      return;
    }
    this.handled.add(key);
    this.set({ authError: null });
    const gen = this.generation;
    try {
      if (typeof url !== 'string') {
        void traceFrontend('handleDeepLinkAuth_bad_url', {});
        throw authError('AUTH_DEEP_LINK_INVALID');
      }
      let parsed: URL;
      try {
        parsed = new URL(url);
      } catch {
        void traceFrontend('handleDeepLinkAuth_parse_fail', {});
        throw authError('AUTH_DEEP_LINK_MALFORMED');
      }
      const expected = this.storedState();
      const errorValue = parsed.searchParams.get('error');
      if (errorValue !== null) {
        // Only a browser sign-in this window started may put text on the screen.
        if (expected === null) throw authError('AUTH_SESSION_EXPIRED');
        throw new Error(callbackErrorText(errorValue) || AUTH_CODE_PREFIX + 'AUTH_GENERIC_FAILED');
      }
      const code = parsed.searchParams.get('code');
      const received = parsed.searchParams.get('state');
      void traceFrontend('handleDeepLinkAuth_state_check', {
        hasCode: code !== null,
        hasReceivedState: received !== null,
        hasExpectedState: expected !== null,
        statesMatch: received !== null && received === expected,
      });
      if (!received) throw authError('AUTH_STATE_MISSING');
      if (!expected) throw authError('AUTH_SESSION_EXPIRED');
      if (received !== expected) {
        console.warn('[AuthContext] OAuth state mismatch, possible CSRF');
        write(local(), OAUTH_STATE_KEY, null);
        throw authError('AUTH_CSRF_FAILED');
      }
      write(local(), OAUTH_STATE_KEY, null);
      if (!code) throw authError('AUTH_CODE_MISSING');
      const processed = this.processedCodes();
      if (processed.includes(code)) {
        void traceFrontend('handleDeepLinkAuth_dup_code', { codeLen: code.length });
        return;
      }
      write(session(), PROCESSED_CODES_KEY, JSON.stringify([...processed, code].slice(-5)));
      void traceFrontend('handleDeepLinkAuth_exchanging', { codeLen: code.length });
      let reply: unknown;
      try {
        reply = await sessionApi.exchangeDesktopCode(code);
      } catch (e) {
        void traceFrontend('handleDeepLinkAuth_exchange_err', {});
        const text = rawErrorText(e);
        throw text ? e : authError('AUTH_EXCHANGE_FAILED');
      }
      const result = asAuthResult(reply);
      if (!result) {
        void traceFrontend('handleDeepLinkAuth_invalid_shape', JSON.stringify(describeShape(reply)).slice(0, 400));
        throw authError('AUTH_INVALID_RESPONSE');
      }
      void traceFrontend('handleDeepLinkAuth_destructured', {
        atLen: result.accessToken.length,
        rtLen: result.refreshToken.length,
        userId: result.user.id,
      });
      if (!(await this.complete(result, gen))) {
        void traceFrontend('handleDeepLinkAuth_gen_stale', {});
        return;
      }
      void traceFrontend('handleDeepLinkAuth_complete', {});
    } catch (e) {
      const text = e instanceof Error ? e.message : AUTH_CODE_PREFIX + 'AUTH_GENERIC_FAILED';
      this.set({ authError: text });
      console.error('[AuthContext] Deep link auth failed', text);
      void traceFrontend('handleDeepLinkAuth_failed', {});
      write(local(), OAUTH_STATE_KEY, null);
      this.handled.delete(key);
    }
  }

  private processedCodes(): string[] {
    try {
      const v: unknown = JSON.parse(read(session(), PROCESSED_CODES_KEY) ?? '[]');
      return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
    } catch {
      return [];
    }
  }

  private signOutLocally(): void {
    this.generation++;
    this.remembered = false;
    this.refreshToken = null;
    this.inflight = null;
    this.stopTimers();
    this.set({ user: null, accountUser: null, token: null, offline: false });
  }

  async logout(): Promise<void> {
    const refreshToken = this.refreshToken;
    this.signOutLocally();
    await sessionApi.clearRememberedSession({ signOut: true }).catch(() => undefined);
    if (refreshToken) {
      await cloudRequest('/auth/logout', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: { refreshToken } }, 5_000).catch(
        () => undefined,
      );
    }
  }

  /** A cloud request with the member's bearer token; a 401 renews the tokens once and repeats once. */
  async authFetch(url: string, options: AuthFetchOptions = {}): Promise<CloudResponse> {
    const { timeoutMs = 15_000, headers = {}, ...rest } = options;
    const send = async (token: string | null) => {
      const h: Record<string, unknown> = { ...headers };
      if (token) h.Authorization = `Bearer ${token}`;
      try {
        return await cloudRequest(url, { ...rest, headers: h }, timeoutMs);
      } catch (e) {
        if (rawErrorText(e) === AUTH_TIMEOUT) throw new TimeoutError('REQUEST_TIMEOUT');
        throw e;
      }
    };
    const first = await send(this.state.token);
    if (first.status !== 401 || !this.refreshToken) return first;
    let renewed: AuthResult;
    try {
      renewed = await this.refresh();
    } catch (e) {
      if (rejected(e)) {
        await sessionApi.clearRememberedSession().catch(() => undefined);
        this.signOutLocally();
      }
      return first;
    }
    return send(renewed.accessToken);
  }

  applyPreferredLanguage(language: 'en' | 'es'): void {
    const { user, accountUser } = this.state;
    if (!user) return;
    this.set({
      user: { ...user, preferredLanguage: language },
      accountUser: accountUser ? { ...accountUser, preferredLanguage: language } : accountUser,
    });
    if (this.remembered && this.refreshToken && accountUser) {
      void sessionApi.saveRememberedSession(this.refreshToken, JSON.stringify({ ...accountUser, preferredLanguage: language })).catch(() => undefined);
    }
  }
}
