// Image types of the practice, and previews made in the page before an image is stored.
import type { TextLookup } from '../../i18n/lookup';

export interface DentalImageType {
  key?: string;
  name?: string;
  diagnostic: boolean;
}

export const BUILT_IN_IMAGE_TYPES: DentalImageType[] = [
  { key: 'bitewing', diagnostic: true },
  { key: 'periapical', diagnostic: true },
  { key: 'panoramic', diagnostic: true },
  { key: 'intraoral_photo', diagnostic: false },
  { key: 'extraoral_photo', diagnostic: false },
  { key: 'other', diagnostic: false },
];
const BUILT_IN_KEYS = BUILT_IN_IMAGE_TYPES.map((e) => e.key as string);
const DIAGNOSTIC_KEYS = ['bitewing', 'periapical', 'panoramic'];

/** The practice's list (JSON text or an already parsed list); the built-in list when there is none. */
export function parseImageTypes(value: unknown): DentalImageType[] {
  let list: unknown = value;
  if (typeof value === 'string') {
    if (value.trim() === '') return BUILT_IN_IMAGE_TYPES;
    try {
      list = JSON.parse(value);
    } catch {
      return BUILT_IN_IMAGE_TYPES;
    }
  }
  if (!Array.isArray(list)) return BUILT_IN_IMAGE_TYPES;
  if (value !== null && typeof value !== 'string' && list.length === 0) return BUILT_IN_IMAGE_TYPES;
  const out: DentalImageType[] = [];
  for (const e of list) {
    if (typeof e !== 'object' || e === null) continue;
    const raw = e as Record<string, unknown>;
    const key = typeof raw.key === 'string' && raw.key !== '' ? raw.key : undefined;
    const name = typeof raw.name === 'string' && raw.name !== '' ? raw.name : undefined;
    if (!key && !name) continue;
    out.push({ key, name, diagnostic: raw.diagnostic === true });
  }
  return out;
}

export function imageTypeId(e: DentalImageType): string {
  return e.key ?? e.name ?? '';
}

export function imageTypeLabel(id: string, list: readonly DentalImageType[], t: TextLookup): string {
  const entry = list.find((e) => imageTypeId(e) === id);
  if (entry?.key) return t(`dental.imageType.${entry.key}`);
  if (entry?.name) return entry.name;
  return BUILT_IN_KEYS.includes(id) ? t(`dental.imageType.${id}`) : id;
}

export function isDiagnosticType(id: string, list: readonly DentalImageType[]): boolean {
  const entry = list.find((e) => imageTypeId(e) === id);
  return entry ? entry.diagnostic : DIAGNOSTIC_KEYS.includes(id);
}

/** The size of a preview of at most `longest` pixels on its longer side; never enlarged. */
export function thumbnailSize(width: number, height: number, longest = 160): { width: number; height: number } {
  const scale = Math.min(1, longest / Math.max(width, height || 1));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export interface Thumbnail {
  originalB64: string;
  thumbB64: string;
  mime: string;
  width: number;
  height: number;
}

export class PictureError extends Error {}

function decode(dataUrl: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new PictureError('UNREADABLE'));
    img.src = dataUrl;
  });
}

/** Decodes the image and draws a JPEG preview (quality 0.8) of at most `longest` pixels. */
export async function makeThumbnail(dataUrl: string, mime: string, longest = 160): Promise<Thumbnail> {
  const img = await decode(dataUrl);
  const size = thumbnailSize(img.naturalWidth, img.naturalHeight, longest);
  const canvas = document.createElement('canvas');
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext('2d');
  if (!context) throw new PictureError('UNREADABLE');
  context.drawImage(img, 0, 0, size.width, size.height);
  const thumb = canvas.toDataURL('image/jpeg', 0.8);
  return {
    originalB64: dataUrl.slice(dataUrl.indexOf(',') + 1),
    thumbB64: thumb.slice(thumb.indexOf(',') + 1),
    mime: mime || 'application/octet-stream',
    width: img.naturalWidth,
    height: img.naturalHeight,
  };
}

/** The file name's text after its last "." (the whole name without one). */
export function originalFormat(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  return dot < 0 ? fileName : fileName.slice(dot + 1);
}

/** Register entries of files already imported from a folder: "path|modified_ms". */
const IMPORTED_PREFIX = ['kalvoro', 'acqImported', ''].join('.');

export function importedKey(folder: string): string {
  return IMPORTED_PREFIX + folder;
}

export function readImported(folder: string): Set<string> {
  try {
    const raw = localStorage.getItem(importedKey(folder));
    const list: unknown = raw ? JSON.parse(raw) : [];
    return new Set(Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : []);
  } catch {
    return new Set();
  }
}

export function addImported(folder: string, entries: readonly string[]): void {
  const all = readImported(folder);
  for (const e of entries) all.add(e);
  try {
    localStorage.setItem(importedKey(folder), JSON.stringify([...all]));
  } catch {
    // The register only saves listing the same files again.
  }
}
