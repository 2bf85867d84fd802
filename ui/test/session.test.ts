import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emit } from '../src/shell/bridge';
import { authCodeOf } from '../src/shell/auth/authErrors';
import { AuthSession, OAUTH_STATE_KEY, REMEMBER_KEY } from '../src/shell/auth/session';
import { failWith, fakeHost, type CommandHandler, type FakeHost } from './fakeHost';

const account = (id = 'u1') => ({ id, email: `${id}@clinic.test`, firstName: 'Ana', lastName: 'Ruiz', systemRole: 'doctor' });
const tokens = (n: number, id = 'u1') => ({ accessToken: `at-${n}`, refreshToken: `rt-${n}`, user: account(id) });

function baseHandlers(): Record<string, CommandHandler> {
  return {
    load_remembered_session: () => null,
    save_remembered_session: () => null,
    clear_remembered_session: () => null,
    set_active_actor: () => null,
    trace_frontend: () => null,
    'plugin:deep-link|get_current': () => null,
    'plugin:shell|open': () => null,
    auth_me: () => account(),
  };
}

const count = (host: FakeHost, cmd: string) => host.calls.filter((c) => c.cmd === cmd).length;

describe('session restore and renewal', () => {
  let host: FakeHost;
  let session: AuthSession;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => {
    session?.dispose();
    host?.remove();
    vi.useRealTimers();
    vi.restoreAllMocks();
    sessionStorage.clear();
  });

  it('restores a remembered sign-in through the keyring and keeps tokens out of web storage', async () => {
    let n = 0;
    host = fakeHost({
      ...baseHandlers(),
      load_remembered_session: () => ({ refresh_token: 'rt-0', user_json: JSON.stringify(account()) }),
      auth_refresh: (a) => {
        expect(a.refreshToken).toBe(`rt-${n}`);
        return tokens(++n);
      },
    });
    localStorage.setItem('kalvoro_token', 'old-access');
    localStorage.setItem('kalvoro_refresh_token', 'old-refresh');
    session = new AuthSession();
    await session.start();
    expect(session.getState()).toMatchObject({ token: 'at-1', offline: false, isLoading: false });
    expect(session.getState().user?.email).toBe('u1@clinic.test');
    const saved = host.calls.filter((c) => c.cmd === 'save_remembered_session');
    expect(saved.at(-1)?.args).toEqual({ refreshToken: 'rt-1', userJson: JSON.stringify(account()) });
    // The refresh timer renews after thirty minutes and the keyring follows.
    await vi.advanceTimersByTimeAsync(1_800_000);
    expect(session.getState().token).toBe('at-2');
    expect(host.calls.filter((c) => c.cmd === 'save_remembered_session').at(-1)?.args.refreshToken).toBe('rt-2');
    const stored = JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage });
    expect(stored).not.toMatch(/at-\d|rt-\d|old-access|old-refresh/);
  });

  it('shows the sign-in page when the member chose not to be remembered', async () => {
    host = fakeHost({ ...baseHandlers(), load_remembered_session: () => ({ refresh_token: 'rt-0', user_json: '{}' }) });
    localStorage.setItem(REMEMBER_KEY, '0');
    session = new AuthSession();
    await session.start();
    expect(session.getState()).toMatchObject({ user: null, token: null, isLoading: false });
    expect(count(host, 'load_remembered_session')).toBe(0);
    expect(session.isAuthenticated).toBe(false);
  });

  it.each([
    { name: 'refused refresh token signs out and forgets it', refresh: 'REFRESH_REJECTED: refresh token revoked', signedIn: false, cleared: 1 },
    { name: 'unreachable service keeps the remembered member', refresh: 'network error: failed to connect', signedIn: true, cleared: 0 },
  ])('at start, a $name', async ({ refresh, signedIn, cleared }) => {
    host = fakeHost({
      ...baseHandlers(),
      load_remembered_session: () => ({ refresh_token: 'rt-0', user_json: JSON.stringify(account()) }),
      auth_refresh: failWith(refresh),
    });
    session = new AuthSession();
    await session.start();
    expect(session.isAuthenticated).toBe(signedIn);
    expect(session.getState().offline).toBe(signedIn);
    expect(host.calls.filter((c) => c.cmd === 'clear_remembered_session').length).toBe(cleared);
  });

  it('keeps retrying an offline restart until the service answers, then holds fresh tokens', async () => {
    let online = false;
    host = fakeHost({
      ...baseHandlers(),
      load_remembered_session: () => ({ refresh_token: 'rt-0', user_json: JSON.stringify(account()) }),
      auth_refresh: () => {
        if (!online) throw 'network error: failed to connect';
        return tokens(1);
      },
    });
    session = new AuthSession();
    await session.start();
    expect(session.getState().offline).toBe(true);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(count(host, 'auth_refresh')).toBe(2);
    expect(session.getState().offline).toBe(true);
    online = true;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(session.getState()).toMatchObject({ offline: false, token: 'at-1' });
    const before = count(host, 'auth_refresh');
    await vi.advanceTimersByTimeAsync(300_000);
    expect(count(host, 'auth_refresh')).toBe(before);
  });

  it('signs an offline restart out when the refresh token is later refused', async () => {
    let reply = 'network error';
    host = fakeHost({
      ...baseHandlers(),
      load_remembered_session: () => ({ refresh_token: 'rt-0', user_json: JSON.stringify(account()) }),
      auth_refresh: () => {
        throw reply;
      },
    });
    session = new AuthSession();
    await session.start();
    expect(session.isAuthenticated).toBe(true);
    reply = 'REFRESH_REJECTED';
    await vi.advanceTimersByTimeAsync(30_000);
    expect(session.isAuthenticated).toBe(false);
    expect(count(host, 'clear_remembered_session')).toBe(1);
  });
});

