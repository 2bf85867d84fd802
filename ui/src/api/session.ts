// Sign-in: the remembered session in the keyring, the auth commands and the audit actor.
import { invokeCommand } from '../shell/commands';

export interface RememberedSession {
  refresh_token?: unknown;
  user_json?: unknown;
}

export function loadRememberedSession(): Promise<RememberedSession | null> {
  return invokeCommand('load_remembered_session', {});
}

export function saveRememberedSession(refreshToken: string, userJson: string): Promise<unknown> {
  return invokeCommand('save_remembered_session', { refreshToken, userJson });
}

/** Forgets the remembered sign-in; `signOut` when the member signs out. */
export function clearRememberedSession(options: { signOut?: boolean } = {}): Promise<unknown> {
  return invokeCommand('clear_remembered_session', options.signOut ? { signOut: true } : {});
}

export function authRefresh(refreshToken: string): Promise<unknown> {
  return invokeCommand('auth_refresh', { refreshToken });
}

export function authMe(token: string): Promise<unknown> {
  return invokeCommand('auth_me', { token });
}

export function register(input: { email: string; password: string; firstName: string; lastName: string; preferredLanguage?: string }): Promise<unknown> {
  return invokeCommand('register', { input });
}

export function exchangeDesktopCode(code: string): Promise<unknown> {
  return invokeCommand('exchange_desktop_code', { code });
}

/** Tells the system who signs the audit rows from now on (null after sign-out). */
export function setActiveActor(userId: string | null): Promise<unknown> {
  return invokeCommand('set_active_actor', { userId });
}

/** Whether a browser sign-in can come back to this program. */
export function ssoHandoffAvailable(): Promise<boolean> {
  return invokeCommand('sso_handoff_available', {});
}
