/** Text of an error as the system gave it: `raw` when present, else the message, else the value. */
export function rawErrorText(e: unknown): string {
  if (e && typeof e === 'object') {
    const raw = (e as { raw?: unknown }).raw;
    if (typeof raw === 'string') return raw;
    const message = (e as { message?: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return String(e);
}

const NETWORK_WORDS = ['network', 'timeout', 'timed out', '500', '502', '503', '504', 'failed to fetch', 'connection'];

/** Retries only what looks like a passing network or server fault. */
export function isNetworkError(e: unknown): boolean {
  const text = rawErrorText(e).toLowerCase();
  return NETWORK_WORDS.some((w) => text.includes(w));
}

export interface RetryOptions {
  maxRetries?: number;
  initialDelay?: number;
  maxDelay?: number;
  backoffMultiplier?: number;
  shouldRetry?: (error: unknown) => boolean;
  /** Where the retry warning goes; the console by default. */
  warn?: (message: string) => void;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function withRetry<T>(operation: () => Promise<T>, options: RetryOptions = {}): Promise<T> {
  const maxRetries = options.maxRetries ?? 3;
  const maxDelay = options.maxDelay ?? 10_000;
  const multiplier = options.backoffMultiplier ?? 2;
  const shouldRetry = options.shouldRetry ?? isNetworkError;
  const warn = options.warn ?? ((m: string) => console.warn(m));
  let delay = options.initialDelay ?? 1_000;
  for (let attempt = 1; ; attempt++) {
    try {
      return await operation();
    } catch (e) {
      if (attempt >= maxRetries + 1 || !shouldRetry(e)) throw e;
      const wait = Math.min(delay, maxDelay);
      warn(`[Retry] Attempt ${attempt}/${maxRetries} failed. Retrying in ${wait}ms...`);
      await sleep(wait);
      delay *= multiplier;
    }
  }
}

export class TimeoutError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'TimeoutError';
  }
}

/** The promise's outcome, or a failure with `message` when the time runs out first. */
export function withTimeout<T>(promise: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new TimeoutError(message)), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}
