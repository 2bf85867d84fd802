// Prescription templates: their medication lines and how many complete fills the stock allows.
import { invokeCommand } from '../shell/commands';
import type {
  CreatePrescriptionTemplateInput,
  CreatePrescriptionTemplateItemInput,
  PrescriptionTemplate,
  PrescriptionTemplateDetail,
  PrescriptionTemplateItem,
  UpdatePrescriptionTemplateInput,
  UpdatePrescriptionTemplateItemInput,
} from '../shell/generated/commands';

export type { PrescriptionTemplate, PrescriptionTemplateDetail, PrescriptionTemplateItem };

export function listPrescriptionTemplates(includeInactive = false): Promise<PrescriptionTemplateDetail[]> {
  return invokeCommand('list_prescription_templates', { includeInactive });
}

export function createPrescriptionTemplate(input: CreatePrescriptionTemplateInput): Promise<PrescriptionTemplate> {
  return invokeCommand('create_prescription_template', { input });
}

export function updatePrescriptionTemplate(templateId: string, input: UpdatePrescriptionTemplateInput): Promise<PrescriptionTemplate> {
  return invokeCommand('update_prescription_template', { templateId, input });
}

/** true: the template is still used by issued prescriptions and was archived instead. */
export async function deletePrescriptionTemplate(templateId: string): Promise<boolean> {
  const answer = await invokeCommand('delete_prescription_template', { templateId });
  return answer.deactivated;
}

export function addMedication(input: CreatePrescriptionTemplateItemInput): Promise<PrescriptionTemplateItem> {
  return invokeCommand('add_prescription_template_item', { input });
}

export function updateMedication(itemId: string, input: UpdatePrescriptionTemplateItemInput): Promise<unknown> {
  return invokeCommand('update_prescription_template_item', { itemId, input });
}

export function deleteMedication(itemId: string): Promise<unknown> {
  return invokeCommand('delete_prescription_template_item', { itemId });
}
