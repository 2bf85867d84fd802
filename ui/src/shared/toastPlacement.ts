// Where the toasts stand: above every layer, and never over an open dialog's buttons.

export type Corner = 'bottom-right' | 'top-right' | 'bottom-left' | 'top-left';

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Placement {
  corner: Corner;
}

export const TOAST_MARGIN = 16;
/** More toasts than this at once stop being read; the oldest gives way. */
export const MAX_TOASTS = 3;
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

function overlapArea(a: Box, b: Box): number {
  const w = Math.min(a.left + a.width, b.left + b.width) - Math.max(a.left, b.left);
  const h = Math.min(a.top + a.height, b.top + b.height) - Math.max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

/**
 * Without a dialog the toasts stand bottom right. With one, they take the first corner (bottom
 * right, top right, bottom left, top left) clear of the whole dialog; when the dialog leaves no such
 * corner, the first corner clear of its controls (so they stand over its title or text, never
 * under it); when every corner covers some control, the one covering the least of the dialog's
 * action buttons, then of its other controls.
 */
export function placeToasts(
  view: { width: number; height: number },
  size: { width: number; height: number },
  dialog: Box | null,
  controls: readonly Box[] = [],
  actions: readonly Box[] = [],
  margin = TOAST_MARGIN,
): Placement {
  if (!dialog || size.width === 0 || size.height === 0) return { corner: 'bottom-right' };
  const boxes = ORDER.map((corner) => ({ corner, box: boxAt(corner, view, size, margin) }));
  const clearOfDialog = boxes.find(({ box }) => box.left >= 0 && box.top >= 0 && !overlaps(box, dialog));
  if (clearOfDialog) return { corner: clearOfDialog.corner };
  const clearOfControls = boxes.find(({ box }) => ![...actions, ...controls].some((c) => overlaps(box, c)));
  if (clearOfControls) return { corner: clearOfControls.corner };
  const covered = (box: Box, of: readonly Box[]) => of.reduce((sum, c) => sum + overlapArea(box, c), 0);
  const best = [...boxes].sort((a, b) => covered(a.box, actions) - covered(b.box, actions) || covered(a.box, controls) - covered(b.box, controls))[0]!;
  return { corner: best.corner };
}