describe('authenticated cloud requests', () => {
  let host: FakeHost;
  let session: AuthSession;
  afterEach(() => {
    session?.dispose();
    host?.remove();
    vi.restoreAllMocks();
  });

  async function signedIn(handlers: Record<string, CommandHandler>) {
    host = fakeHost({
      ...baseHandlers(),
      load_remembered_session: () => ({ refresh_token: 'rt-0', user_json: JSON.stringify(account()) }),
      ...handlers,
    });
    session = new AuthSession();
    await session.start();
  }

  it('repeats a 401 exactly once after one shared refresh', async () => {
    let n = 0;
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    const seen: Array<string | undefined> = [];
    await signedIn({
      auth_refresh: async () => {
        if (n > 0) await gate;
        return tokens(++n);
      },
      qv_api_request: (a) => {
        const req = a.req as { headers: Record<string, string> };
        seen.push(req.headers.Authorization);
        return { status: req.headers.Authorization === 'Bearer at-2' ? 200 : 401, body: '{}' };
      },
    });
    expect(session.getState().token).toBe('at-1');
    const both = Promise.all([session.authFetch('/organizations'), session.authFetch('/organizations')]);
    await vi.waitFor(() => expect(count(host, 'auth_refresh')).toBe(2));
    release();
    const [a, b] = await both;
    expect([a.status, b.status]).toEqual([200, 200]);
    expect(count(host, 'auth_refresh')).toBe(2);
    expect(seen).toEqual(['Bearer at-1', 'Bearer at-1', 'Bearer at-2', 'Bearer at-2']);
  });

  it.each([
    { refresh: 'REFRESH_REJECTED', signedOut: true },
    { refresh: 'network error', signedOut: false },
  ])('returns the 401 when the refresh fails with $refresh', async ({ refresh, signedOut }) => {
    let first = true;
    await signedIn({
      auth_refresh: () => {
        if (first) {
          first = false;
          return tokens(1);
        }
        throw refresh;
      },
      qv_api_request: () => ({ status: 401, body: '' }),
    });
    const r = await session.authFetch('/organizations');
    expect(r.status).toBe(401);
    expect(host.calls.filter((c) => c.cmd === 'qv_api_request')).toHaveLength(1);
    expect(session.isAuthenticated).toBe(!signedOut);
  });

  it('does not repeat a 401 that a renewed token also gets', async () => {
    let n = 0;
    await signedIn({ auth_refresh: () => tokens(++n), qv_api_request: () => ({ status: 401, body: '' }) });
    const r = await session.authFetch('/organizations');
    expect(r.status).toBe(401);
    expect(host.calls.filter((c) => c.cmd === 'qv_api_request')).toHaveLength(2);
  });

  it('turns a proxy time-out into REQUEST_TIMEOUT', async () => {
    await signedIn({ auth_refresh: () => tokens(1), qv_api_request: failWith('Request timeout after 15000 ms') });
    await expect(session.authFetch('/organizations')).rejects.toMatchObject({ name: 'TimeoutError', message: 'REQUEST_TIMEOUT' });
  });
});

