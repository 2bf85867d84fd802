import type { CloudResponse } from '../../lib/cloud';
import type { AuthFetchOptions } from '../auth/session';

export const FEEDBACK_MAX_LENGTH = 5_000;
export type FeedbackType = 'feature' | 'bug';

export interface Feedback {
  app: 'kalvoro';
  type: FeedbackType;
  message: string;
  email?: string;
  appVersion?: string;
}

/**
 * The body sent to the cloud: the e-mail and the program version only when they are not blank, the
 * message trimmed and never longer than the limit. Null when the message is blank.
 */
export function buildFeedback(input: { type: FeedbackType; message: string; email: string; appVersion: string | null }): Feedback | null {
  const message = input.message.trim().slice(0, FEEDBACK_MAX_LENGTH);
  if (!message) return null;
  const feedback: Feedback = { app: 'kalvoro', type: input.type === 'bug' ? 'bug' : 'feature', message };
  const email = input.email.trim();
  if (email) feedback.email = email;
  const version = input.appVersion?.trim();
  if (version) feedback.appVersion = version;
  return feedback;
}

/** The error of an unsuccessful answer: the body's `error.message`, else "HTTP <status>". */
export function feedbackFailureText(reply: CloudResponse): string {
  try {
    const body = JSON.parse(reply.body) as { error?: { message?: unknown } };
    if (typeof body?.error?.message === 'string' && body.error.message) return body.error.message;
  } catch {
    // not JSON: the status says it
  }
  return `HTTP ${reply.status}`;
}

export async function sendFeedback(
  authFetch: (url: string, options?: AuthFetchOptions) => Promise<CloudResponse>,
  feedback: Feedback,
): Promise<void> {
  const reply = await authFetch('/feedback', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: feedback });
  if (reply.status < 200 || reply.status >= 300) throw new Error(feedbackFailureText(reply));
}
