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
  /** The widest the toasts may be, to fit beside the dialog; none when they keep their own width. */
  maxWidth?: number;
  /** From the top of the window, when the toasts stand part-way down its edge between controls. */
  top?: number;
}

export const TOAST_MARGIN = 16;
/** More toasts than this at once stop being read; the oldest gives way. */
export const MAX_TOASTS = 3;
const ORDER: readonly Corner[] = ['bottom-right', 'top-right', 'bottom-left', 'top-left'];
/** The narrowest a toast still reads well at, beside a dialog. */
export const MIN_BESIDE = 180;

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
 * Without a dialog the toasts stand bottom right. With one: beside it, narrowed to the room there,
 * when that room is at least MIN_BESIDE; else the first corner (bottom right, top right, bottom
 * left, top left) clear of the whole dialog; else the first corner clear of its controls (so they
 * stand over its title or text, never under them); else part-way down an edge where no control is;
 * and only when even that fails, the corner covering the least of the action buttons, then of the
 * other controls.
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
  // Beside the dialog, as wide as the room there, when the window leaves enough: the width never
  // depends on where they stood before, so the place does not swing between two answers.
  const right = view.width - (dialog.left + dialog.width) - 2 * margin;
  const left = dialog.left - 2 * margin;
  if (Math.max(right, left) >= MIN_BESIDE && size.height <= view.height - 2 * margin) {
    return right >= left ? { corner: 'bottom-right', maxWidth: right } : { corner: 'bottom-left', maxWidth: left };
  }
  const boxes = ORDER.map((corner) => ({ corner, box: boxAt(corner, view, size, margin) }));
  const clearOfDialog = boxes.find(({ box }) => box.left >= 0 && box.top >= 0 && !overlaps(box, dialog));
  if (clearOfDialog) return { corner: clearOfDialog.corner };
  const every = [...actions, ...controls];
  const clearOfControls = boxes.find(({ box }) => !every.some((c) => overlaps(box, c)));
  if (clearOfControls) return { corner: clearOfControls.corner };
  // Part-way down an edge, in a gap between the dialog's rows of controls.
  for (const side of ['right', 'left'] as const) {
    for (let top = margin; top + size.height <= view.height - margin; top += 8) {
      const box = { left: side === 'right' ? view.width - margin - size.width : margin, top, width: size.width, height: size.height };
      if (!every.some((c) => overlaps(box, c))) return { corner: side === 'right' ? 'top-right' : 'top-left', top };
    }
  }
  const covered = (box: Box, of: readonly Box[]) => of.reduce((sum, c) => sum + overlapArea(box, c), 0);
  const best = [...boxes].sort((a, b) => covered(a.box, actions) - covered(b.box, actions) || covered(a.box, controls) - covered(b.box, controls))[0]!;
  return { corner: best.corner };
}
