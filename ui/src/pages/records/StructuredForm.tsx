import { useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatNumberText, parseNumberText } from '../../lib/numbers';
import type { ControlProps } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { shownText, type FieldValue, type FieldValues, type TemplateField } from '../../lib/recordTemplates';
import { CheckField, Field } from '../../shared/Field';

// A number typed in the interface language; while its text is no number the field holds none and
// the note's dialog refuses to save.
function NumberField({ control, value, placeholder, disabled, onChange }: { control: ControlProps; value: FieldValue | undefined; placeholder?: string; disabled?: boolean; onChange: (n: number | null) => void }) {
  const { language } = useLanguage();
  const [text, setText] = useState(typeof value === 'number' ? formatNumberText(value, language) : '');
  return (
    <NumberInput
      {...control}
      value={text}
      placeholder={placeholder}
      disabled={disabled}
      onChange={(next) => {
        setText(next);
        onChange(next.trim() === '' ? null : parseNumberText(next, language));
      }}
    />
  );
}

// The built-ins' labels come from the catalogue, whose texts already name their unit; a label of the
// practice's own is followed by its unit.
function labelOf(t: (k: string, f?: string) => string, f: TemplateField): string {
  const catalogued = t(f.label, '');
  if (catalogued) return catalogued;
  return f.unit ? `${f.label} (${f.unit})` : shownText(t, f.label);
}

/** The form of a template: one input per field, its value kept under the field's key. */
export function StructuredForm({
  fields,
  values,
  onChange,
  disabled,
}: {
  fields: readonly TemplateField[];
  values: FieldValues;
  onChange: (key: string, value: FieldValue | undefined) => void;
  disabled?: boolean;
}) {
  const { t } = useLanguage();
  return (
    <div className="structured-form">
      {fields.map((f) => {
        const label = labelOf(t, f);
        const v = values[f.key];
        if (f.type === 'boolean') {
          return <CheckField key={f.key} label={label} checked={v === true} disabled={disabled} onChange={(c) => onChange(f.key, c)} />;
        }
        return (
          <Field key={f.key} label={label}>
            {(control) => {
              if (f.type === 'textarea')
                return <textarea {...control} rows={3} value={typeof v === 'string' ? v : ''} placeholder={f.placeholder} disabled={disabled} onChange={(e) => onChange(f.key, e.target.value)} />;
              if (f.type === 'number')
                return <NumberField control={control} value={v} placeholder={f.placeholder} disabled={disabled} onChange={(n) => onChange(f.key, n)} />;
              if (f.type === 'select')
                return (
                  <select {...control} value={typeof v === 'string' ? v : ''} disabled={disabled} onChange={(e) => onChange(f.key, e.target.value)}>
                    <option value="" />
                    {(f.options ?? []).map((o) => (
                      <option key={o} value={o}>
                        {shownText(t, o)}
                      </option>
                    ))}
                  </select>
                );
              if (f.type === 'date')
                return <input {...control} type="date" value={typeof v === 'string' ? v : ''} disabled={disabled} onChange={(e) => onChange(f.key, e.target.value)} />;
              if (f.type === 'scale') {
                const min = typeof f.min === 'number' ? f.min : 0;
                const max = typeof f.max === 'number' ? f.max : 10;
                const recorded = typeof v === 'number';
                const record = (n: number) => onChange(f.key, n);
                return (
                  <div className="scale-input">
                    <input
                      {...control}
                      type="range"
                      min={min}
                      max={max}
                      step={1}
                      value={recorded ? v : min}
                      aria-valuetext={recorded ? String(v) : t('templateForm.notRecorded')}
                      disabled={disabled}
                      onChange={(e) => record(Number(e.target.value))}
                      onPointerUp={() => (recorded ? undefined : record(min))}
                      onKeyUp={() => (recorded ? undefined : record(min))}
                    />
                    <output aria-hidden="true">{recorded ? String(v) : '-'}</output>
                  </div>
                );
              }
              return <input {...control} type="text" value={typeof v === 'string' ? v : ''} placeholder={f.placeholder} disabled={disabled} onChange={(e) => onChange(f.key, e.target.value)} />;
            }}
          </Field>
        );
      })}
    </div>
  );
}
