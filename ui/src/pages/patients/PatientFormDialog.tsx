import { useEffect, useMemo, useRef, useState } from 'react';
import type { Language } from '../../i18n/catalogue';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill, type TextLookup } from '../../i18n/lookup';
import { dateProblem, formatDate, parseDateText, todayText } from '../../lib/dates';
import type { FieldRules } from '../../lib/formRules';
import { Button } from '../../shared/Button';
import { DateInput } from '../../shared/DateInput';
import { Dialog } from '../../shared/Dialog';
import { CheckField, Field } from '../../shared/Field';
import { identifierGroups, identifierLabel, MAX_IDENTIFIERS, type PatientIdentifier } from './patientIdentifierTypes';
import type { PatientFormValues, TextField } from './patientForm';
import { type FieldRefusal } from '../../shared/errorMessage';

export const GENDERS = ['Male', 'Female', 'Other'] as const;
export const BLOOD_TYPES = ['A+', 'A-', 'B+', 'B-', 'AB+', 'AB-', 'O+', 'O-'] as const;

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** No living patient was born before this; an earlier year is a typing slip (1850 for 1950). */
export const EARLIEST_BIRTH = '1900-01-01';

function birthDateProblem(value: string, t: TextLookup, language: Language, today: string): string | null {
  const problem = dateProblem(value, { max: today }, t, language);
  if (problem || value.trim() === '') return problem;
  const iso = /^\d{4}-\d{2}-\d{2}$/.test(value) ? value : parseDateText(value, language);
  return iso && iso < EARLIEST_BIRTH ? fill(t('patients.birthDateTooEarly'), { date: formatDate(EARLIEST_BIRTH, language) }) : null;
}

/** The form's rules; the birth date is a date in the language's order, from 1900 to today. */
export function patientRules(t: TextLookup, language: Language, today = todayText()): Record<string, FieldRules> {
  return {
    first_name: { required: true, minLength: 2, maxLength: 100 },
    last_name: { required: true, minLength: 2, maxLength: 100 },
    email: { pattern: EMAIL },
    phone: { minLength: 10, maxLength: 20 },
    date_of_birth: { custom: (v) => birthDateProblem(String(v ?? ''), t, language, today) },
  };
}

export interface PatientFormDialogProps {
  editing: boolean;
  form: PatientFormValues;
  identifiers: PatientIdentifier[];
  errors: Record<string, string>;
  /** The last refusal of the save, shown at the field it names. */
  refusal?: FieldRefusal | null;
  saving: boolean;
  remoteNote: boolean;
  remoteConflict: boolean;
  onField: (name: TextField | 'is_active', value: string | number) => void;
  onBlurField: (name: TextField) => void;
  onIdentifiers: (rows: PatientIdentifier[]) => void;
  onSubmit: () => void;
  onClose: () => void;
}

