// The inventory area's reads and writes: categories, locations, items, stock movements, stock by
// location and lots.
import { invokeCommand } from '../shell/commands';
import type {
  AdjustStockInput,
  CreateCategoryInput,
  CreateItemInput,
  CreateLocationInput,
  CreateLotInput,
  ExpiringLot,
  ExpiringPage,
  ExposurePage,
  InventoryCategory,
  InventoryItem,
  InventoryItemView,
  InventoryLocation,
  InventoryLot,
  InventoryMovementView,
  ItemPage,
  ItemStockByLocation,
  LotExposure,
  MovementPage,
  SetStockInput,
  UpdateCategoryInput,
  UpdateItemInput,
  VoidMovementResult,
} from '../shell/generated/commands';

export type {
  ExpiringLot,
  InventoryCategory,
  InventoryItem,
  InventoryItemView,
  InventoryLocation,
  InventoryLot,
  InventoryMovementView,
  ItemStockByLocation,
  LotExposure,
};

/** Which items a list shows. */
export type ItemListMode = { kind: 'all' } | { kind: 'low' } | { kind: 'category'; categoryId: string } | { kind: 'search'; query: string };

/** One page of items, with the total of the whole list. */
export async function listItems(mode: ItemListMode, offset: number, limit: number): Promise<ItemPage> {
  const page = { offset, limit };
  if (mode.kind === 'low') return invokeCommand('get_low_stock_items', { page });
  if (mode.kind === 'category') return invokeCommand('get_inventory_by_category', { categoryId: mode.categoryId, page });
  if (mode.kind === 'search') return invokeCommand('search_inventory_items', { query: mode.query, page });
  return invokeCommand('get_inventory_items', { page });
}

export function getItem(id: string): Promise<InventoryItemView | null> {
  return invokeCommand('get_inventory_item', { id });
}

export function createItem(input: CreateItemInput): Promise<InventoryItem> {
  return invokeCommand('create_inventory_item', { input });
}

export function updateItem(id: string, input: UpdateItemInput): Promise<InventoryItem> {
  return invokeCommand('update_inventory_item', { id, input });
}

export function deleteItem(id: string): Promise<unknown> {
  return invokeCommand('delete_inventory_item', { id });
}

export function adjustStock(input: AdjustStockInput): Promise<InventoryItem> {
  return invokeCommand('adjust_stock', { input });
}

/** One page of an item's movements, newest first. */
export async function itemHistory(itemId: string, offset: number, limit: number): Promise<MovementPage> {
  return await invokeCommand('get_item_transactions', { itemId, page: { offset, limit } });
}

export function voidMovement(movementId: string): Promise<VoidMovementResult> {
  return invokeCommand('void_inventory_movement', { movementId });
}

export function listCategories(): Promise<InventoryCategory[]> {
  return invokeCommand('get_inventory_categories', {});
}

export function createCategory(input: CreateCategoryInput): Promise<InventoryCategory> {
  return invokeCommand('create_inventory_category', { input });
}

export function updateCategory(id: string, input: UpdateCategoryInput): Promise<InventoryCategory> {
  return invokeCommand('update_inventory_category', { id, input });
}

export function deleteCategory(id: string): Promise<unknown> {
  return invokeCommand('delete_inventory_category', { id });
}

export function listLocations(): Promise<InventoryLocation[]> {
  return invokeCommand('get_inventory_locations', {});
}

export function createLocation(input: CreateLocationInput): Promise<InventoryLocation> {
  return invokeCommand('create_inventory_location', { input });
}

export function deleteLocation(id: string): Promise<unknown> {
  return invokeCommand('delete_inventory_location', { id });
}

export function stockByLocation(itemId: string): Promise<ItemStockByLocation> {
  return invokeCommand('get_item_stock_by_location', { itemId });
}

export function setStockAtLocation(input: SetStockInput): Promise<ItemStockByLocation> {
  return invokeCommand('set_item_stock_at_location', { input });
}

export function itemLots(itemId: string): Promise<InventoryLot[]> {
  return invokeCommand('get_item_lots', { itemId });
}

export function createLot(input: CreateLotInput): Promise<InventoryLot> {
  return invokeCommand('create_inventory_lot', { input });
}

export function deleteLot(id: string): Promise<unknown> {
  return invokeCommand('delete_inventory_lot', { id });
}

/** One page of the lots that expire within `daysAhead` days (expired ones that still hold stock included). */
export async function expiringLots(daysAhead: number, offset: number, limit: number): Promise<ExpiringPage> {
  return await invokeCommand('get_expiring_lots', { daysAhead, page: { offset, limit } });
}

/** One page of the recorded uses of a lot number, newest first. */
export async function lotExposures(lotNumber: string, offset: number, limit: number): Promise<ExposurePage> {
  return await invokeCommand('get_lot_exposures', { lotNumber: lotNumber.trim(), page: { offset, limit } });
}

/** The first `limit` active items, in name order, whose name holds `query` in lower case. */
export function searchItems(query: string, limit: number): Promise<InventoryItemView[]> {
  return invokeCommand('get_inventory_items', { query, limit });
}
