// The field model of record templates: reading a template's stored field list, turning a note's
// values into its readable summary, and the numeric fields a trend chart can draw.

export const FIELD_TYPES = ['text', 'textarea', 'number', 'boolean', 'select', 'date', 'scale'] as const;
export type FieldType = (typeof FIELD_TYPES)[number];

export interface TemplateField {
  key: string;
  label: string;
  type: FieldType;
  unit?: string;
  options?: string[];
  min?: number;
  max?: number;
  placeholder?: string;
  [extra: string]: unknown;
}

export type FieldValue = string | number | boolean | null;
export type FieldValues = Record<string, FieldValue>;

function isFieldType(v: unknown): v is FieldType {
  return typeof v === 'string' && (FIELD_TYPES as readonly string[]).includes(v);
}

/** The usable fields of a stored list; anything unreadable gives none, odd elements are dropped. */
export function parseFields(text: string | null | undefined): TemplateField[] {
  if (!text) return [];
  let list: unknown;
  try {
    list = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list.filter(
    (f): f is TemplateField =>
      typeof f === 'object' && f !== null && !Array.isArray(f) && typeof (f as TemplateField).key === 'string' &&
      typeof (f as TemplateField).label === 'string' && isFieldType((f as TemplateField).type),
  ).map((f) => ({ ...f }));
}

/** A note's values: an object read from its text, else none. */
export function parseFieldValues(text: string | null | undefined): Record<string, unknown> {
  if (!text) return {};
  try {
    const v: unknown = JSON.parse(text);
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export type Translate = (key: string, fallback?: string) => string;

/** A stored name or label: a catalogue key of the built-ins, or the member's own text. */
export function shownText(t: Translate, text: string): string {
  return t(text, text);
}

/** The readable text of a structured note: one "label: value unit" line per recorded field. */
export function summaryOf(fields: readonly TemplateField[], values: FieldValues, t: Translate): string {
  const lines: string[] = [];
  for (const f of fields) {
    const v = values[f.key];
    if (v === undefined || v === null || v === '') continue;
    const unit = f.unit ? ` ${f.unit}` : '';
    lines.push(`${shownText(t, f.label)}: ${String(v)}${unit}`);
  }
  return lines.join('\n');
}

export interface TrendableField {
  key: string;
  unit: string;
}

/** Number and scale fields, each key once, with the unit of its first appearance. */
export function trendableFields(fields: readonly TemplateField[]): TrendableField[] {
  const seen = new Map<string, TrendableField>();
  for (const f of fields) {
    if ((f.type === 'number' || f.type === 'scale') && !seen.has(f.key)) seen.set(f.key, { key: f.key, unit: f.unit ?? '' });
  }
  return [...seen.values()];
}

/** A new field's key: "f" and eight base-36 characters. */
export function newFieldKey(random: () => number = Math.random): string {
  let out = 'f';
  for (let i = 0; i < 8; i++) out += Math.floor(random() * 36).toString(36);
  return out;
}
