// The services performed at an appointment and the stock planned (reserved) for it.
import { invokeCommand } from '../shell/commands';
import type { AppointmentService, PlannedMaterialView, ServiceLineConflicts, ServiceLineRemoval } from '../shell/generated/commands';

export type { AppointmentService, PlannedMaterialView, ServiceLineConflicts, ServiceLineRemoval };

/** The lines that show and count, in display order. */
export function appointmentServices(appointmentId: string): Promise<AppointmentService[]> {
  return invokeCommand('get_appointment_services', { appointmentId });
}

/** Lines set aside with another fee after two devices added the same service, and invoices that no longer match. */
export function serviceLineConflicts(appointmentId: string): Promise<ServiceLineConflicts> {
  return invokeCommand('get_service_line_conflicts', { appointmentId });
}

/** Adds the service with its fee; its materials are planned and reserved with it. */
export function addServiceToAppointment(appointmentId: string, serviceId: string, fee: number): Promise<AppointmentService> {
  return invokeCommand('add_service_to_appointment', {
    input: { appointment_id: appointmentId, service_id: serviceId, service_fee: fee, added_by: null },
  });
}

/** Removes the line; what it reserved comes back. */
export function removeServiceFromAppointment(appointmentServiceId: string): Promise<ServiceLineRemoval> {
  return invokeCommand('remove_service_from_appointment', { appointmentServiceId });
}

export function plannedMaterials(appointmentId: string): Promise<PlannedMaterialView[]> {
  return invokeCommand('get_planned_materials', { appointmentId });
}

/** Releases one planned material's reservation. */
export async function removePlannedMaterial(id: string): Promise<void> {
  await invokeCommand('remove_planned_material', { id });
}

/** Releases every planned material of the appointment, whatever planned it. */
export async function clearPlannedMaterials(appointmentId: string): Promise<void> {
  await invokeCommand('clear_planned_materials', { appointmentId });
}

/** Plans an item by hand on the appointment, reserving it. */
export function addPlannedMaterial(appointmentId: string, itemId: string, quantity: number): Promise<unknown> {
  return invokeCommand('add_planned_material', { input: { appointment_id: appointmentId, item_id: itemId, quantity_planned: quantity, notes: null } });
}
