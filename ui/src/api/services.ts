// The service catalogue's reads and writes: services with their materials, cost and capacity, the
// materials each service uses, the conflicts of materials added on two devices, and the categories.
import { invokeCommand } from '../shell/commands';
import type {
  CreateServiceCategoryInput,
  CreateServiceInput,
  InventoryItemView,
  Service,
  ServiceCategory,
  ServiceMaterial,
  ServiceMaterialConflict,
  ServiceMaterialView,
  ServiceWithMaterials,
  UpdateServiceCategoryInput,
  UpdateServiceInput,
} from '../shell/generated/commands';

export type { Service, ServiceCategory, ServiceMaterialConflict, ServiceMaterialView, ServiceWithMaterials };

export function listServices(): Promise<ServiceWithMaterials[]> {
  return invokeCommand('get_services_with_materials', {});
}

export function getService(id: string): Promise<ServiceWithMaterials | null> {
  return invokeCommand('get_service', { id });
}

export function createService(input: CreateServiceInput): Promise<Service> {
  return invokeCommand('create_service', { input });
}

export function updateService(id: string, input: UpdateServiceInput): Promise<Service> {
  return invokeCommand('update_service', { id, input });
}

export function deleteService(id: string): Promise<unknown> {
  return invokeCommand('delete_service', { id });
}

export function addServiceMaterial(serviceId: string, itemId: string, quantity: number): Promise<ServiceMaterial> {
  return invokeCommand('add_service_material', { input: { service_id: serviceId, item_id: itemId, quantity_needed: quantity, notes: null } });
}

export function removeServiceMaterial(id: string): Promise<unknown> {
  return invokeCommand('remove_service_material', { id });
}

export function serviceMaterialConflicts(serviceId: string): Promise<ServiceMaterialConflict[]> {
  return invokeCommand('get_service_material_conflicts', { serviceId });
}

export function listServiceCategories(): Promise<ServiceCategory[]> {
  return invokeCommand('get_service_categories', {});
}

export function createServiceCategory(input: CreateServiceCategoryInput): Promise<ServiceCategory> {
  return invokeCommand('create_service_category', { input });
}

export function updateServiceCategory(id: string, input: UpdateServiceCategoryInput): Promise<ServiceCategory> {
  return invokeCommand('update_service_category', { id, input });
}

export function deleteServiceCategory(id: string): Promise<unknown> {
  return invokeCommand('delete_service_category', { id });
}

/** Every inventory item, for choosing the materials of a service. */
export async function materialChoices(): Promise<InventoryItemView[]> {
  return await invokeCommand('get_inventory_items', {});
}

/** The first `limit` listed services, in the list's order, whose name holds `query` in lower case. */
export function searchServices(query: string, limit: number): Promise<Service[]> {
  return invokeCommand('get_services', { query, limit });
}
