import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { isEscapeKey } from '../../shared/focus';

const ITEMS = '[role="menu"] [role^="menuitem"]:not([disabled])';

/**
 * A menu button's state: open and closed, closed by a click outside and by Escape (the focus going
 * back to the button), and walked with the keyboard as a menu is: the first item takes the focus
 * when it opens, the arrow keys move between the items (wrapping), Home and End go to the ends, and
 * the down or up arrow on the closed button opens it.
 */
export function useMenu<T extends HTMLElement>() {
  const [open, setOpen] = useState(false);
  const root = useRef<T | null>(null);
  const openedAt = useRef<'first' | 'last'>('first');
  const items = () => [...(root.current?.querySelectorAll<HTMLElement>(ITEMS) ?? [])];

  useEffect(() => {
    if (!open) return;
    const list = items();
    (openedAt.current === 'last' ? list[list.length - 1] : list[0])?.focus();
    openedAt.current = 'first';
    const onDown = (ev: MouseEvent) => {
      if (root.current && !root.current.contains(ev.target as Node)) setOpen(false);
    };
    const onKey = (ev: KeyboardEvent) => {
      if (!isEscapeKey(ev)) return;
      setOpen(false);
      root.current?.querySelector<HTMLElement>('[aria-haspopup]')?.focus();
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  // On the menu's root: the button and the items both answer here.
  const onKeyDown = (ev: ReactKeyboardEvent) => {
    const list = items();
    const at = list.indexOf(document.activeElement as HTMLElement);
    const onButton = (ev.target as HTMLElement).hasAttribute('aria-haspopup');
    if (onButton && !open && (ev.key === 'ArrowDown' || ev.key === 'ArrowUp')) {
      ev.preventDefault();
      openedAt.current = ev.key === 'ArrowUp' ? 'last' : 'first';
      setOpen(true);
      return;
    }
    if (!open || list.length === 0) return;
    const go = (i: number) => {
      ev.preventDefault();
      list[(i + list.length) % list.length]?.focus();
    };
    if (ev.key === 'ArrowDown') go(at < 0 ? 0 : at + 1);
    else if (ev.key === 'ArrowUp') go(at < 0 ? list.length - 1 : at - 1);
    else if (ev.key === 'Home') go(0);
    else if (ev.key === 'End') go(list.length - 1);
    else if (ev.key === 'Tab') setOpen(false);
  };

  return { open, setOpen, root, onKeyDown };
}
