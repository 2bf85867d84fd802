// The two dialogs' keys. WebKitGTK reports Ctrl+Shift+P with the key "P" (and a layout may give
// another letter for the same key), so the physical key counts too.
export type SearchShortcut = 'search' | 'actions';

export interface ShortcutKeyEvent {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function searchShortcut(ev: ShortcutKeyEvent): SearchShortcut | null {
  if (!(ev.ctrlKey || ev.metaKey) || ev.altKey) return null;
  const is = (letter: string) => ev.key.toLowerCase() === letter || ev.code === `Key${letter.toUpperCase()}`;
  if (!ev.shiftKey && is('k')) return 'search';
  if (ev.shiftKey && is('p')) return 'actions';
  return null;
}
