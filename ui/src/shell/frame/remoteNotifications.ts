// The member's cloud-account notifications, which the bell shows beside the practice's own: the
// list, the unread count, reading and dismissing one, through the session's authorised requests.
import { isOk, PlatformError, type CloudResponse } from '../../lib/cloud';
import type { AuthFetchOptions } from '../auth/session';

export type AuthFetch = (url: string, options?: AuthFetchOptions) => Promise<CloudResponse>;

export interface RemoteNotification {
  id: string;
  type: string;
  title: string;
  body: string;
  createdAt: string;
  readAt: string | null;
  metadata: unknown;
}

export const MALFORMED = 'Malformed response from notifications endpoint';

/** An unsuccessful answer: the body's error message, else "HTTP <status>". */
export class RemoteNotificationError extends PlatformError {
  constructor(status: number, code: string | null, serverMessage: string | null) {
    super('remote', status, code, serverMessage);
    this.name = 'RemoteNotificationError';
    this.message = serverMessage ?? `HTTP ${status}`;
  }
}

interface Envelope {
  success?: unknown;
  data?: unknown;
  error?: { code?: unknown; message?: unknown } | null;
}

function envelope(r: CloudResponse): Envelope | null {
  try {
    const v: unknown = JSON.parse(r.body);
    return typeof v === 'object' && v !== null ? (v as Envelope) : null;
  } catch {
    return null;
  }
}

function answer(r: CloudResponse, needsData: boolean): unknown {
  const env = envelope(r);
  if (!isOk(r)) {
    const code = typeof env?.error?.code === 'string' ? env.error.code : null;
    const message = typeof env?.error?.message === 'string' ? env.error.message : null;
    throw new RemoteNotificationError(r.status, code, message);
  }
  if (!env || !env.success || (needsData && (typeof env.data !== 'object' || env.data === null))) throw new Error(MALFORMED);
  return env.data;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

function remoteOf(v: unknown): RemoteNotification | null {
  if (typeof v !== 'object' || v === null) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.id !== 'string' && typeof r.id !== 'number') return null;
  return {
    id: String(r.id),
    type: text(r.type),
    title: text(r.title),
    body: text(r.body),
    createdAt: text(r.createdAt),
    readAt: typeof r.readAt === 'string' ? r.readAt : null,
    metadata: r.metadata ?? null,
  };
}

export async function listRemoteNotifications(authFetch: AuthFetch, limit?: number): Promise<RemoteNotification[]> {
  const data = answer(await authFetch(limit === undefined ? '/notifications' : `/notifications?limit=${limit}`), true) as { notifications?: unknown };
  if (!Array.isArray(data.notifications)) throw new Error(MALFORMED);
  return data.notifications.map(remoteOf).filter((n): n is RemoteNotification => n !== null);
}

export async function remoteUnreadCount(authFetch: AuthFetch): Promise<number> {
  const data = answer(await authFetch('/notifications/unread-count'), true) as { count?: unknown };
  return typeof data.count === 'number' && Number.isFinite(data.count) ? Math.max(0, Math.floor(data.count)) : 0;
}

export async function markRemoteRead(authFetch: AuthFetch, id: string): Promise<void> {
  answer(await authFetch(`/notifications/${encodeURIComponent(id)}/read`, { method: 'POST' }), false);
}

export async function dismissRemote(authFetch: AuthFetch, id: string): Promise<void> {
  answer(await authFetch(`/notifications/${encodeURIComponent(id)}/dismiss`, { method: 'POST' }), false);
}
