import { useEffect, useRef, type RefObject } from 'react';

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'textarea:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => {
    if (el.tagName === 'INPUT' && (el as HTMLInputElement).type !== 'hidden') {
      const style = globalThis.getComputedStyle?.(el);
      if (style && (style.display === 'none' || style.visibility === 'hidden')) return false;
    }
    return true;
  });
}

export interface DialogFocusOptions {
  closeOnEscape?: boolean;
  initialFocusRef?: RefObject<HTMLElement | null>;
}

/** Focus rules of every modal dialog: initial focus, Tab cycling, Escape, focus given back on close. */
export function useDialogFocus<T extends HTMLElement>(open: boolean, onClose: () => void, options: DialogFocusOptions = {}): RefObject<T | null> {
  const ref = useRef<T | null>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const closeOnEscape = options.closeOnEscape ?? true;
  const initial = options.initialFocusRef;

  useEffect(() => {
    if (!open) return;
    const dialog = ref.current;
    const previous = document.activeElement as HTMLElement | null;
    if (dialog) {
      const target = initial?.current ?? focusableIn(dialog)[0] ?? dialog;
      if (target === dialog && !dialog.hasAttribute('tabindex')) dialog.setAttribute('tabindex', '-1');
      target.focus();
    }
    const onKey = (ev: KeyboardEvent) => {
      const d = ref.current;
      if (!d) return;
      if (ev.key === 'Escape' && closeOnEscape) {
        ev.stopPropagation();
        closeRef.current();
        return;
      }
      if (ev.key !== 'Tab') return;
      const items = focusableIn(d);
      ev.preventDefault();
      if (items.length === 0) {
        d.focus();
        return;
      }
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = ev.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
      items[next]!.focus();
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (previous && document.contains(previous)) previous.focus();
      else {
        const main = document.querySelector<HTMLElement>('main');
        if (main) {
          if (!main.hasAttribute('tabindex')) main.setAttribute('tabindex', '-1');
          main.focus();
        }
      }
    };
  }, [open, closeOnEscape, initial]);

  return ref;
}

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
