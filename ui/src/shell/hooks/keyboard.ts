import { useEffect, useRef } from 'react';

export function useEscapeKey(handler: () => void, enabled = true): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    if (!enabled) return;
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape') ref.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [enabled]);
}

export interface ShortcutOptions {
  ctrl?: boolean;
  shift?: boolean;
  alt?: boolean;
  enabled?: boolean;
}

/** Whether a key event is the shortcut; typing into a field never is, except Escape. */
export function matchesShortcut(ev: KeyboardEvent, key: string, options: ShortcutOptions = {}): boolean {
  const target = ev.target as HTMLElement | null;
  const typing = target && ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
  if (typing && ev.key !== 'Escape') return false;
  if (ev.key.toLowerCase() !== key.toLowerCase()) return false;
  return (ev.ctrlKey || ev.metaKey) === Boolean(options.ctrl) && ev.shiftKey === Boolean(options.shift) && ev.altKey === Boolean(options.alt);
}

export function useKeyboardShortcut(key: string, handler: (ev: KeyboardEvent) => void, options: ShortcutOptions = {}): void {
  const ref = useRef(handler);
  ref.current = handler;
  const { ctrl, shift, alt, enabled = true } = options;
  useEffect(() => {
    if (!enabled) return;
    const onKey = (ev: KeyboardEvent) => {
      if (matchesShortcut(ev, key, { ctrl, shift, alt })) ref.current(ev);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [key, ctrl, shift, alt, enabled]);
}
