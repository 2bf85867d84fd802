// The busy guard the pages share: one piece of work at a time, its failure to the handler or the caller.
import { act, renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { useBusyAction } from '../src/shared/useBusyAction';

const deferred = () => {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
};

describe('useBusyAction', () => {
  it('refuses a second start while the first runs, in the same tick, and frees itself after', async () => {
    const { result } = renderHook(() => useBusyAction());
    const first = deferred();
    const second = vi.fn(async () => undefined);
    let running!: Promise<void>;
    act(() => {
      running = result.current.run(() => first.promise);
      void result.current.run(second);
    });
    expect(result.current.busy).toBe(true);
    expect(second).not.toHaveBeenCalled();
    await act(async () => {
      first.resolve();
      await running;
    });
    expect(result.current.busy).toBe(false);
    await act(() => result.current.run(second));
    expect(second).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['to the handler given', true],
    ['to the caller with no handler', false],
  ])('hands a failure %s and frees itself', async (_what, handled) => {
    const onError = vi.fn();
    const { result } = renderHook(() => useBusyAction(handled ? onError : undefined));
    const failure = new Error('refused');
    let thrown: unknown = null;
    await act(async () => {
      await result.current.run(async () => Promise.reject(failure)).catch((e: unknown) => {
        thrown = e;
      });
    });
    expect(thrown).toBe(handled ? null : failure);
    if (handled) expect(onError).toHaveBeenCalledWith(failure);
    expect(result.current.busy).toBe(false);
    const next = vi.fn(async () => undefined);
    await act(() => result.current.run(next));
    expect(next).toHaveBeenCalledTimes(1);
  });
});
