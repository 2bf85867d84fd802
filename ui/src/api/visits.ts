// Completing a visit and the materials it used.
import { invokeCommand } from '../shell/commands';
import type {
  AppointmentMaterialsSummary,
  CompleteVisitInput,
  CompleteVisitResult,
  InventoryItemView,
  ReplaceUsedMaterialLine,
  ReplaceUsedMaterialsResult,
  UsedMaterialView,
  VisitCompletionConflict,
} from '../shell/generated/commands';

export type { AppointmentMaterialsSummary, CompleteVisitInput, CompleteVisitResult, ReplaceUsedMaterialLine, ReplaceUsedMaterialsResult, UsedMaterialView, VisitCompletionConflict };

/** Closes the visit: status, materials withdrawn, expenses, the completion record and, on request, the invoice. */
export function completeVisit(input: CompleteVisitInput): Promise<CompleteVisitResult> {
  return invokeCommand('complete_visit', { input });
}

/** What the visit planned beside what it used, with both costs and the variance between them. */
export function materialsSummary(appointmentId: string): Promise<AppointmentMaterialsSummary> {
  return invokeCommand('get_appointment_materials_summary', { appointmentId });
}

/** Makes the visit's recorded lines equal to `materials`; each line keeps its id across saves. */
export function replaceUsedMaterials(appointmentId: string, materials: ReplaceUsedMaterialLine[]): Promise<ReplaceUsedMaterialsResult> {
  return invokeCommand('replace_used_materials', { appointmentId, materials });
}

/** Null unless the visit was completed on more than one device. */
export function visitCompletionConflict(appointmentId: string): Promise<VisitCompletionConflict | null> {
  return invokeCommand('get_visit_completion_conflict', { appointmentId });
}

const ITEM_PAGE = 500;

/** Every stock item with its current stock, read page by page. */
export async function stockItems(): Promise<InventoryItemView[]> {
  const out: InventoryItemView[] = [];
  for (let offset = 0; ; offset += ITEM_PAGE) {
    const page = await invokeCommand('get_inventory_items', { page: { offset, limit: ITEM_PAGE } });
    out.push(...page.items);
    if (page.items.length < ITEM_PAGE || out.length >= page.total) return out;
  }
}
