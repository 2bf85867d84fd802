// The dental chart's reads and writes: charted findings and periodontal exams.
import { invokeCommand } from '../shell/commands';
import type {
  DentalCondition,
  PerioExam,
  PerioMeasurement,
  SetDentalConditionInput,
  SetPerioMeasurementInput,
} from '../shell/generated/commands';

export type { DentalCondition, PerioExam, PerioMeasurement, SetDentalConditionInput, SetPerioMeasurementInput };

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
