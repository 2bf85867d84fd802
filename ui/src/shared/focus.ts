// Keyboard focus inside modal dialogs.

const CANDIDATES = [
  'a[href]',
  'button:not([disabled])',
  'textarea:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'summary',
  '[tabindex]:not([tabindex="-1"])',
  '[contenteditable="true"]',
].join(',');

/** Whether the element or an ancestor up to the root is hidden, inert or inside a closed disclosure. */
function unreachable(el: HTMLElement, root: HTMLElement): boolean {
  for (let node: HTMLElement | null = el; node && node !== root.parentElement; node = node.parentElement) {
    if (node.hidden || node.hasAttribute('inert')) return true;
    // A closed <details> shows only its own summary.
    const parent: HTMLElement | null = node.parentElement;
    if (parent instanceof HTMLDetailsElement && !parent.open && !(node instanceof HTMLElement && node.tagName === 'SUMMARY' && parent.querySelector(':scope > summary') === node)) {
      return true;
    }
    const style = globalThis.getComputedStyle?.(node);
    if (style && (style.display === 'none' || style.visibility === 'hidden')) return true;
  }
  return false;
}

/** The elements Tab can reach inside `root`, in document order. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CANDIDATES)].filter((el) => {
    if (el.tagName === 'SUMMARY' && !(el.parentElement instanceof HTMLDetailsElement)) return false;
    if (el.tabIndex < 0 && el.tagName !== 'SUMMARY') return false;
    // Of a group of radio buttons only the checked one (or the first) takes part.
    if (el instanceof HTMLInputElement && el.type === 'radio' && el.name) {
      const group = [...root.querySelectorAll<HTMLInputElement>('input[type="radio"]')].filter((r) => r.name === el.name);
      const lead = group.find((r) => r.checked) ?? group[0];
      if (lead !== el) return false;
    }
    return !unreachable(el, root);
  });
}

/**
 * Whether a key event is Tab. WebKitGTK reports Shift+Tab from the X server (the keysym
 * ISO_Left_Tab) with the key "Unidentified", so the key code and the physical key count too;
 * the direction comes from shiftKey alone.
 */
export function isTabKey(ev: Pick<KeyboardEvent, 'key' | 'code' | 'keyCode'>): boolean {
  return ev.key === 'Tab' || ev.code === 'Tab' || ev.keyCode === 9;
}

export function isEscapeKey(ev: Pick<KeyboardEvent, 'key' | 'code' | 'keyCode'>): boolean {
  return ev.key === 'Escape' || ev.key === 'Esc' || ev.code === 'Escape' || ev.keyCode === 27;
}

/** Where Tab (or Shift+Tab) moves from `current` among `items`, wrapping at both ends. */
export function nextFocus(items: readonly HTMLElement[], current: Element | null, backwards: boolean): HTMLElement | null {
  if (items.length === 0) return null;
  const at = current ? items.indexOf(current as HTMLElement) : -1;
  if (at < 0) return backwards ? items[items.length - 1]! : items[0]!;
  const next = backwards ? (at === 0 ? items.length - 1 : at - 1) : at === items.length - 1 ? 0 : at + 1;
  return items[next]!;
}

// The element that had the focus last, and one that lost it by being disabled for the work it
// started (a button busy with its action): the browser drops that focus on the page itself, so the
// next Tab would start from the top of the dialog. It is given back when the element is enabled
// again and nothing else took the focus meanwhile; a dialog closing returns the focus to it.
let lastFocused: HTMLElement | null = null;
let parked: HTMLElement | null = null;
let keeping = false;

const focusIsLoose = () => document.activeElement === null || document.activeElement === document.body;

/** The element the member was on: the focused one, else the last one focused, while it is in the page. */
export function focusedElement(): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) return active;
  return lastFocused && lastFocused.isConnected ? lastFocused : null;
}

/** Focuses the element; one still disabled by its own work takes the focus once it is enabled again. */
export function returnFocus(el: HTMLElement): void {
  el.focus();
  if (document.activeElement !== el && el.hasAttribute('disabled')) parked = el;
}

/** Once per page: follows the focus and gives it back to a control that was disabled while it held it. */
export function keepFocusThroughBusyControls(): void {
  if (keeping || typeof document === 'undefined') return;
  keeping = true;
  document.addEventListener(
    'focusin',
    (ev) => {
      if (ev.target instanceof HTMLElement) lastFocused = ev.target;
      parked = null;
    },
    true,
  );
  new MutationObserver((changes) => {
    for (const change of changes) {
      const el = change.target as HTMLElement;
      const disabled = el.hasAttribute('disabled');
      if (disabled && el === lastFocused) parked = el;
      else if (!disabled && el === parked) {
        parked = null;
        if (focusIsLoose() && el.isConnected) el.focus();
      }
    }
  }).observe(document.documentElement, { subtree: true, attributes: true, attributeFilter: ['disabled'] });
}
