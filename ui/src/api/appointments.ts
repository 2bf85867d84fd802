// The appointment book's reads and writes.
import { announceAppointmentsChanged } from '../shell/appEvents';
import { invokeCommand } from '../shell/commands';
import type { Appointment, AppointmentMatch, AppointmentSeriesResult, CreateAppointmentInput, OrgMemberMirrorRow, UpdateAppointmentInput } from '../shell/generated/commands';

export type { Appointment, AppointmentMatch, AppointmentSeriesResult, CreateAppointmentInput, UpdateAppointmentInput };

/** The appointments of the dates from .. to (both included): what a calendar view shows. */
export function appointmentsInRange(from: string, to: string): Promise<Appointment[]> {
  return invokeCommand('get_appointments', { from, to });
}

/** One day's appointments by start time. */
export function appointmentsOnDate(date: string): Promise<Appointment[]> {
  return invokeCommand('get_appointments_by_date', { date });
}

export function getAppointment(id: string): Promise<Appointment | null> {
  return invokeCommand('get_appointment', { id });
}

// A write that changes the book: the reminders are looked at again once it has answered.
function changing<T>(write: Promise<T>): Promise<T> {
  return write.then((v) => {
    announceAppointmentsChanged();
    return v;
  });
}

export function createAppointment(input: CreateAppointmentInput): Promise<Appointment> {
  return changing(invokeCommand('create_appointment', { input }));
}

export function createRecurringAppointments(input: CreateAppointmentInput): Promise<AppointmentSeriesResult> {
  return changing(invokeCommand('create_recurring_appointments', { input }));
}

/** The member's appointments overlapping start .. end on the date, leaving out the one being edited. */
export function checkConflicts(staffId: string, date: string, startTime: string, endTime: string, excludeId: string | null): Promise<Appointment[]> {
  return invokeCommand('check_appointment_conflicts', { staffId, date, startTime, endTime, excludeId });
}

export function getAppointmentOperatory(appointmentId: string): Promise<string | null> {
  return invokeCommand('get_appointment_operatory', { appointmentId });
}

export function setAppointmentOperatory(appointmentId: string, operatoryId: string | null): Promise<unknown> {
  return invokeCommand('set_appointment_operatory', { appointmentId, operatoryId });
}

/** The organization's members as this device last downloaded them. */
export function listMirroredMembers(): Promise<OrgMemberMirrorRow[]> {
  return invokeCommand('org_member_mirror_list', {});
}

/** Cancels a scheduled or confirmed appointment; its reserved materials are given back. */
export function cancelAppointment(id: string, reason: string | null): Promise<Appointment> {
  return changing(invokeCommand('cancel_appointment', { id, reason }));
}

/** Removes the appointment from the book; an open one gives back its reserved materials. */
export async function deleteAppointment(id: string): Promise<void> {
  await changing(invokeCommand('delete_appointment', { id }));
}

/** Every live appointment of a patient. */
export function patientAppointments(patientId: string): Promise<Appointment[]> {
  return invokeCommand('get_appointments_by_patient', { patientId });
}

/** Changes one appointment; only the fields given change. */
export function updateAppointment(id: string, input: UpdateAppointmentInput): Promise<Appointment> {
  return changing(invokeCommand('update_appointment', { id, input }));
}

/** Where a series edit applies: every open occurrence, or the opened one and those after it. */
export type SeriesScope = 'all' | 'following';

/** Changes the open occurrences of the series holding `id`; closed ones are left as they were. */
export function updateAppointmentSeries(id: string, input: UpdateAppointmentInput, scope: SeriesScope): Promise<AppointmentSeriesResult> {
  return changing(invokeCommand('update_appointment_series', { id, input, scope }));
}

/** Asks a member to take the appointment; the member is notified in `language`. */
export function assignAppointment(id: string, staffId: string, language: string): Promise<Appointment> {
  return invokeCommand('assign_appointment', { id, input: { staff_id: staffId, language } });
}

/** The signed-in member's answer to an assignment made to `responderId` (one of the member's own ids). */
export function respondToAssignment(
  id: string,
  response: 'accepted' | 'declined' | 'delegated',
  responderId: string,
  language: string,
  delegateTo?: string,
): Promise<Appointment> {
  const input = { response, responder_id: responderId, language, ...(delegateTo ? { delegate_to: delegateTo } : {}) };
  return invokeCommand('respond_to_assignment', { id, input });
}

/** The appointments waiting for the signed-in member's answer, soonest first. */
export function myPendingAssignments(): Promise<Appointment[]> {
  return invokeCommand('get_my_pending_assignments', {});
}

/**
 * The newest `limit` appointments whose patient's name, type or date holds `query` in lower case, or
 * whose type or status is one of the codes (those whose label holds it), each with its patient's name.
 */
export function searchAppointments(query: string, types: string[], statuses: string[], limit: number): Promise<AppointmentMatch[]> {
  return invokeCommand('get_appointments', { query, types, statuses, limit });
}
