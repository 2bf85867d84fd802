// Treatment plan templates: their milestones, planned materials and how many applications the stock allows.
import { invokeCommand } from '../shell/commands';
import type {
  CreateTemplateMilestoneInput,
  CreateTreatmentPlanTemplateInput,
  AddTemplateMaterialInput,
  TemplateMaterial,
  TemplateMilestone,
  TreatmentPlanTemplate,
  TreatmentPlanTemplateDetail,
  UpdateTemplateMilestoneInput,
  UpdateTreatmentPlanTemplateInput,
} from '../shell/generated/commands';

export type { TemplateMaterial, TemplateMilestone, TreatmentPlanTemplate, TreatmentPlanTemplateDetail };

export function listPlanTemplates(includeInactive = false): Promise<TreatmentPlanTemplateDetail[]> {
  return invokeCommand('list_treatment_plan_templates', { includeInactive });
}

export function getPlanTemplate(templateId: string): Promise<TreatmentPlanTemplateDetail | null> {
  return invokeCommand('get_treatment_plan_template', { templateId });
}

export function createPlanTemplate(input: CreateTreatmentPlanTemplateInput): Promise<TreatmentPlanTemplate> {
  return invokeCommand('create_treatment_plan_template', { input });
}

export function updatePlanTemplate(templateId: string, input: UpdateTreatmentPlanTemplateInput): Promise<TreatmentPlanTemplate> {
  return invokeCommand('update_treatment_plan_template', { templateId, input });
}

export function deletePlanTemplate(templateId: string): Promise<unknown> {
  return invokeCommand('delete_treatment_plan_template', { templateId });
}

export function addMilestone(input: CreateTemplateMilestoneInput): Promise<TemplateMilestone> {
  return invokeCommand('add_template_milestone', { input });
}

export function updateMilestone(milestoneId: string, input: UpdateTemplateMilestoneInput): Promise<TemplateMilestone> {
  return invokeCommand('update_template_milestone', { milestoneId, input });
}

export function deleteMilestone(milestoneId: string): Promise<unknown> {
  return invokeCommand('delete_template_milestone', { milestoneId });
}

export function addPlanMaterial(input: AddTemplateMaterialInput): Promise<TemplateMaterial> {
  return invokeCommand('add_template_material', { input });
}

export function setPlanMaterialQuantity(materialId: string, plannedQuantity: number): Promise<unknown> {
  return invokeCommand('update_template_material', { materialId, input: { planned_quantity: plannedQuantity } });
}

export function deletePlanMaterial(materialId: string): Promise<unknown> {
  return invokeCommand('delete_template_material', { materialId });
}
