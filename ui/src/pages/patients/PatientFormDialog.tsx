import { useId, useMemo, type ReactNode } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { todayText } from '../../lib/dates';
import { useDialogFocus } from '../../shell/hooks/useDialogFocus';
import type { FieldRules } from '../../lib/formRules';
import { identifierGroups, identifierLabel, MAX_IDENTIFIERS, type PatientIdentifier } from './patientIdentifierTypes';
import type { PatientFormValues, TextField } from './patientForm';

export const GENDERS = ['Male', 'Female', 'Other'] as const;
export const BLOOD_TYPES = ['A+', 'A-', 'B+', 'B-', 'AB+', 'AB-', 'O+', 'O-'] as const;

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const PATIENT_RULES: Record<string, FieldRules> = {
  first_name: { required: true, minLength: 2, maxLength: 100 },
  last_name: { required: true, minLength: 2, maxLength: 100 },
  email: { pattern: EMAIL },
  phone: { minLength: 10, maxLength: 20 },
};

export interface PatientFormDialogProps {
  editing: boolean;
  form: PatientFormValues;
  identifiers: PatientIdentifier[];
  errors: Record<string, string>;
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
  const ref = useDialogFocus<HTMLDivElement>(true, props.onClose);
  const titleId = useId();
  const groups = useMemo(() => identifierGroups(), []);

  const field = (name: TextField, label: string, opts: { type?: string; placeholder?: string; required?: boolean; max?: string } = {}) => (
    <Field label={label} required={opts.required} error={errors[name]}>
      {(id) => (
        <input
          id={id}
          type={opts.type ?? 'text'}
          value={form[name]}
          placeholder={opts.placeholder}
          max={opts.max}
          aria-invalid={errors[name] ? true : undefined}
          onChange={(e) => props.onField(name, e.target.value)}
          onBlur={() => props.onBlurField(name)}
        />
      )}
    </Field>
  );
  const select = (name: TextField, label: string, options: ReadonlyArray<{ value: string; label: string }>) => (
    <Field label={label}>
      {(id) => (
        <select id={id} value={form[name]} onChange={(e) => props.onField(name, e.target.value)}>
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

  const setRow = (i: number, patch: Partial<PatientIdentifier>) =>
    props.onIdentifiers(identifiers.map((r, j) => (j === i ? { ...r, ...patch } : r)));

  return (
    <div className="dialog-backdrop">
      <div ref={ref} className="dialog dialog-wide patient-form" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId}>{props.editing ? t('patients.editPatient') : t('patients.newPatient')}</h2>
        <form
          className="form"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            props.onSubmit();
          }}
        >
          <div className="patient-form-grid">
            {field('first_name', t('patients.firstName'), { required: true })}
            {field('last_name', t('patients.lastName'), { required: true })}
            {field('email', t('common.email'), { type: 'email' })}
            {field('phone', t('common.phone'), { type: 'tel', placeholder: t('patients.phonePlaceholder') })}
            {field('date_of_birth', t('patients.dateOfBirth'), { type: 'date', max: todayText() })}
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
            {field('emergency_contact_name', t('patients.emergencyContact'), {
              placeholder: t('patients.emergencyContactPlaceholder'),
            })}
            {field('emergency_contact_phone', t('patients.emergencyPhone'), {
              type: 'tel',
              placeholder: t('patients.phonePlaceholder'),
            })}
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
            {identifiers.map((row, i) => {
              const known = groups.some((g) => g.types.some((ty) => ty.code === row.type));
              return (
                <div className="patient-identifier-row" key={i}>
                  <select
                    aria-label={t('patients.identifierType')}
                    value={row.type}
                    onChange={(e) => setRow(i, { type: e.target.value })}
                  >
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
            {identifiers.length < MAX_IDENTIFIERS ? (
              <button type="button" className="btn btn-link" onClick={() => props.onIdentifiers([...identifiers, { type: '', value: '' }])}>
                + {t('patients.addIdentifier')}
              </button>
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

          <Field label={t('common.notes')}>
            {(id) => (
              <textarea
                id={id}
                rows={3}
                value={form.notes}
                placeholder={t('patients.notesPlaceholder')}
                onChange={(e) => props.onField('notes', e.target.value)}
              />
            )}
          </Field>

          {props.editing ? (
            <label className="check">
              <input type="checkbox" checked={form.is_active === 1} onChange={(e) => props.onField('is_active', e.target.checked ? 1 : 0)} />
              {t('patients.activePatient')}
            </label>
          ) : null}

          {props.remoteNote ? (
            <div role="status" className="notice patient-remote-note">
              <p>{t('patients.remoteUpdatedWhileEditing')}</p>
              {props.remoteConflict ? <p>{t('patients.remoteConflictWhileEditing')}</p> : null}
            </div>
          ) : null}

          <div className="patient-form-actions">
            <button type="button" className="btn" onClick={props.onClose}>
              {t('common.cancel')}
            </button>
            <button type="submit" className="btn btn-primary" disabled={props.saving}>
              {props.saving ? t('common.loading') : props.editing ? t('common.update') : t('common.create')}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}

function Field({ label, required, error, children }: { label: string; required?: boolean; error?: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>
        {label}
        {required ? <span aria-hidden="true"> *</span> : null}
      </label>
      {children(id)}
      {error ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}
