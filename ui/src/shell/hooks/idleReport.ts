// The member's idle state for presence: the hosting device tells the others who is away.
import { useEffect } from 'react';
import { reportIdle } from '../../api/localSync';

export const IDLE_AFTER_MS = 300_000;
export const ACTIVITY_EVERY_MS = 1_000;

/**
 * While `active` (the chat dock is shown), reports each change of the idle state: idle after five
 * minutes without pointer movement or key presses, and at once when the window is hidden. Activity
 * is counted at most once a second so pointer movement does not reset a timer on every pixel.
 */
export function useIdleReport(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    let idle = false;
    let lastActivity = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const set = (next: boolean) => {
      if (next === idle) return;
      idle = next;
      reportIdle(next).catch(() => undefined);
    };
    const arm = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => set(true), IDLE_AFTER_MS);
    };
    const onActivity = () => {
      if (document.visibilityState === 'hidden') return;
      const now = Date.now();
      if (now - lastActivity < ACTIVITY_EVERY_MS) return;
      lastActivity = now;
      set(false);
      arm();
    };
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') {
        if (timer) clearTimeout(timer);
        timer = null;
        set(true);
      } else {
        lastActivity = 0;
        onActivity();
      }
    };
    arm();
    window.addEventListener('pointermove', onActivity);
    window.addEventListener('keydown', onActivity);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      if (timer) clearTimeout(timer);
      window.removeEventListener('pointermove', onActivity);
      window.removeEventListener('keydown', onActivity);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [active]);
}