export function PatientFormDialog(props: PatientFormDialogProps) {
  const { t, language } = useLanguage();
  const { form, identifiers, errors } = props;
  const groups = useMemo(() => identifierGroups(), []);
  const rowsRef = useRef<HTMLDivElement>(null);
  // After "Add ID" the new row's type takes the focus.
  const [focusRow, setFocusRow] = useState<number | null>(null);
  useEffect(() => {
    if (focusRow === null) return;
    rowsRef.current?.querySelectorAll<HTMLSelectElement>('.patient-identifier-row select')[focusRow]?.focus();
    setFocusRow(null);
  }, [focusRow]);

  const field = (name: TextField, label: string, opts: { type?: string; placeholder?: string; required?: boolean; autoComplete?: string } = {}) => (
    <Field label={label} required={opts.required} error={errors[name]} argument={name}>
      {(control) => (
        <input
          {...control}
          type={opts.type ?? 'text'}
          value={form[name]}
          placeholder={opts.placeholder}
          autoComplete={opts.autoComplete ?? 'off'}
          onChange={(e) => props.onField(name, e.target.value)}
          onBlur={() => props.onBlurField(name)}
        />
      )}
    </Field>
  );
  const select = (name: TextField, label: string, options: ReadonlyArray<{ value: string; label: string }>) => (
    <Field label={label} argument={name}>
      {(control) => (
        <select {...control} value={form[name]} onChange={(e) => props.onField(name, e.target.value)}>
          <option value="">{t('patients.selectPlaceholder')}</option>
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      )}
    </Field>
  );

  const setRow = (i: number, patch: Partial<PatientIdentifier>) => props.onIdentifiers(identifiers.map((r, j) => (j === i ? { ...r, ...patch } : r)));

  return (
    <Dialog
      size="wide"
      className="patient-form"
      title={props.editing ? t('patients.editPatient') : t('patients.newPatient')}
      onClose={props.onClose}
      refusal={props.refusal ?? null}
      onSubmit={props.onSubmit}
      actions={
        <>
          <Button onClick={props.onClose}>{t('common.cancel')}</Button>
          <Button type="submit" variant="primary" busyText={props.saving ? t('common.loading') : null}>
            {props.editing ? t('common.update') : t('common.create')}
          </Button>
        </>
      }
    >
      <div className="form">
        <div className="patient-form-grid">
          {field('first_name', t('patients.firstName'), { required: true })}
          {field('last_name', t('patients.lastName'), { required: true })}
          {field('email', t('common.email'), { type: 'email' })}
          {field('phone', t('common.phone'), { type: 'tel', placeholder: t('patients.phonePlaceholder') })}
          <Field label={t('patients.dateOfBirth')} error={errors.date_of_birth}>
            {(control) => (
              <DateInput
                {...control}
                value={form.date_of_birth}
                min={EARLIEST_BIRTH}
                max={todayText()}
                onChange={(v) => props.onField('date_of_birth', v)}
                onBlur={() => props.onBlurField('date_of_birth')}
              />
            )}
          </Field>
          {select(
            'gender',
            t('patients.gender'),
            GENDERS.map((g) => ({ value: g, label: t(`patients.${g.toLowerCase()}`, g) })),
          )}
          {field('address', t('common.address'), { placeholder: t('patients.addressPlaceholder') })}
          {field('city', t('patients.city'))}
          {field('postal_code', t('patients.postalCode'))}
          {field('country', t('patients.country'))}
          {select(
            'blood_type',
            t('patients.bloodType'),
            BLOOD_TYPES.map((b) => ({ value: b, label: b })),
          )}
          {field('allergies', t('patients.allergies'), { placeholder: t('patients.allergiesPlaceholder') })}
          {field('emergency_contact_name', t('patients.emergencyContact'), { placeholder: t('patients.emergencyContactPlaceholder') })}
          {field('emergency_contact_phone', t('patients.emergencyPhone'), { type: 'tel', placeholder: t('patients.phonePlaceholder') })}
          {field('insurance_provider', t('patients.insuranceProvider'))}
          {field('insurance_number', t('patients.policyNumber'))}
        </div>

        <fieldset className="subsection patient-identifiers">
          <legend>
            {t('patients.identifiers')}{' '}
            <span className="muted">
              {identifiers.length}/{MAX_IDENTIFIERS}
            </span>
          </legend>
          <p className="muted small">{t('patients.identifiersHelp')}</p>
          {identifiers.length === 0 ? <p className="muted">{t('patients.noIdentifiers')}</p> : null}
          <div ref={rowsRef}>
            {identifiers.map((row, i) => {
              const known = groups.some((g) => g.types.some((ty) => ty.code === row.type));
              return (
                <div className="patient-identifier-row" key={i}>
                  <select aria-label={t('patients.identifierType')} value={row.type} onChange={(e) => setRow(i, { type: e.target.value })}>
                    <option value="">{t('patients.selectIdType')}</option>
                    {groups.map((g) => (
                      <optgroup key={g.category} label={t(`patients.idCategory.${g.category}`)}>
                        {g.types.map((ty) => (
                          <option key={ty.code} value={ty.code}>
                            {identifierLabel(ty.code, language)}
                          </option>
                        ))}
                      </optgroup>
                    ))}
                    {!known && row.type !== '' ? <option value={row.type}>{row.type}</option> : null}
                  </select>
                  <input
                    aria-label={t('patients.idNumber')}
                    placeholder={t('patients.idNumber')}
                    autoComplete="off"
                    value={row.value}
                    onChange={(e) => setRow(i, { value: e.target.value })}
                  />
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={t('patients.removeIdentifier')}
                    title={t('patients.removeIdentifier')}
                    onClick={() => props.onIdentifiers(identifiers.filter((_, j) => j !== i))}
                  >
                    ×
                  </button>
                </div>
              );
            })}
          </div>
          {identifiers.length < MAX_IDENTIFIERS ? (
            <Button
              variant="link"
              onClick={() => {
                props.onIdentifiers([...identifiers, { type: '', value: '' }]);
                setFocusRow(identifiers.length);
              }}
            >
              + {t('patients.addIdentifier')}
            </Button>
          ) : null}
        </fieldset>

        <details className="disclosure">
          <summary>{t('patients.fiscalSectionTitle')}</summary>
          <p className="muted small">{t('patients.fiscalSectionHint')}</p>
          <div className="patient-form-grid">
            {field('fiscal_rfc', t('patients.fiscalRfc'))}
            {field('fiscal_name', t('patients.fiscalName'))}
            {field('fiscal_postal_code', t('patients.fiscalPostalCode'))}
            {field('fiscal_regimen', t('patients.fiscalRegimen'))}
            {field('fiscal_uso_cfdi', t('patients.fiscalUsoCfdi'))}
          </div>
        </details>

        <Field label={t('common.notes')} argument="notes">
          {(control) => (
            <textarea {...control} rows={3} value={form.notes} placeholder={t('patients.notesPlaceholder')} onChange={(e) => props.onField('notes', e.target.value)} />
          )}
        </Field>

        {props.editing ? (
          <CheckField label={t('patients.activePatient')} checked={form.is_active === 1} onChange={(v) => props.onField('is_active', v ? 1 : 0)} />
        ) : null}

        {props.remoteNote ? (
          <div role="status" className="notice patient-remote-note">
            <p>{t('patients.remoteUpdatedWhileEditing')}</p>
            {props.remoteConflict ? <p>{t('patients.remoteConflictWhileEditing')}</p> : null}
          </div>
        ) : null}
      </div>
    </Dialog>
  );
}
