import type { TextLookup } from '../i18n/lookup';

type LabelMap = Readonly<Record<string, string>>;

const label = (map: LabelMap) => (t: TextLookup, value: string | null | undefined): string => {
  if (value === null || value === undefined) return '';
  const key = map[value];
  return key ? t(key, value) : value;
};

export const APPOINTMENT_STATUS: LabelMap = {
  scheduled: 'appointments.scheduled',
  confirmed: 'appointments.confirmed',
  completed: 'appointments.completed',
  cancelled: 'appointments.cancelled',
  'no-show': 'appointments.noShow',
};
export const APPOINTMENT_TYPE: LabelMap = {
  consultation: 'appointments.consultation',
  'follow-up': 'appointments.followUp',
  procedure: 'appointments.procedure',
  emergency: 'appointments.emergency',
  checkup: 'appointments.checkup',
  other: 'appointments.other',
  // The spellings the sample practice stores.
  therapy: 'appointments.therapy',
  follow_up: 'appointments.followUp',
  check_up: 'appointments.checkup',
};
export const INVOICE_STATUS: LabelMap = {
  draft: 'billing.draft',
  sent: 'billing.sent',
  partial: 'billing.partial',
  paid: 'billing.statusPaid',
  overdue: 'billing.overdue',
  cancelled: 'billing.cancelled',
};
export const RECORD_TYPE: LabelMap = {
  consultation: 'records.consultation',
  treatment: 'records.treatment',
  prescription: 'records.prescription',
  lab: 'records.lab',
  imaging: 'records.imaging',
  notes: 'records.notes',
};
export const STOCK_STATUS: LabelMap = {
  GOOD: 'inventory.statusGood',
  OK: 'inventory.statusOk',
  LOW: 'inventory.statusLow',
  CRITICAL: 'inventory.statusCritical',
  OUT: 'inventory.statusOut',
};
export const RECARE_TYPE: LabelMap = {
  hygiene: 'dental.recareType.hygiene',
  perio_maintenance: 'dental.recareType.perio_maintenance',
  exam: 'dental.recareType.exam',
};

export const appointmentStatusLabel = label(APPOINTMENT_STATUS);
export const appointmentTypeLabel = label(APPOINTMENT_TYPE);
export const invoiceStatusLabel = label(INVOICE_STATUS);
export const recordTypeLabel = label(RECORD_TYPE);
export const stockStatusLabel = label(STOCK_STATUS);
export const recareTypeLabel = label(RECARE_TYPE);

const AUDIT_ACTIONS: Readonly<Record<string, string>> = {
  mutate: 'Created or changed',
  delete: 'Deleted',
  reserve_material: 'Material reserved',
  release_reservation: 'Reservation released',
  sync_lww_discarded: 'Edit replaced by a newer one while syncing',
  sync_history_rewrite_refused: 'Change to a recorded movement refused while syncing',
};

export function auditActionLabel(t: TextLookup, action: string): string {
  const fallback = AUDIT_ACTIONS[action];
  return fallback ? t(`audit.action.${action}`, fallback) : action;
}

/** Replicated entity types in registry order, with their English names. */
export const ENTITY_TYPES: ReadonlyArray<readonly [singular: string, plural: string, english: string]> = [
  ['patient', 'patients', 'Patient'],
  ['appointment', 'appointments', 'Appointment'],
  ['calendar_sync_link', 'calendar_sync_links', 'Calendar link'],
  ['record', 'records', 'Clinical record'],
  ['inventory_category', 'inventory_categories', 'Inventory category'],
  ['inventory_location', 'inventory_locations', 'Storage location'],
  ['inventory_stock', 'inventory_stock', 'Stock at location'],
  ['inventory_transaction', 'inventory_transactions', 'Stock movement'],
  ['inventory_lot', 'inventory_lots', 'Batch'],
  ['purchase_order', 'purchase_orders', 'Purchase order'],
  ['inventory_item', 'inventory_items', 'Inventory item'],
  ['service_category', 'service_categories', 'Service category'],
  ['service', 'services', 'Service'],
  ['invoice', 'invoices', 'Invoice'],
  ['invoice_item', 'invoice_items', 'Invoice line'],
  ['payment', 'payments', 'Payment'],
  ['staff', 'staff', 'Member profile'],
  ['prescription_template', 'prescription_templates', 'Prescription template'],
  ['prescription_template_item', 'prescription_template_items', 'Prescription medication'],
  ['treatment_plan_template', 'treatment_plan_templates', 'Treatment plan template'],
  ['treatment_template_milestone', 'treatment_template_milestones', 'Treatment plan milestone'],
  ['treatment_template_material', 'treatment_template_materials', 'Treatment plan material'],
  ['appointment_treatment_plan', 'appointment_treatment_plans', 'Appointment treatment plan'],
  ['appointment_prescription', 'appointment_prescriptions', 'Appointment prescription'],
  ['patient_followup', 'patient_followups', 'Patient follow-up'],
  ['document', 'documents', 'Document'],
  ['user', 'users', 'User'],
  ['branding', 'branding', 'Practice branding'],
  ['practice_profile', 'practice_profile', 'Clinic profile'],
  ['member_specialty', 'member_specialties', 'Member specialty'],
  ['record_template', 'record_templates', 'Record template'],
  ['dental_condition', 'dental_conditions', 'Dental finding'],
  ['dental_image', 'dental_images', 'Dental image'],
  ['perio_exam', 'perio_exams', 'Periodontal exam'],
  ['perio_measurement', 'perio_measurements', 'Periodontal measurement'],
  ['dental_procedure', 'dental_procedures', 'Dental procedure'],
  ['dental_treatment_item', 'dental_treatment_items', 'Dental treatment item'],
  ['lab_case', 'lab_cases', 'Lab case'],
  ['patient_recare', 'patient_recares', 'Recall'],
  ['operatory', 'operatories', 'Operatory'],
  ['appointment_service', 'appointment_services', 'Appointment service'],
  ['appointment_material_planned', 'appointment_materials_planned', 'Planned material'],
  ['appointment_material_used', 'appointment_materials_used', 'Used material'],
  ['appointment_material_source', 'appointment_material_sources', 'Material source'],
  ['visit_completion', 'visit_completions', 'Appointment completion'],
  ['visit_completion_line', 'visit_completion_lines', 'Appointment completion line'],
  ['service_material', 'service_materials', 'Service material'],
  ['chat_room', 'chat_rooms', 'Chat room'],
  ['chat_room_member', 'chat_room_members', 'Chat room member'],
  ['chat_message', 'chat_messages', 'Chat message'],
  ['chat_read_state', 'chat_read_states', 'Chat read state'],
  ['chat_message_reaction', 'chat_message_reactions', 'Chat reaction'],
  ['org_device_key', 'org_device_keys', 'Device key'],
];

