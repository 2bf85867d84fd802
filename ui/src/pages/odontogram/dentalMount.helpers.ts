// Radiograph mounts: the fixed layouts in which a series of films is read together (a bitewing
// series, a full-mouth series), and the placement of a patient's images into their positions.
export interface MountSlot {
  id: string;
  labelKey: string;
  row: number;
  col: number;
  teeth: number[];
  acceptedTypes: string[];
}

export interface MountTemplate {
  id: 'bitewing' | 'fmx';
  cols: number;
  rows: number;
  slots: MountSlot[];
}

type SlotRow = [id: string, row: number, col: number, teeth: number[], type: string];

function slots(rows: SlotRow[]): MountSlot[] {
  return rows.map(([id, row, col, teeth, type]) => ({ id, labelKey: `dental.mount.slot.${id}`, row, col, teeth, acceptedTypes: [type] }));
}

const BW = 'bitewing';
const PA = 'periapical';

export const MOUNT_TEMPLATES: readonly MountTemplate[] = [
  {
    id: 'bitewing',
    cols: 4,
    rows: 1,
    slots: slots([
      ['bwRightMolar', 1, 1, [16, 17, 18, 46, 47, 48], BW],
      ['bwRightPremolar', 1, 2, [14, 15, 44, 45], BW],
      ['bwLeftPremolar', 1, 3, [24, 25, 34, 35], BW],
      ['bwLeftMolar', 1, 4, [26, 27, 28, 36, 37, 38], BW],
    ]),
  },
  {
    id: 'fmx',
    cols: 7,
    rows: 3,
    slots: slots([
      ['urMolar', 1, 1, [16, 17, 18], PA],
      ['urPremolar', 1, 2, [14, 15], PA],
      ['urCanine', 1, 3, [12, 13], PA],
      ['uAnterior', 1, 4, [11, 21], PA],
      ['ulCanine', 1, 5, [22, 23], PA],
      ['ulPremolar', 1, 6, [24, 25], PA],
      ['ulMolar', 1, 7, [26, 27, 28], PA],
      ['bwRightMolar', 2, 1, [16, 17, 18, 46, 47, 48], BW],
      ['bwRightPremolar', 2, 2, [14, 15, 44, 45], BW],
      ['bwLeftPremolar', 2, 6, [24, 25, 34, 35], BW],
      ['bwLeftMolar', 2, 7, [26, 27, 28, 36, 37, 38], BW],
      ['lrMolar', 3, 1, [46, 47, 48], PA],
      ['lrPremolar', 3, 2, [44, 45], PA],
      ['lrCanine', 3, 3, [42, 43], PA],
      ['lAnterior', 3, 4, [41, 31], PA],
      ['llCanine', 3, 5, [32, 33], PA],
      ['llPremolar', 3, 6, [34, 35], PA],
      ['llMolar', 3, 7, [36, 37, 38], PA],
    ]),
  },
];

export function mountTemplate(id: string): MountTemplate {
  return MOUNT_TEMPLATES.find((m) => m.id === id) ?? MOUNT_TEMPLATES[0];
}

/** Every run of digits in the teeth text, as a number. */
export function teethOf(text: string | null | undefined): number[] {
  return (text ?? '').match(/\d+/g)?.map((d) => Number.parseInt(d, 10)) ?? [];
}

export interface MountImage {
  id: string;
  image_type: string;
  tooth_fdi_list: string | null;
  captured_at: string;
}

export interface Placement<T extends MountImage> {
  /** Per slot id, its images newest first (equal times keep the listed order). */
  bySlot: Map<string, T[]>;
  unplaced: T[];
}

/** Each image goes to the first slot, in the template's order, that takes its type and one of its teeth. */
export function placeImages<T extends MountImage>(template: MountTemplate, images: readonly T[]): Placement<T> {
  const bySlot = new Map<string, T[]>(template.slots.map((s) => [s.id, []]));
  const unplaced: T[] = [];
  for (const img of images) {
    const teeth = teethOf(img.tooth_fdi_list);
    const slot = template.slots.find((s) => s.acceptedTypes.includes(img.image_type) && s.teeth.some((n) => teeth.includes(n)));
    if (slot) bySlot.get(slot.id)?.push(img);
    else unplaced.push(img);
  }
  for (const list of bySlot.values()) list.sort((a, b) => (a.captured_at < b.captured_at ? 1 : a.captured_at > b.captured_at ? -1 : 0));
  return { bySlot, unplaced };
}
