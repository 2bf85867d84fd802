import { useCallback, useRef, useState } from 'react';

/**
 * One piece of work at a time: `run` starts `work` only when none is under way (a second click while
 * the first is saving does nothing), and `busy` says so to the buttons. A failure goes to `onError`
 * when given, otherwise to the caller of `run`.
 */
export function useBusyAction(onError?: (error: unknown) => void): {
  busy: boolean;
  run: (work: () => Promise<void>) => Promise<void>;
} {
  const [busy, setBusy] = useState(false);
  // The state is read a render late; the ref refuses a second start within the same tick.
  const under = useRef(false);
  const onErrorRef = useRef(onError);
  onErrorRef.current = onError;
  const run = useCallback(async (work: () => Promise<void>) => {
    if (under.current) return;
    under.current = true;
    setBusy(true);
    try {
      await work();
    } catch (e) {
      if (!onErrorRef.current) throw e;
      onErrorRef.current(e);
    } finally {
      under.current = false;
      setBusy(false);
    }
  }, []);
  return { busy, run };
}
