// Treatment plans and prescriptions attached to one appointment, and what printing a prescription reads.
import { invokeCommand } from '../shell/commands';
import type {
  AppointmentPrescription,
  AppointmentTreatmentPlan,
  PrescriptionTemplateDetail,
  StaffMember,
  UpdateAppointmentPrescriptionInput,
} from '../shell/generated/commands';

export type { AppointmentPrescription, AppointmentTreatmentPlan, UpdateAppointmentPrescriptionInput };

export function listVisitPlans(appointmentId: string): Promise<AppointmentTreatmentPlan[]> {
  return invokeCommand('list_appointment_treatment_plans', { appointmentId });
}

export function attachVisitPlan(appointmentId: string, templateId: string): Promise<AppointmentTreatmentPlan> {
  return invokeCommand('attach_treatment_plan_to_appointment', { input: { appointment_id: appointmentId, template_id: templateId } });
}

export function setVisitPlanSession(junctionId: string, sessionNumber: number): Promise<unknown> {
  return invokeCommand('update_appointment_treatment_plan', { junctionId, input: { session_number: sessionNumber } });
}

export function setVisitPlanFinal(junctionId: string, isFinal: boolean): Promise<unknown> {
  return invokeCommand('update_appointment_treatment_plan', { junctionId, input: { is_final_session: isFinal } });
}

export function detachVisitPlan(junctionId: string): Promise<unknown> {
  return invokeCommand('detach_treatment_plan_from_appointment', { junctionId });
}

export function listVisitPrescriptions(appointmentId: string): Promise<AppointmentPrescription[]> {
  return invokeCommand('list_appointment_prescriptions', { appointmentId });
}

export function attachVisitPrescription(appointmentId: string, templateId: string): Promise<AppointmentPrescription> {
  return invokeCommand('attach_prescription_to_appointment', { input: { appointment_id: appointmentId, template_id: templateId } });
}

export function adjustVisitPrescription(junctionId: string, input: UpdateAppointmentPrescriptionInput): Promise<unknown> {
  return invokeCommand('update_appointment_prescription', { junctionId, input });
}

export function detachVisitPrescription(junctionId: string): Promise<unknown> {
  return invokeCommand('detach_prescription_from_appointment', { junctionId });
}

/** A prescription template with its medications, or null when it is gone. */
export function getPrescriptionTemplate(templateId: string): Promise<PrescriptionTemplateDetail | null> {
  return invokeCommand('get_prescription_template', { templateId });
}

export function getStaffMember(id: string): Promise<StaffMember | null> {
  return invokeCommand('get_staff_member', { id });
}

/**
 * Records a write of a replicated row for the other devices: the row's current version, then the change.
 * The system already logs the change inside the write and keeps one change per row, operation and
 * version, so this adds nothing twice; a failure is only logged, the write itself stands.
 */
export async function recordChange(entityType: string, operation: 'create' | 'update' | 'delete', entityId: string, data: unknown): Promise<void> {
  try {
    const version = await invokeCommand('get_entity_sync_version', { entityType, entityId });
    await invokeCommand('record_sync_change', {
      input: { entity_type: entityType, entity_id: entityId, operation, data: JSON.stringify(data), sync_version: typeof version === 'number' ? version : 0 },
    });
  } catch (e) {
    console.error('[SyncedData] Failed to record change:', e);
  }
}
