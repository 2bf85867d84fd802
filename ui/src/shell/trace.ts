import { redactAddresses } from '../lib/redact';
import { traceFrontend as trace } from '../api/logs';

/** One line in the system's trace log; never fails and never carries an address's secrets. */
export async function traceFrontend(event: string, detail: unknown): Promise<void> {
  try {
    const text = typeof detail === 'string' ? detail : JSON.stringify(detail);
    await trace(event, redactAddresses(String(text)));
  } catch {
    // tracing is best effort
  }
}
