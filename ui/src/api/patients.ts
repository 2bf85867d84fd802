// The patients area's reads and writes.
import { invokeCommand } from '../shell/commands';
import type {
  CompletePatientFollowupInput,
  CreatePatientFollowupInput,
  CreatePatientInput,
  Patient,
  PatientCursor,
  PatientFollowup,
  PatientHistoryEntry,
  TreatmentProgress,
  UpdatePatientFollowupInput,
  UpdatePatientInput,
} from '../shell/generated/commands';

export type { CreatePatientFollowupInput, PatientCursor, PatientFollowup, PatientHistoryEntry, UpdatePatientFollowupInput };

export interface PatientPage {
  patients: Patient[];
  total: number;
}

export type PatientListMode = 'active' | 'all' | 'archived';

export interface PatientListQuery {
  mode: PatientListMode;
  /** Narrows the list on the system's side; blank for the whole list. */
  query: string;
  offset: number;
  limit: number;
  /**
   * The sort key of the row just before the wanted page (the last row of the page before): the page
   * continues after it instead of counting off `offset` rows. `offset` still names the page.
   */
  after?: PatientCursor;
}

/** The sort key a following page continues after. */
export function cursorOf(p: Patient): PatientCursor {
  return { last_name: p.last_name, first_name: p.first_name, id: p.id, updated_at: p.updated_at };
}

/** One page of the list: removed patients, every patient, or the active ones (searched when a text is given). */
export function listPatients({ mode, query, offset, limit, after }: PatientListQuery): Promise<PatientPage> {
  const page = { offset, limit };
  const q = query.trim() !== '' ? { query } : {};
  const a = after ? { after } : {};
  if (mode === 'archived') return invokeCommand('get_archived_patients', { page, ...q, ...a });
  if (mode === 'all') return invokeCommand('get_all_patients', { page, ...q, ...a });
  if (q.query !== undefined) return invokeCommand('search_patients', { page, query, ...a });
  return invokeCommand('get_patients', { page, ...a });
}

/** How many active patients the practice has. */
export async function countPatients(): Promise<number> {
  const answer = await listPatients({ mode: 'active', query: '', offset: 0, limit: 1 });
  return answer.total;
}

export function getPatient(id: string): Promise<Patient | null> {
  return invokeCommand('get_patient', { id });
}

export function createPatient(input: CreatePatientInput): Promise<Patient> {
  return invokeCommand('create_patient', { input });
}

export function updatePatient(id: string, input: UpdatePatientInput): Promise<Patient> {
  return invokeCommand('update_patient', { id, input });
}

export function deletePatient(id: string): Promise<unknown> {
  return invokeCommand('delete_patient', { id });
}

/** True when a removed patient came back, false when there was nothing to restore. */
export function restorePatient(id: string): Promise<boolean> {
  return invokeCommand('restore_patient', { id });
}

/**
 * The first `limit` live patients, active or not, in name order, whose searched fields hold every
 * word of `query` (all of them when it is blank), and how many match: what a patient picker shows.
 */
export function findPatients(query: string, limit: number): Promise<PatientPage> {
  return listPatients({ mode: 'all', query, offset: 0, limit });
}

/** The first `limit` active patients, in name order, whose searched fields hold every word of `query`. */
export function searchPatients(query: string, limit: number): Promise<Patient[]> {
  return invokeCommand('search_patients', { query, limit });
}

/** The patients with these ids that still exist, asked a few at a time. */
export async function patientsById(ids: readonly string[], parallel = 6): Promise<Map<string, Patient>> {
  const wanted = [...new Set(ids.filter((id) => id !== ''))];
  const found = new Map<string, Patient>();
  let next = 0;
  const worker = async () => {
    while (next < wanted.length) {
      const id = wanted[next++]!;
      const p = await getPatient(id);
      if (p) found.set(id, p);
    }
  };
  await Promise.all(Array.from({ length: Math.min(parallel, wanted.length) }, worker));
  return found;
}

/** The most ids one `get_patients_by_ids` call takes; longer lists go in several calls. */
export const PATIENT_IDS_PER_READ = 5000;

/** The patients with these ids that still exist, read a few thousand ids per call (one call for a calendar month). */
export async function patientsByIds(ids: readonly string[]): Promise<Map<string, Patient>> {
  const wanted = [...new Set(ids.filter((id) => id !== ''))];
  const reads: Promise<Patient[]>[] = [];
  for (let at = 0; at < wanted.length; at += PATIENT_IDS_PER_READ) {
    reads.push(invokeCommand('get_patients_by_ids', { ids: wanted.slice(at, at + PATIENT_IDS_PER_READ) }));
  }
  const found = new Map<string, Patient>();
  for (const rows of await Promise.all(reads)) for (const p of rows) found.set(p.id, p);
  return found;
}

/** The patient's visits, newest first, each with what the visit touched. */
export function patientHistory(patientId: string): Promise<PatientHistoryEntry[]> {
  return invokeCommand('get_patient_history', { patientId });
}

/** The patient's courses of care with their delivered sessions, latest first. */
export function patientTreatmentProgress(patientId: string): Promise<TreatmentProgress[]> {
  return invokeCommand('get_patient_treatment_progress', { patientId });
}

/** The patient's follow-ups by due moment, completed ones included. */
export function patientFollowups(patientId: string): Promise<PatientFollowup[]> {
  return invokeCommand('list_patient_followups', { patientId, includeCompleted: true });
}

/** Open follow-ups of every patient due up to `untilDate` (now when null), by due moment. */
export function upcomingFollowups(untilDate: string | null, assignedToStaffId: string | null = null): Promise<PatientFollowup[]> {
  return invokeCommand('list_upcoming_followups', { untilDate, assignedToStaffId });
}

export function createFollowup(input: CreatePatientFollowupInput): Promise<PatientFollowup> {
  return invokeCommand('create_patient_followup', { input });
}

export function updateFollowup(followupId: string, input: UpdatePatientFollowupInput): Promise<unknown> {
  return invokeCommand('update_patient_followup', { followupId, input });
}

/** True when this call closed the follow-up, false when it was already closed. */
export function completeFollowup(followupId: string, input: CompletePatientFollowupInput): Promise<boolean> {
  return invokeCommand('complete_patient_followup', { followupId, input });
}

export function deleteFollowup(followupId: string): Promise<unknown> {
  return invokeCommand('delete_patient_followup', { followupId });
}
