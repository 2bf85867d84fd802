// The open modal dialogs, innermost last. Only the innermost one answers Tab and Escape; the toast
// region reads the stack to stay clear of it.
import { focusableIn, isEscapeKey, isTabKey, nextFocus } from './focus';

export interface ModalEntry {
  /** The dialog panel. */
  element: () => HTMLElement | null;
  /** Escape; absent when Escape does nothing. */
  onEscape?: () => void;
}

const stack: ModalEntry[] = [];
const watchers = new Set<() => void>();

// Tab is taken before anything else sees it; Escape only after the page's own handlers, so a
// list or menu inside the dialog can close itself first (it prevents the default).
function onTab(ev: KeyboardEvent): void {
  const panel = stack[stack.length - 1]?.element();
  if (!panel || !isTabKey(ev) || ev.ctrlKey || ev.altKey || ev.metaKey) return;
  ev.preventDefault();
  const target = nextFocus(focusableIn(panel), document.activeElement, ev.shiftKey);
  (target ?? panel).focus();
}

function onEscape(ev: KeyboardEvent): void {
  const top = stack[stack.length - 1];
  if (!top?.onEscape || !isEscapeKey(ev) || ev.defaultPrevented) return;
  ev.preventDefault();
  top.onEscape();
}

function changed(): void {
  for (const w of [...watchers]) w();
}

export function pushModal(entry: ModalEntry): () => void {
  if (stack.length === 0) {
    document.addEventListener('keydown', onTab, true);
    document.addEventListener('keydown', onEscape);
  }
  stack.push(entry);
  changed();
  return () => {
    const i = stack.indexOf(entry);
    if (i >= 0) stack.splice(i, 1);
    if (stack.length === 0) {
      document.removeEventListener('keydown', onTab, true);
      document.removeEventListener('keydown', onEscape);
    }
    changed();
  };
}

/** The innermost open dialog's panel, or null. */
export function topModal(): HTMLElement | null {
  return stack[stack.length - 1]?.element() ?? null;
}

/** Calls `fn` whenever a dialog opens or closes; returns the function that stops it. */
export function watchModals(fn: () => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}
