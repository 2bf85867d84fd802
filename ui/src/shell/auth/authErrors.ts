import type { TextLookup } from '../../i18n/lookup';

export const AUTH_CODE_PREFIX = '__AUTH_CODE__:';

export type AuthCode =
  | 'AUTH_TIMEOUT'
  | 'AUTH_DEEP_LINK_INVALID'
  | 'AUTH_DEEP_LINK_MALFORMED'
  | 'AUTH_STATE_MISSING'
  | 'AUTH_SESSION_EXPIRED'
  | 'AUTH_CSRF_FAILED'
  | 'AUTH_CODE_MISSING'
  | 'AUTH_EXCHANGE_FAILED'
  | 'AUTH_INVALID_RESPONSE'
  | 'AUTH_INVALID_CREDENTIALS'
  | 'AUTH_RATE_LIMITED'
  | 'AUTH_ACCOUNT_INACTIVE'
  | 'AUTH_LOGIN_FAILED'
  | 'AUTH_GENERIC_FAILED';

/** A sign-in failure the page shows by its code. */
export function authError(code: AuthCode): Error {
  const e = new Error(AUTH_CODE_PREFIX + code);
  e.name = 'AuthErrorCode';
  return e;
}

/** The code inside an error or text, or null when it carries none. */
export function authCodeOf(value: unknown): string | null {
  const text = value instanceof Error ? value.message : typeof value === 'string' ? value : '';
  return text.startsWith(AUTH_CODE_PREFIX) ? text.slice(AUTH_CODE_PREFIX.length) : null;
}

const TEXTS: Record<string, [string, string]> = {
  AUTH_TIMEOUT: ['auth.errorTimeout', 'Request timed out. Please check your internet connection.'],
  AUTH_DEEP_LINK_INVALID: ['auth.errorDeepLinkInvalid', 'Invalid deep link URL received'],
  AUTH_DEEP_LINK_MALFORMED: ['auth.errorDeepLinkMalformed', 'Malformed authentication URL'],
  AUTH_STATE_MISSING: ['auth.errorStateMissing', 'Missing security state parameter'],
  AUTH_SESSION_EXPIRED: ['auth.errorSessionExpired', 'Authentication session expired. Please try logging in again.'],
  AUTH_CSRF_FAILED: ['auth.errorCsrfFailed', 'Security validation failed. Please try logging in again.'],
  AUTH_CODE_MISSING: ['auth.errorCodeMissing', 'Authentication response missing exchange code'],
  AUTH_EXCHANGE_FAILED: ['auth.errorExchangeFailed', 'Failed to exchange authentication code'],
  AUTH_INVALID_RESPONSE: ['auth.errorInvalidResponse', 'Invalid response from server'],
  AUTH_INVALID_CREDENTIALS: ['auth.errorInvalidCredentials', 'The email or password is incorrect.'],
  AUTH_RATE_LIMITED: ['auth.errorRateLimited', 'Too many sign-in attempts. Wait a few minutes and try again.'],
  AUTH_ACCOUNT_INACTIVE: ['auth.errorAccountInactive', 'This account is not active.'],
  AUTH_LOGIN_FAILED: ['auth.errorLoginFailed', 'Login failed'],
};

/** What the sign-in page shows for a failure: the code's text, else the translated system text. */
export function authErrorText(value: unknown, t: TextLookup, translate: (text: string) => string, fallback?: string): string {
  const code = authCodeOf(value);
  if (code !== null) {
    const known = TEXTS[code];
    return known ? t(known[0], known[1]) : t('auth.errorGeneric');
  }
  const text = value instanceof Error ? value.message : typeof value === 'string' ? value : '';
  if (!text) return fallback ?? t('auth.errorGeneric');
  return translate(text);
}
