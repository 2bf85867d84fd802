// Where the toasts stand so that they never cover an open dialog.

export type Corner = 'bottom-right' | 'top-right' | 'bottom-left' | 'top-left';

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Placement {
  corner: Corner;
  /** No corner is clear of the dialog: the toasts go under the dialog's backdrop, never over it. */
  behind: boolean;
}

export const TOAST_MARGIN = 16;
const ORDER: readonly Corner[] = ['bottom-right', 'top-right', 'bottom-left', 'top-left'];

/** The box the toasts take at a corner of the window. */
export function boxAt(corner: Corner, view: { width: number; height: number }, size: { width: number; height: number }, margin = TOAST_MARGIN): Box {
  const left = corner.endsWith('right') ? view.width - margin - size.width : margin;
  const top = corner.startsWith('bottom') ? view.height - margin - size.height : margin;
  return { left, top, width: size.width, height: size.height };
}

function overlaps(a: Box, b: Box): boolean {
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;
}

/**
 * Without a dialog the toasts stand bottom right. With one, they take the first corner (bottom
 * right, top right, bottom left, top left) where they do not overlap the dialog; when none is clear,
 * they stay bottom right beneath the dialog's backdrop.
 */
export function placeToasts(view: { width: number; height: number }, size: { width: number; height: number }, dialog: Box | null, margin = TOAST_MARGIN): Placement {
  if (!dialog || size.width === 0 || size.height === 0) return { corner: 'bottom-right', behind: false };
  for (const corner of ORDER) {
    const box = boxAt(corner, view, size, margin);
    const inside = box.left >= 0 && box.top >= 0;
    if (inside && !overlaps(box, dialog)) return { corner, behind: false };
  }
  return { corner: 'bottom-right', behind: true };
}
