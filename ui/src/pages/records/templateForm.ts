// The template manager's form rows: made from a stored field list, and turned back into one.
import { newFieldKey, parseFields, shownText, type FieldType, type TemplateField, type Translate } from '../../lib/recordTemplates';

export interface FieldRow {
  rowId: string;
  key: string;
  label: string;
  type: FieldType;
  unit: string;
  options: string;
  extra: Record<string, unknown>;
}

let rowCounter = 0;
const nextRowId = () => `row-${++rowCounter}`;

export function emptyRow(random?: () => number): FieldRow {
  return { rowId: nextRowId(), key: newFieldKey(random), label: '', type: 'text', unit: '', options: '', extra: {} };
}

/** One row per field, labels shown in the interface language, other properties kept aside. */
export function rowsFromFields(text: string, t: Translate): FieldRow[] {
  return parseFields(text).map((f) => {
    const { key, label, type, unit, options, ...extra } = f;
    return {
      rowId: nextRowId(),
      key,
      label: shownText(t, label),
      type,
      unit: typeof unit === 'string' ? unit : '',
      options: Array.isArray(options) ? options.join(', ') : '',
      extra,
    };
  });
}

/** The field list to store: rows without a label are dropped. */
export function fieldsFromRows(rows: readonly FieldRow[]): TemplateField[] {
  return rows
    .filter((r) => r.label.trim() !== '')
    .map((r) => {
      const field: TemplateField = { ...r.extra, key: r.key, label: r.label.trim(), type: r.type };
      if (r.unit.trim() !== '') field.unit = r.unit.trim();
      if (r.type === 'select') {
        const options = r.options.split(',').map((o) => o.trim()).filter((o) => o !== '');
        if (options.length > 0) field.options = options;
      }
      return field;
    });
}
