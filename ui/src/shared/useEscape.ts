import { useEffect, useRef } from 'react';
import { isEscapeKey } from './focus';

/**
 * Calls `handler` for an Escape pressed anywhere in the window while `enabled` (a menu or popover
 * that is open). Inside one element, its own key handler asks `isEscapeKey` instead.
 */
export function useEscape(handler: (ev: KeyboardEvent) => void, enabled = true): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    if (!enabled) return;
    const onKey = (ev: KeyboardEvent) => {
      if (isEscapeKey(ev)) ref.current(ev);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [enabled]);
}
