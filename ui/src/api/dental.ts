// The dental chart's reads and writes: charted findings and periodontal exams.
import { invokeCommand } from '../shell/commands';
import type {
  AddTreatmentItemInput,
  BillTreatmentItemsInput,
  DentalCondition,
  DentalPlanItem,
  DentalProcedure,
  DentalReport,
  DentalTreatmentItem,
  Invoice,
  UpsertProcedureInput,
  DentalImage,
  LabCase,
  Operatory,
  PatientRecare,
  PerioExam,
  PerioMeasurement,
  ReminderWorklistEntry,
  SetDentalConditionInput,
  SetPerioMeasurementInput,
  StoreDentalImageInput,
  UpsertLabCaseInput,
  UpsertOperatoryInput,
  UpsertRecareInput,
} from '../shell/generated/commands';

export type {
  AddTreatmentItemInput,
  BillTreatmentItemsInput,
  DentalCondition,
  DentalPlanItem,
  DentalProcedure,
  DentalReport,
  DentalTreatmentItem,
  UpsertProcedureInput,
  DentalImage,
  LabCase,
  Operatory,
  PatientRecare,
  PerioExam,
  PerioMeasurement,
  ReminderWorklistEntry,
  SetDentalConditionInput,
  SetPerioMeasurementInput,
  StoreDentalImageInput,
  UpsertLabCaseInput,
  UpsertOperatoryInput,
  UpsertRecareInput,
};

/** Every live finding of the patient, open and retired: by tooth, newest first. */
export function getDentalConditions(patientId: string): Promise<DentalCondition[]> {
  return invokeCommand('get_dental_conditions', { patientId });
}

export function setDentalCondition(input: SetDentalConditionInput): Promise<DentalCondition> {
  return invokeCommand('set_dental_condition', { input });
}

export function deleteDentalCondition(id: string): Promise<unknown> {
  return invokeCommand('delete_dental_condition', { id });
}

/** The ids of the patients with at least one charted finding. */
export function getPatientsWithOdontograms(): Promise<string[]> {
  return invokeCommand('get_patients_with_odontograms', {});
}

/** A patient's exams, newest first. */
export function getPerioExams(patientId: string): Promise<PerioExam[]> {
  return invokeCommand('get_perio_exams', { patientId });
}

export function getPerioMeasurements(examId: string): Promise<PerioMeasurement[]> {
  return invokeCommand('get_perio_measurements', { examId });
}

export function createPerioExam(patientId: string): Promise<PerioExam> {
  return invokeCommand('create_perio_exam', { patientId, note: null });
}

export function setPerioMeasurement(input: SetPerioMeasurementInput): Promise<PerioMeasurement> {
  return invokeCommand('set_perio_measurement', { input });
}

export function deletePerioExam(id: string): Promise<unknown> {
  return invokeCommand('delete_perio_exam', { id });
}

/** A patient's live images with their thumbnails, newest first. */
export function getDentalImages(patientId: string): Promise<DentalImage[]> {
  return invokeCommand('get_dental_images', { patientId });
}

/** Stores an image (original and thumbnail as base64); answers the new image's id. */
export function storeDentalImage(input: StoreDentalImageInput): Promise<string> {
  return invokeCommand('store_dental_image', { input });
}

/** The original's bytes as base64, or null when they have not reached this device yet. */
export function getDentalImageOriginal(attachmentId: string): Promise<string | null> {
  return invokeCommand('get_dental_image_original', { attachmentId });
}

export function deleteDentalImage(id: string): Promise<unknown> {
  return invokeCommand('delete_dental_image', { id });
}

export function listOperatories(): Promise<Operatory[]> {
  return invokeCommand('list_operatories', {});
}

export function upsertOperatory(input: UpsertOperatoryInput): Promise<Operatory> {
  return invokeCommand('upsert_operatory', { input });
}

export function deleteOperatory(id: string): Promise<unknown> {
  return invokeCommand('delete_operatory', { id });
}

/** A patient's lab cases, newest first. */
export function getLabCases(patientId: string): Promise<LabCase[]> {
  return invokeCommand('get_lab_cases', { patientId });
}

export function upsertLabCase(input: UpsertLabCaseInput): Promise<LabCase> {
  return invokeCommand('upsert_lab_case', { input });
}

export function deleteLabCase(id: string): Promise<unknown> {
  return invokeCommand('delete_lab_case', { id });
}

/** A patient's recall schedules, those without a due date first. */
export function getPatientRecare(patientId: string): Promise<PatientRecare[]> {
  return invokeCommand('get_patient_recare', { patientId });
}

export function upsertRecare(input: UpsertRecareInput): Promise<PatientRecare> {
  return invokeCommand('upsert_recare', { input });
}

export function deleteRecare(id: string): Promise<unknown> {
  return invokeCommand('delete_recare', { id });
}

export function getReminderWorklist(windowDays: number): Promise<ReminderWorklistEntry[]> {
  return invokeCommand('get_reminder_worklist', { windowDays });
}

export function markReminded(kind: 'appointment' | 'recare', id: string): Promise<unknown> {
  return invokeCommand('mark_reminded', { kind, id });
}

export function saveToothNumbering(numbering: string): Promise<unknown> {
  return invokeCommand('save_tooth_numbering', { numbering });
}

/** The live procedure catalogue, by position then name. */
export function listDentalProcedures(): Promise<DentalProcedure[]> {
  return invokeCommand('list_dental_procedures', {});
}

export function upsertDentalProcedure(input: UpsertProcedureInput): Promise<DentalProcedure> {
  return invokeCommand('upsert_dental_procedure', { input });
}

export function deleteDentalProcedure(id: string): Promise<unknown> {
  return invokeCommand('delete_dental_procedure', { id });
}

/** A patient's live plan items in plan order, each with the invoice line that bills it. */
export function getTreatmentItems(patientId: string): Promise<DentalPlanItem[]> {
  return invokeCommand('get_treatment_items', { patientId });
}

export function addTreatmentItem(input: AddTreatmentItemInput): Promise<DentalTreatmentItem> {
  return invokeCommand('add_treatment_item', { input });
}

export function updateTreatmentItemStatus(id: string, status: string): Promise<unknown> {
  return invokeCommand('update_treatment_item_status', { id, status });
}

export function deleteTreatmentItem(id: string): Promise<unknown> {
  return invokeCommand('delete_treatment_item', { id });
}

/** Links a charted finding to a plan item of the same patient (null removes the link). */
export function linkDentalConditionTreatment(conditionId: string, treatmentItemId: string | null): Promise<DentalCondition> {
  return invokeCommand('link_dental_condition_treatment', { conditionId, treatmentItemId });
}

/** Bills the chosen plan items into one new draft invoice. */
export function billTreatmentItems(input: BillTreatmentItemsInput): Promise<Invoice> {
  return invokeCommand('bill_treatment_items', { input });
}

/** The practice's treatment counts, values, acceptance and billed totals. */
export function getDentalReport(): Promise<DentalReport> {
  return invokeCommand('get_dental_report', {});
}
