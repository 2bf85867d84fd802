// Purchase orders: the list, writes, receiving into stock and the report of receipts that disagree.
import { invokeCommand } from '../shell/commands';
import type { OrderPage, POReceiptConflict, POReceiveResult, PurchaseOrder, PurchaseOrderInput } from '../shell/generated/commands';

export type { POReceiptConflict, POReceiveResult, PurchaseOrder, PurchaseOrderInput };

/** One order line as stored in an order's `lines` text. */
export interface OrderLine {
  item_id: string;
  name: string | null;
  quantity: number;
  unit_cost: number | null;
}

/** The lines of an order; text that does not parse counts as no lines. */
export function orderLines(order: PurchaseOrder): OrderLine[] {
  try {
    const parsed: unknown = JSON.parse(order.lines);
    return Array.isArray(parsed) ? (parsed as OrderLine[]) : [];
  } catch {
    return [];
  }
}

/** The sum over the lines of quantity × unit cost. */
export function orderTotal(lines: readonly OrderLine[]): number {
  return lines.reduce((sum, l) => sum + l.quantity * (l.unit_cost ?? 0), 0);
}

/** One page of orders, newest first, with the total count. */
export async function listPurchaseOrders(offset: number, limit: number): Promise<OrderPage> {
  return await invokeCommand('get_purchase_orders', { page: { offset, limit } });
}

export function createPurchaseOrder(input: PurchaseOrderInput): Promise<PurchaseOrder> {
  return invokeCommand('create_purchase_order', { input });
}

export function updatePurchaseOrder(id: string, input: PurchaseOrderInput): Promise<PurchaseOrder> {
  return invokeCommand('update_purchase_order', { id, input });
}

export function deletePurchaseOrder(id: string): Promise<unknown> {
  return invokeCommand('delete_purchase_order', { id });
}

export function receivePurchaseOrder(id: string): Promise<POReceiveResult> {
  return invokeCommand('receive_purchase_order', { id });
}

export function receiptConflicts(): Promise<POReceiptConflict[]> {
  return invokeCommand('get_po_receipt_conflicts', {});
}
