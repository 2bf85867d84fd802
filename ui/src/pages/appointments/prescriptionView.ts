// What the visit's plan and prescription sections and the printed prescription show, apart from the page.
import type { AppointmentPrescription, OrgMemberMirrorRow, PrescriptionTemplateItem, StaffMember, UpdateAppointmentPrescriptionInput } from '../../shell/generated/commands';
import type { Language } from '../../i18n/catalogue';
import { readNumber } from '../../lib/numbers';
import { SPECIALTIES, parseSpecialties } from '../../lib/specialties';

/** The template ids attached more than once to the visit (rows from two devices): their materials count twice. */
export function repeatedTemplates(rows: ReadonlyArray<{ template_id: string }>): Set<string> {
  const seen = new Set<string>();
  const twice = new Set<string>();
  for (const r of rows) (seen.has(r.template_id) ? twice : seen).add(r.template_id);
  return twice;
}

/** The session field's value: a whole number of at least 1; anything else is 1. */
export function sessionNumber(text: string): number {
  const v = Number(text.trim());
  return text.trim() !== '' && Number.isInteger(v) && v >= 1 ? v : 1;
}

/** A prescription of at most one medication shows its own dose, frequency and duration in the list. */
export function adjustmentSummary(rx: Pick<AppointmentPrescription, 'item_count' | 'dosage_override' | 'frequency_override' | 'duration_override'>): string {
  if (rx.item_count > 1) return '';
  return [rx.dosage_override, rx.frequency_override, rx.duration_override].filter((s): s is string => !!s && s.trim() !== '').join(' · ');
}

export interface AdjustForm {
  dosage: string;
  frequency: string;
  duration: string;
  quantity: string;
  notes: string;
}

const textOrNull = (s: string) => (s.trim() === '' ? null : s.trim());

/**
 * What saving the adjustment sends: every field, null where blank. A prescription of several medications
 * keeps their doses on the template, so it sends null for them and only its note.
 */
export function adjustmentInput(form: AdjustForm, itemCount: number, language: Language): { ok: true; input: Required<UpdateAppointmentPrescriptionInput> } | { ok: false } {
  const typed = readNumber(form.quantity, language);
  if (typed.kind !== 'empty' && !(typed.kind === 'number' && typed.value >= 0)) return { ok: false };
  const quantity = typed.kind === 'number' ? typed.value : null;
  const single = itemCount <= 1;
  return {
    ok: true,
    input: {
      dosage_override: single ? textOrNull(form.dosage) : null,
      frequency_override: single ? textOrNull(form.frequency) : null,
      duration_override: single ? textOrNull(form.duration) : null,
      dispensed_quantity: single ? quantity : null,
      clinician_notes: textOrNull(form.notes),
    },
  };
}

export interface PrintedMedication {
  id: string;
  name: string;
  external: boolean;
  dosage: string | null;
  frequency: string | null;
  duration: string | null;
  quantity: number;
  unit: string | null;
  refills: number;
  instructions: string | null;
}

type Item = Pick<PrescriptionTemplateItem, 'id' | 'medication_name' | 'dosage' | 'frequency' | 'duration' | 'quantity_per_dispense' | 'item_unit' | 'refills_allowed' | 'instructions' | 'inventory_item_id'>;
const set = (s: string | null | undefined) => (s && s.trim() !== '' ? s : null);

/**
 * The medications as printed. A template of exactly one medication takes the prescription's own dose,
 * frequency, duration and quantity where set; with several, each keeps the template's values.
 */
export function printedMedications(items: readonly Item[], rx: Pick<AppointmentPrescription, 'dosage_override' | 'frequency_override' | 'duration_override' | 'dispensed_quantity'>): PrintedMedication[] {
  const single = items.length === 1;
  return items.map((i) => ({
    id: i.id,
    name: i.medication_name,
    external: !i.inventory_item_id,
    dosage: (single && set(rx.dosage_override)) || set(i.dosage),
    frequency: (single && set(rx.frequency_override)) || set(i.frequency),
    duration: (single && set(rx.duration_override)) || set(i.duration),
    quantity: single && rx.dispensed_quantity !== null && Number.isFinite(rx.dispensed_quantity) ? rx.dispensed_quantity : (i.quantity_per_dispense ?? 1),
    unit: i.item_unit,
    refills: i.refills_allowed ?? 0,
    instructions: set(i.instructions),
  }));
}

/** The file name "Export PDF" proposes through the document title; the date is the issue date's day. */
/** The proposed PDF name; `word` is "Prescription" in the interface language. */
export function prescriptionPdfTitle(templateName: string | null, first: string | null, last: string | null, issued: string | null, word = 'Prescription'): string {
  const part = (s: string | null | undefined) => (s ?? '').trim().replace(/\s+/g, '_');
  return [part(word) || 'Prescription', part(templateName), part(first), part(last), part((issued ?? '').slice(0, 10))]
    .filter(Boolean)
    .join('_')
    .replace(/[<>:"/\\|?*]/g, '');
}

export interface Prescriber {
  name: string;
  /** A specialty id of the known list, or a stored text shown as it is. */
  specialty: string | null;
  license: string | null;
}

const known = new Set<string>(SPECIALTIES);
/** The specialty as shown: its label when it is a known one, else as stored; "general" shows none. */
export function specialtyText(specialty: string | null, label: (id: string) => string): string | null {
  if (!specialty || specialty.trim() === '' || specialty === 'general') return null;
  return known.has(specialty) ? label(specialty) : specialty;
}

/** The prescriber from the staff register. */
export function prescriberFromStaff(s: StaffMember): Prescriber {
  return {
    name: [s.first_name, s.last_name].map((x) => (x ?? '').trim()).filter(Boolean).join(' '),
    specialty: set(s.specialty),
    license: set(s.license_number),
  };
}

/**
 * The prescriber as a mirrored member of the organization: the display name, else the e-mail split at
 * white space (first word as first name, the rest as last name), with the licence and first specialty
 * other than "general" of the member's record.
 */
export function prescriberFromMember(m: OrgMemberMirrorRow, spec: { specialties?: string | null; license_number?: string | null } | null): Prescriber {
  const display = (m.display_name ?? '').trim();
  let name = display;
  if (name === '') {
    const [first = '', ...rest] = (m.email ?? '').trim().split(/\s+/);
    name = [first, rest.join(' ')].filter(Boolean).join(' ');
  }
  return {
    name,
    specialty: parseSpecialties(spec?.specialties).find((s) => s !== 'general') ?? null,
    license: set(spec?.license_number),
  };
}

/** Whole years from the date of birth to today; null for a date that cannot be read or lies ahead. */
export function ageInYears(dob: string | null, today: Date): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(dob ?? '');
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  let age = today.getFullYear() - y;
  if (today.getMonth() + 1 < mo || (today.getMonth() + 1 === mo && today.getDate() < d)) age -= 1;
  return age >= 0 ? age : null;
}