describe('browser hand-off', () => {
  let host: FakeHost;
  let session: AuthSession;
  let now = 1_000_000;
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    now = 1_000_000;
  });
  afterEach(() => {
    session?.dispose();
    host?.remove();
    vi.restoreAllMocks();
    sessionStorage.clear();
  });

  async function started(extra: Record<string, CommandHandler> = {}) {
    host = fakeHost({ ...baseHandlers(), exchange_desktop_code: () => tokens(1), ...extra });
    session = new AuthSession({ now: () => now });
    await session.start();
  }
  const stateOf = () => (JSON.parse(localStorage.getItem(OAUTH_STATE_KEY)!) as { state: string }).state;

  it('opens the maker\'s sign-in page with a fresh state in the system browser', async () => {
    await started();
    await session.loginWithBrowser();
    const state = stateOf();
    expect(state).toMatch(/^[0-9a-f]{64}$/);
    const opened = host.calls.find((c) => c.cmd === 'plugin:shell|open')!.args.path as string;
    const u = new URL(opened);
    expect(u.pathname).toBe('/login');
    expect(u.searchParams.get('app')).toBe('kalvoro');
    expect(u.searchParams.get('redirect')).toBe(`https://talmerin.com/auth/desktop-callback?app=kalvoro&state=${state}`);
  });

  it('signs in once when the same address arrives from the launch and from a second launch', async () => {
    host = fakeHost({ ...baseHandlers(), exchange_desktop_code: () => tokens(1) });
    session = new AuthSession({ now: () => now });
    await session.loginWithBrowser();
    const link = `kalvoro://auth?code=abc&state=${stateOf()}`;
    host.on('plugin:deep-link|get_current', () => [link]);
    await session.start();
    await vi.waitFor(() => expect(session.getState().token).toBe('at-1'));
    emit('deep-link://new-url', link);
    emit('deep-link://new-url', [link]);
    await Promise.resolve();
    expect(count(host, 'exchange_desktop_code')).toBe(1);
    expect(sessionStorage.getItem('kalvoro_fresh_login')).toBe('1');
  });

  it('exchanges a code once even when a second address carries it again', async () => {
    await started();
    await session.loginWithBrowser();
    const state = stateOf();
    await session.handleDeepLink(`kalvoro://auth?code=abc&state=${state}`);
    localStorage.setItem(OAUTH_STATE_KEY, JSON.stringify({ state, timestamp: now }));
    await session.handleDeepLink(`kalvoro://auth/?state=${state}&code=abc`);
    expect(count(host, 'exchange_desktop_code')).toBe(1);
    expect(session.getState().authError).toBeNull();
  });

  it('refuses a callback that comes after the five minutes and leaves no state behind', async () => {
    await started();
    await session.loginWithBrowser();
    const state = stateOf();
    now += 301_000;
    await session.handleDeepLink(`kalvoro://auth?code=abc&state=${state}`);
    expect(authCodeOf(session.getState().authError)).toBe('AUTH_SESSION_EXPIRED');
    expect(localStorage.getItem(OAUTH_STATE_KEY)).toBeNull();
    expect(count(host, 'exchange_desktop_code')).toBe(0);
  });

  it.each([
    { name: 'no state', link: () => 'kalvoro://auth?code=abc', code: 'AUTH_STATE_MISSING' },
    { name: 'another state', link: () => `kalvoro://auth?code=abc&state=${'0'.repeat(64)}`, code: 'AUTH_CSRF_FAILED' },
    { name: 'no code', link: (s: string) => `kalvoro://auth?state=${s}`, code: 'AUTH_CODE_MISSING' },
    { name: 'a malformed address', link: () => 'kalvoro://auth:bad:port?x', code: 'AUTH_DEEP_LINK_MALFORMED' },
  ])('fails a callback with $name', async ({ link, code }) => {
    await started();
    await session.loginWithBrowser();
    await session.handleDeepLink(link(stateOf()));
    expect(authCodeOf(session.getState().authError)).toBe(code);
    expect(count(host, 'exchange_desktop_code')).toBe(0);
    expect(localStorage.getItem(OAUTH_STATE_KEY)).toBeNull();
  });

  it('shows the cloud\'s error value as plain, bounded text only during a browser sign-in', async () => {
    await started();
    await session.handleDeepLink('kalvoro://auth?error=Injected%20text');
    expect(authCodeOf(session.getState().authError)).toBe('AUTH_SESSION_EXPIRED');
    await session.loginWithBrowser();
    const long = encodeURIComponent(`Access denied\u0007${'x'.repeat(300)}`);
    await session.handleDeepLink(`kalvoro://auth?error=${long}`);
    const text = session.getState().authError!;
    expect(text.startsWith('Access denied x')).toBe(true);
    expect(text).toHaveLength(200);
  });

  it('drops an exchange that finishes after a sign-out', async () => {
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    await started({
      exchange_desktop_code: async () => {
        await gate;
        return tokens(1);
      },
    });
    await session.loginWithBrowser();
    const pending = session.handleDeepLink(`kalvoro://auth?code=abc&state=${stateOf()}`);
    await vi.waitFor(() => expect(count(host, 'exchange_desktop_code')).toBe(1));
    await session.logout();
    release();
    await pending;
    expect(session.isAuthenticated).toBe(false);
  });

  it('never traces tokens when the exchange answers an unexpected shape', async () => {
    await started({ exchange_desktop_code: () => ({ accessToken: 'secret-access-token', user: null }) });
    await session.loginWithBrowser();
    await session.handleDeepLink(`kalvoro://auth?code=abc&state=${stateOf()}`);
    expect(authCodeOf(session.getState().authError)).toBe('AUTH_INVALID_RESPONSE');
    const traced = JSON.stringify(host.calls.filter((c) => c.cmd === 'trace_frontend').map((c) => c.args));
    expect(traced).toContain('string(19)');
    expect(traced).not.toContain('secret-access-token');
    expect(traced).not.toContain('code=abc');
  });
});

describe('holder lifecycle', () => {
  it('finishes its start when mounted, unmounted and mounted again', async () => {
    const host = fakeHost({ ...baseHandlers(), load_remembered_session: () => ({ refresh_token: 'rt-0', user_json: JSON.stringify(account()) }), auth_refresh: () => tokens(1) });
    const session = new AuthSession();
    const first = session.start();
    session.dispose();
    await session.start();
    await first;
    expect(session.getState()).toMatchObject({ isLoading: false, token: 'at-1' });
    expect(count(host, 'auth_refresh')).toBe(1);
    session.dispose();
    host.remove();
  });
});
