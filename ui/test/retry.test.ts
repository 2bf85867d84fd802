import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isNetworkError, withRetry, withTimeout } from '../src/lib/retry';

describe('withRetry', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function run(options: Parameters<typeof withRetry>[1], failures: number, error = 'Network error: down') {
    const warnings: string[] = [];
    const started: number[] = [];
    const t0 = Date.now();
    let attempts = 0;
    const op = vi.fn(async () => {
      started.push(Date.now() - t0);
      attempts += 1;
      if (attempts <= failures) throw new Error(error);
      return 'ok';
    });
    const p = withRetry(op, { ...options, warn: (m) => warnings.push(m) }).then(
      (v) => ({ v }),
      (e: unknown) => ({ e }),
    );
    await vi.runAllTimersAsync();
    return { outcome: await p, attempts, started, warnings };
  }

  it.each([
    { name: 'defaults wait 1s, 2s, 4s', options: {}, failures: 3, started: [0, 1000, 3000, 7000], ok: true },
    { name: 'gives up after maxRetries + 1 attempts', options: {}, failures: 9, started: [0, 1000, 3000, 7000], ok: false },
    { name: 'maxRetries 1 makes at most two attempts', options: { maxRetries: 1 }, failures: 5, started: [0, 1000], ok: false },
    { name: 'organization list: 1 retry after 750 ms', options: { maxRetries: 1, initialDelay: 750 }, failures: 1, started: [0, 750], ok: true },
    { name: 'waits are capped by maxDelay', options: { maxRetries: 4, initialDelay: 3000, maxDelay: 5000 }, failures: 4, started: [0, 3000, 8000, 13000, 18000], ok: true },
    { name: 'a custom multiplier', options: { maxRetries: 2, initialDelay: 100, backoffMultiplier: 3 }, failures: 2, started: [0, 100, 400], ok: true },
  ])('$name', async ({ options, failures, started, ok }) => {
    const r = await run(options, failures);
    expect(r.started).toEqual(started);
    expect('v' in r.outcome).toBe(ok);
  });

  it('writes the retry warning with the attempt and the wait', async () => {
    const r = await run({ maxRetries: 2 }, 2);
    expect(r.warnings).toEqual(['[Retry] Attempt 1/2 failed. Retrying in 1000ms...', '[Retry] Attempt 2/2 failed. Retrying in 2000ms...']);
  });

  it('does not retry an error without a network word', async () => {
    const r = await run({}, 3, 'Invalid username or password');
    expect(r.attempts).toBe(1);
    expect(r.warnings).toEqual([]);
  });

  it('honours a custom shouldRetry', async () => {
    const r = await run({ shouldRetry: () => false }, 3);
    expect(r.attempts).toBe(1);
  });
});

describe('network test', () => {
  it.each([
    ['Network error: x', true],
    ['Request TIMEOUT', true],
    ['the request timed out', true],
    ['HTTP 502 Bad Gateway', true],
    ['Failed to fetch', true],
    ['Connection reset', true],
    ['Invalid session', false],
    ['HTTP 404', false],
  ])('%j → %s', (text, expected) => {
    expect(isNetworkError(new Error(text))).toBe(expected);
  });

  it('matches the raw text of a command error, not its translation', () => {
    expect(isNetworkError({ raw: 'Network error: x', message: 'Error de red: x' })).toBe(true);
    expect(isNetworkError({ raw: 'Invalid session', message: 'network' })).toBe(false);
  });
});

describe('withTimeout', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('fails with the given message when time runs out first', async () => {
    const p = withTimeout(new Promise(() => undefined), 500, 'Too slow').catch((e: Error) => e);
    await vi.advanceTimersByTimeAsync(500);
    const e = await p;
    expect((e as Error).message).toBe('Too slow');
    expect((e as Error).name).toBe('TimeoutError');
  });

  it('passes the outcome through when it comes first', async () => {
    const p = withTimeout(new Promise((r) => setTimeout(() => r(7), 100)), 500, 'Too slow');
    await vi.advanceTimersByTimeAsync(100);
    await expect(p).resolves.toBe(7);
  });
});
