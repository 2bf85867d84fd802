/** The patient form's values and the records it sends, kept apart from the page so they can be tested alone. */
import { changedFields } from '../../lib/changedFields';
import { legacyTaxId, MAX_IDENTIFIERS, readIdentifiers, type PatientIdentifier } from './patientIdentifierTypes';
import type { CreatePatientInput, Patient, UpdatePatientInput } from '../../shell/generated/commands';

export type { Patient };

/** The text fields of the form, in the order the create input lists them. */
export const TEXT_FIELDS = [
  'first_name',
  'last_name',
  'email',
  'phone',
  'date_of_birth',
  'gender',
  'address',
  'city',
  'postal_code',
  'country',
  'blood_type',
  'allergies',
  'emergency_contact_name',
  'emergency_contact_phone',
  'insurance_provider',
  'insurance_number',
  'notes',
  'id_type',
  'id_number',
  'fiscal_rfc',
  'fiscal_name',
  'fiscal_postal_code',
  'fiscal_regimen',
  'fiscal_uso_cfdi',
] as const;
export type TextField = (typeof TEXT_FIELDS)[number];

export type PatientFormValues = Record<TextField, string> & { is_active: number };

export function emptyForm(): PatientFormValues {
  const f = Object.fromEntries(TEXT_FIELDS.map((k) => [k, ''])) as Record<TextField, string>;
  return { ...f, is_active: 1 };
}

export function formFromPatient(p: Patient): PatientFormValues {
  const f = emptyForm();
  for (const k of TEXT_FIELDS) f[k] = (p[k] as string | null | undefined) ?? '';
  f.is_active = p.is_active === 0 ? 0 : 1;
  return f;
}

export function identifiersOf(p: Patient): PatientIdentifier[] {
  return readIdentifiers(p);
}

/** Rows with a type and a filled value, trimmed, at most ten. */
export function keptIdentifiers(rows: readonly PatientIdentifier[]): PatientIdentifier[] {
  return rows
    .filter((r) => r.type !== '' && r.value.trim() !== '')
    .slice(0, MAX_IDENTIFIERS)
    .map((r) => ({ type: r.type, value: r.value.trim() }));
}

/** A row with a value but no type cannot be saved. */
export function hasUntypedIdentifier(rows: readonly PatientIdentifier[]): boolean {
  return rows.some((r) => r.type === '' && r.value.trim() !== '');
}

const nullIfEmpty = (v: string) => (v === '' ? null : v);

/** The create input: every empty text goes as null. */
export function createInput(form: PatientFormValues, rows: readonly PatientIdentifier[]): CreatePatientInput {
  const kept = keptIdentifiers(rows);
  const tax = legacyTaxId(kept);
  const out: CreatePatientInput = { first_name: form.first_name, last_name: form.last_name };
  for (const k of TEXT_FIELDS) out[k] = nullIfEmpty(form[k]) as string;
  out.identifiers = JSON.stringify(kept);
  out.id_type = nullIfEmpty(tax.id_type);
  out.id_number = nullIfEmpty(tax.id_number);
  return out;
}

/** The whole update record: names null when empty, other texts as typed (empty kept). */
export function updateRecord(form: PatientFormValues, rows: readonly PatientIdentifier[]): Record<string, string | number | null> {
  const kept = keptIdentifiers(rows);
  const tax = legacyTaxId(kept);
  const out: Record<string, string | number | null> = {};
  for (const k of TEXT_FIELDS) out[k] = form[k];
  out.first_name = nullIfEmpty(form.first_name);
  out.last_name = nullIfEmpty(form.last_name);
  out.is_active = form.is_active;
  out.identifiers = JSON.stringify(kept);
  out.id_type = tax.id_type;
  out.id_number = tax.id_number;
  return out;
}

/** What an edit sends: only the fields that differ from the snapshot the form opened with. */
export function updateInput(
  snapshot: { form: PatientFormValues; identifiers: readonly PatientIdentifier[] },
  form: PatientFormValues,
  rows: readonly PatientIdentifier[],
): UpdatePatientInput {
  return changedFields(updateRecord(snapshot.form, snapshot.identifiers), updateRecord(form, rows)) as UpdatePatientInput;
}

export interface RemoteMerge {
  form: PatientFormValues;
  identifiers: PatientIdentifier[];
  snapshot: { form: PatientFormValues; identifiers: PatientIdentifier[] };
  changed: boolean;
  conflict: boolean;
}

/**
 * Brings a fresh copy of the patient into an open form: fields the user left alone take the fresh
 * value; fields the user edited keep the user's value and count as conflicts. The snapshot becomes
 * the fresh state, so a later save sends only what the user changed against it.
 */
export function mergeRemote(
  snapshot: { form: PatientFormValues; identifiers: readonly PatientIdentifier[] },
  current: { form: PatientFormValues; identifiers: readonly PatientIdentifier[] },
  fresh: Patient,
): RemoteMerge {
  const freshForm = formFromPatient(fresh);
  const freshIds = identifiersOf(fresh);
  const form = { ...current.form };
  let changed = false;
  let conflict = false;
  for (const k of [...TEXT_FIELDS, 'is_active'] as const) {
    if (freshForm[k] === snapshot.form[k]) continue;
    changed = true;
    if (current.form[k] === snapshot.form[k]) (form as Record<string, string | number>)[k] = freshForm[k];
    else conflict = true;
  }
  let identifiers = [...current.identifiers];
  const text = (rows: readonly PatientIdentifier[]) => JSON.stringify(keptIdentifiers(rows));
  // Rows still being filled in (no type yet, or no number yet) count as edits too.
  const rowsText = (rows: readonly PatientIdentifier[]) => JSON.stringify(rows.map((r) => [r.type, r.value]));
  if (text(freshIds) !== text(snapshot.identifiers)) {
    changed = true;
    if (rowsText(current.identifiers) === rowsText(snapshot.identifiers)) identifiers = freshIds;
    else conflict = true;
  }
  return { form, identifiers, snapshot: { form: freshForm, identifiers: freshIds }, changed, conflict };
}

export function displayName(p: Pick<Patient, 'first_name' | 'last_name'>): string {
  return `${p.first_name} ${p.last_name}`;
}
