// The clinical records area's reads and writes: notes and their templates.
import { invokeCommand } from '../shell/commands';
import type {
  ClinicalRecord,
  CreateRecordInput,
  PatientHistoryEntry,
  RecordPage,
  RecordTemplate,
  UpdateRecordInput,
  UpsertRecordTemplateInput,
} from '../shell/generated/commands';

export type { ClinicalRecord, RecordTemplate };

/** The most notes a history loads at once. */
export const HISTORY_LIMIT = 500;

/** The newest notes, of one patient or of all. */
export async function listNotes(patientId: string | null, limit = HISTORY_LIMIT): Promise<RecordPage> {
  const page = { offset: 0, limit };
  const answer = patientId
    ? await invokeCommand('get_records_by_patient', { patientId, page })
    : await invokeCommand('get_records', { page });
  return answer;
}

/** The visits of one patient or of all, newest first, each with the notes written on it. */
export function visitHistory(patientId: string | null, limit = HISTORY_LIMIT): Promise<PatientHistoryEntry[]> {
  return invokeCommand('list_appointment_history', { patientId, limit });
}

/** Every live note of a patient, newest first. */
export function patientNotes(patientId: string): Promise<ClinicalRecord[]> {
  return invokeCommand('get_records_by_patient', { patientId });
}

/** How many live notes were written with a template. */
export async function countTemplateUse(templateId: string): Promise<number> {
  const answer = await invokeCommand('get_records', { templateId, page: { offset: 0, limit: 1 } });
  return answer.total;
}

export function getNote(id: string): Promise<ClinicalRecord | null> {
  return invokeCommand('get_record', { id });
}

export function createNote(input: CreateRecordInput): Promise<ClinicalRecord> {
  return invokeCommand('create_record', { input });
}

export function updateNote(id: string, input: UpdateRecordInput): Promise<ClinicalRecord> {
  return invokeCommand('update_record', { id, input });
}

export function deleteNote(id: string): Promise<unknown> {
  return invokeCommand('delete_record', { id });
}

export function patientsWithTrendableValues(fieldKeys: string[]): Promise<string[]> {
  return invokeCommand('get_patients_with_trendable_values', { fieldKeys });
}

export function listTemplates(specialty: string | null): Promise<RecordTemplate[]> {
  return invokeCommand('list_record_templates', { specialty });
}

export function saveTemplate(input: UpsertRecordTemplateInput): Promise<RecordTemplate> {
  return invokeCommand('upsert_record_template', { input });
}

export function deleteTemplate(id: string): Promise<unknown> {
  return invokeCommand('delete_record_template', { id });
}

/** The newest `limit` notes whose title or type holds `query` in lower case, or whose type is one of `types`. */
export function searchNotes(query: string, types: string[], limit: number): Promise<ClinicalRecord[]> {
  return invokeCommand('get_records', { query, types, limit });
}
