// What the documents page works out by itself: the practice's categories and their labels, sizes
// as people read them, upload times, and the file-type filters of the open dialog.
import type { FileFilter } from '../../api/window';
import { formatDate } from '../../lib/dates';
import { type Language } from '../../i18n/catalogue';

export interface DocumentCategory {
  key: string | null;
  name: string | null;
  color: string;
}

export const GREY = 'gray';

export const DEFAULT_CATEGORIES: readonly DocumentCategory[] = [
  { key: 'general', name: null, color: 'gray' },
  { key: 'lab_results', name: null, color: 'blue' },
  { key: 'imaging', name: null, color: 'purple' },
  { key: 'prescription', name: null, color: 'green' },
  { key: 'insurance', name: null, color: 'yellow' },
  { key: 'consent', name: null, color: 'orange' },
  { key: 'referral', name: null, color: 'pink' },
];

/** Catalogue keys of the built-in categories. */
export const DEFAULT_LABEL_KEYS: Readonly<Record<string, string>> = {
  general: 'documents.general',
  lab_results: 'documents.labResults',
  imaging: 'documents.imagingXray',
  prescription: 'documents.prescription',
  insurance: 'documents.insurance',
  consent: 'documents.consentForm',
  referral: 'documents.referral',
};

function text(v: unknown): string | null {
  return typeof v === 'string' && v.trim() !== '' ? v : null;
}

/**
 * The practice's list from its stored value (JSON text or an already parsed list): absent, blank,
 * unreadable or not a list gives the defaults; elements with neither key nor name are dropped.
 */
export function parseCategories(stored: unknown): DocumentCategory[] {
  let value = stored;
  if (typeof value === 'string') {
    if (value.trim() === '') return [...DEFAULT_CATEGORIES];
    try {
      value = JSON.parse(value);
    } catch {
      return [...DEFAULT_CATEGORIES];
    }
  }
  if (!Array.isArray(value)) return [...DEFAULT_CATEGORIES];
  const out: DocumentCategory[] = [];
  for (const e of value) {
    if (typeof e !== 'object' || e === null) continue;
    const o = e as Record<string, unknown>;
    const key = text(o.key);
    const name = text(o.name);
    if (key === null && name === null) continue;
    out.push({ key, name, color: text(o.color) ?? GREY });
  }
  return out;
}

/** The id a document stores for the category: its key, else its name. */
export function categoryId(c: DocumentCategory): string {
  return c.key ?? c.name ?? '';
}

export function categoryLabel(id: string | null | undefined, list: readonly DocumentCategory[], t: (key: string) => string): string {
  if (!id) return t('documents.general');
  const entry = list.find((c) => categoryId(c) === id);
  if (entry?.key) return DEFAULT_LABEL_KEYS[entry.key] ? t(DEFAULT_LABEL_KEYS[entry.key]!) : entry.name ?? entry.key;
  if (entry?.name) return entry.name;
  if (DEFAULT_LABEL_KEYS[id]) return t(DEFAULT_LABEL_KEYS[id]!);
  return id;
}

export function categoryColor(id: string | null | undefined, list: readonly DocumentCategory[]): string {
  const key = id || 'general';
  return list.find((c) => categoryId(c) === key)?.color ?? DEFAULT_CATEGORIES.find((c) => c.key === key)?.color ?? GREY;
}

/** 0 B, 1.5 KB, 2 MB: powers of 1024, at most two decimals. */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  const power = Math.min(units.length - 1, Math.floor(Math.log(bytes) / Math.log(1024)));
  const value = Math.round((bytes / 1024 ** power) * 100) / 100;
  return `${value} ${units[power]}`;
}

/** An upload time as a Date: a value without "T" is UTC written with a space. */
export function uploadedDate(value: string): Date {
  const iso = value.includes('T') ? value : `${value.replace(' ', 'T')}Z`;
  return new Date(iso);
}

export function uploadedText(value: string, language: Language): string {
  const d = uploadedDate(value);
  if (Number.isNaN(d.getTime())) return value;
  return formatDate(d, language);
}

const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'tiff', 'tif', 'heic'];

/** The open dialog's filters, also used by the patient detail page. */
export function documentFilters(t: (key: string) => string): FileFilter[] {
  return [
    { name: t('documents.filterSupported'), extensions: ['pdf', 'doc', 'docx', 'txt', 'rtf', ...IMAGE_EXTENSIONS, 'dcm', 'dicom'] },
    { name: t('documents.filterDocuments'), extensions: ['pdf', 'doc', 'docx', 'txt', 'rtf'] },
    { name: t('documents.filterImages'), extensions: [...IMAGE_EXTENSIONS, 'dcm', 'dicom'] },
    { name: t('documents.filterAllFiles'), extensions: ['*'] },
  ];
}

/** The fields of the details form that changed against its start values. */
export function changedDetails(
  start: { category: string; description: string },
  next: { category: string; description: string },
): { category?: string; description?: string } {
  const out: { category?: string; description?: string } = {};
  if (next.category !== start.category) out.category = next.category;
  if (next.description.trim() !== start.description.trim()) out.description = next.description.trim();
  return out;
}