const ENTITY_BY_NAME = new Map<string, readonly [string, string]>();
for (const [singular, plural, english] of ENTITY_TYPES) {
  ENTITY_BY_NAME.set(singular, [singular, english]);
  ENTITY_BY_NAME.set(plural, [singular, english]);
}

export function entityLabel(t: TextLookup, name: string): string {
  const hit = ENTITY_BY_NAME.get(name);
  return hit ? t(`audit.entity.${hit[0]}`, hit[1]) : name;
}

/** A label used inside a sentence. */
export function lowerFirst(text: string): string {
  return text ? text.charAt(0).toLocaleLowerCase() + text.slice(1) : text;
}

// The categories every new practice starts with are stored in English; while a practice keeps them
// as they came, they read in the interface language. A renamed one shows as the practice named it.
const SEEDED_CATEGORIES: Readonly<Record<string, readonly [key: string, stored: string]>> = {
  'cat-consumables': ['inventory.seeded.consumables', 'Consumables'],
  'cat-medications': ['inventory.seeded.medications', 'Medications'],
  'cat-equipment': ['inventory.seeded.equipment', 'Equipment'],
  'cat-anesthesia': ['inventory.seeded.anesthesia', 'Anesthesia'],
  'cat-tools': ['inventory.seeded.tools', 'Tools'],
};

export function inventoryCategoryLabel(t: TextLookup, id: string | null | undefined, name: string | null | undefined): string {
  const seeded = id ? SEEDED_CATEGORIES[id] : undefined;
  if (!name) return '';
  return seeded && seeded[1] === name ? t(seeded[0], name) : name;
}

const UNIT_WORDS = new Set(['unit', 'box', 'pack', 'ml', 'mg', 'g', 'pair', 'piece']);

/** A unit's word in the interface language for a quantity of `n` ("unidad", "cajas"); a unit the practice typed stays as typed. */
export function unitWord(t: TextLookup, n: number, unit: string | null | undefined): string {
  if (!unit) return '';
  return UNIT_WORDS.has(unit) ? t(`inventory.unitCount.${unit}.${n === 1 ? 'one' : 'other'}`, unit) : unit;
}

/** A quantity written with its unit in the interface language ("1 unidad", "3 cajas"). */
export function quantityWithUnit(t: TextLookup, shown: string, n: number, unit: string | null | undefined): string {
  const word = unitWord(t, n, unit);
  return word ? `${shown} ${word}` : shown;
}

// Role names as stored (cloud roles, the built-in access roles, the job positions) in words.
const ROLE_NAMES: Readonly<Record<string, string>> = {
  owner: 'organization.role.owner',
  member: 'organization.role.member',
  readonly: 'organization.role.readonly',
  admin: 'staff.roleAdmin',
  manager: 'staff.roleManager',
  user: 'staff.roleUser',
  doctor: 'staff.roleDoctor',
  nurse: 'staff.roleNurse',
  assistant: 'staff.roleAssistant',
  receptionist: 'staff.roleReceptionist',
  technician: 'staff.roleTechnician',
  therapist: 'staff.roleTherapist',
};

/** A role in the interface language; a role the practice named itself shows as named. */
export function roleLabel(t: TextLookup, role: string | null | undefined): string {
  const name = (role ?? '').trim();
  const key = ROLE_NAMES[name.toLowerCase()];
  return key ? t(key, name) : name;
}
