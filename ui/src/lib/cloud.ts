import { z } from 'zod';
import type { TextLookup } from '../i18n/lookup';

export interface CloudResponse {
  status: number;
  body: string;
}

export const isOk = (r: CloudResponse) => r.status >= 200 && r.status < 300;

/** A failed call to the maker's cloud. */
export class PlatformError extends Error {
  readonly op: string;
  readonly status: number;
  readonly code: string | null;
  readonly serverMessage: string | null;
  constructor(op: string, status: number, code: string | null, serverMessage: string | null) {
    super(`${op} failed (HTTP ${status}${code ? ` - ${code}: ${serverMessage}` : ''})`);
    this.name = 'PlatformError';
    this.op = op;
    this.status = status;
    this.code = code;
    this.serverMessage = serverMessage;
  }
}

const Envelope = z.object({
  success: z.boolean().optional(),
  data: z.unknown().optional(),
  error: z
    .object({ code: z.string().nullish(), message: z.string().nullish() })
    .partial()
    .nullish(),
});

function parseBody(body: string): z.infer<typeof Envelope> | null {
  try {
    const r = Envelope.safeParse(JSON.parse(body));
    return r.success ? r.data : null;
  } catch {
    return null;
  }
}

/** The `data` of a successful cloud answer. */
export function unwrapCloudData<T = unknown>(response: CloudResponse, op: string): T {
  if (isOk(response)) {
    let json: unknown;
    try {
      json = JSON.parse(response.body);
    } catch {
      throw new Error(`${op}: malformed response (not JSON)`);
    }
    const env = Envelope.safeParse(json);
    if (!env.success) throw new Error(`${op}: malformed response (not an object)`);
    if (env.data.success === false) throw new Error(`${op}: malformed response (success=false on 2xx)`);
    return env.data.data as T;
  }
  const env = parseBody(response.body);
  throw new PlatformError(op, response.status, env?.error?.code ?? null, env?.error?.message ?? null);
}

const SERVER_MESSAGES: Record<string, [string, string]> = {
  'You can only manage members who rank below you. Only the owner can manage another admin.': [
    'orgMembers.errRankRule',
    'You can only manage members whose role is below yours. Only the owner can manage another admin.',
  ],
  'Admins cannot promote members to admin. Only owners can.': ['orgMembers.errOwnerPromotes', 'Only the owner can make someone an admin.'],
  'Only admins and owners can update member roles': ['orgMembers.errRolesAdminOnly', 'Only admins and the owner can change member roles.'],
  'Account is not active': ['auth.errorAccountInactive', 'This account is not active.'],
};

const RATE_LIMITED: [string, string] = ['common.errRateLimited', 'Too many requests. Wait a moment and try again.'];
const ACTION_FAILED: [string, string] = ['common.errActionFailed', 'The action could not be completed. Try again.'];

/** What to show for a failed cloud operation; `translate` turns a system text into the interface language. */
export function cloudErrorText(
  error: unknown,
  t: TextLookup,
  language: 'en' | 'es',
  translate: (text: string) => string,
): string {
  const say = ([key, fallback]: [string, string]) => t(key, fallback);
  if (error instanceof PlatformError) {
    const known = error.serverMessage !== null ? SERVER_MESSAGES[error.serverMessage] : undefined;
    if (known) return say(known);
    if (error.code === 'INVALID_CREDENTIALS') return say(['auth.errorInvalidCredentials', 'The email or password is incorrect.']);
    if (error.code === 'RATE_LIMIT_EXCEEDED') return say(RATE_LIMITED);
    if (error.status === 429) return say(RATE_LIMITED);
    if (error.status === 401) return say(['auth.errorSessionExpired', 'Authentication session expired. Please try logging in again.']);
    if (error.status === 403) return say(['common.errForbidden', 'You do not have permission to do this.']);
    if (language === 'en' && error.serverMessage) return error.serverMessage;
    return say(ACTION_FAILED);
  }
  if (error instanceof Error) {
    if (error.name === 'TypeError' || error.name === 'TimeoutError') return say(ACTION_FAILED);
    return translate(error.message);
  }
  return translate(String(error));
}
