import type { CloudResponse } from '../lib/cloud';
import { rawErrorText } from '../lib/retry';
import { cloudApiRequest } from '../api/cloud';

export interface CloudRequestOptions {
  method?: string;
  headers?: Record<string, unknown>;
  body?: unknown;
}

/** Sign-in error code for a cloud call that ran out of time. */
export const AUTH_TIMEOUT = 'AUTH_TIMEOUT';

/** One HTTP request to the maker's cloud, made by the system through `qv_api_request`. */
export async function cloudRequest(url: string, options: CloudRequestOptions = {}, timeoutMs = 15_000): Promise<CloudResponse> {
  const headers: Record<string, string> = {};
  for (const [k, v] of Object.entries(options.headers ?? {})) if (typeof v === 'string') headers[k] = v;
  let body: string | null = null;
  if (typeof options.body === 'string') body = options.body;
  else if (options.body !== null && options.body !== undefined) body = JSON.stringify(options.body);
  const method = (options.method ?? 'GET').toUpperCase();
  try {
    const reply = await cloudApiRequest({ url, method, headers, body, timeoutMs });
    return { status: reply.status, body: reply.body ?? '' };
  } catch (e) {
    if (rawErrorText(e).toLowerCase().includes('timeout')) {
      const err = new Error(AUTH_TIMEOUT) as Error & { raw: string };
      err.raw = AUTH_TIMEOUT;
      throw err;
    }
    throw e;
  }
}
