// The billing area's reads and writes: the invoice ledger, one invoice, and the writes on it.
import { invokeCommand } from '../shell/commands';
import type {
  AddPaymentInput,
  CreateInvoiceInput,
  CreateInvoiceItemInput,
  CurrencySummary,
  Invoice,
  InvoiceDetail,
  InvoiceCursor,
  InvoiceItem,
  InvoicePage,
  LedgerRow,
  LedgerSummary,
  MaterialReconciliation,
  Payment,
  PendingBillingRow,
  PrefacturaProblem,
} from '../shell/generated/commands';
import { isoDateOrNull } from '../lib/dates';

export type { CreateInvoiceInput, CreateInvoiceItemInput, CurrencySummary, Invoice, InvoiceCursor, InvoiceDetail, InvoiceItem, InvoicePage, LedgerRow, LedgerSummary, MaterialReconciliation, Payment, PrefacturaProblem };

/** Invoices shown per page of the ledger. */
export const INVOICES_PER_PAGE = 25;

export interface LedgerFilters {
  search?: string;
  status?: string;
  patientId?: string;
  from?: string;
  to?: string;
  paymentMethod?: string;
}

function filterArgs(f: LedgerFilters) {
  return {
    search: f.search?.trim() ? f.search.trim() : null,
    status: f.status || null,
    patientId: f.patientId || null,
    // A date field holds the text as typed until it is a day of the calendar: only a day filters.
    from: isoDateOrNull(f.from),
    to: isoDateOrNull(f.to),
    paymentMethod: f.paymentMethod || null,
  };
}

/** The sort key a following page of the ledger continues after. */
export function invoiceCursorOf(d: { invoice: Invoice }): InvoiceCursor {
  return { created_at: d.invoice.created_at, id: d.invoice.id };
}

/**
 * One page of the live invoices of live patients, newest first, as the ledger's rows show them (an
 * invoice's lines and payments are its detail's, `getInvoice`), with the filtered set's money. Given
 * `after` (the previous page's last row), the page continues after it instead of counting off the rows before.
 */
export async function ledgerPage(filters: LedgerFilters, page: number, limit = INVOICES_PER_PAGE, after?: InvoiceCursor): Promise<InvoicePage> {
  const a = after ? { after } : {};
  return await invokeCommand('get_invoices', { ...filterArgs(filters), page: { offset: page * limit, limit }, ...a });
}

/** The money of the invoices of archived patients passing the same filters (they count as collected). */
export async function archivedSummary(filters: LedgerFilters): Promise<InvoicePage> {
  // Only the summary is shown: one row is the least a page answers.
  return await invokeCommand('get_deleted_patient_invoices', { ...filterArgs(filters), page: { offset: 0, limit: 1 } });
}

export type PendingVisit = PendingBillingRow;

/** The patient's completed visits that no invoice bills yet. */
export function pendingBilling(patientId: string): Promise<PendingVisit[]> {
  return invokeCommand('get_pending_billing_for_patient', { patientId });
}

export function getInvoice(id: string): Promise<InvoiceDetail> {
  return invokeCommand('get_invoice', { id });
}

export function createInvoice(input: CreateInvoiceInput): Promise<Invoice> {
  return invokeCommand('create_invoice', { input });
}

export function finalizeInvoice(id: string): Promise<Invoice> {
  return invokeCommand('finalize_invoice', { id });
}

export function cancelInvoice(id: string): Promise<Invoice> {
  return invokeCommand('update_invoice', { id, input: { status: 'cancelled' } });
}

export function deleteInvoice(id: string): Promise<unknown> {
  return invokeCommand('delete_invoice', { id });
}

export function addPayment(input: AddPaymentInput): Promise<Payment> {
  return invokeCommand('add_payment', { input });
}

export function voidPayment(paymentId: string): Promise<{ invoice_removed: boolean }> {
  return invokeCommand('void_payment', { paymentId });
}

export function addInvoiceItem(invoiceId: string, input: CreateInvoiceItemInput): Promise<InvoiceItem> {
  return invokeCommand('add_invoice_item', { invoiceId, input });
}

export function removeInvoiceItem(id: string, invoiceId: string): Promise<unknown> {
  return invokeCommand('remove_invoice_item', { id, invoiceId });
}

/** What the system's check finds in the invoice's pre-invoice; nothing is written. */
export function checkPrefactura(invoiceId: string): Promise<PrefacturaProblem[]> {
  return invokeCommand('check_invoice_prefactura', { invoiceId });
}

/** The CFDI 4.0 pre-invoice document of an invoice, as the system builds it. */

export function exportPrefactura(invoiceId: string): Promise<unknown> {
  return invokeCommand('export_invoice_prefactura', { invoiceId });
}

/** Brings the invoice's material lines in step with what its visit records. */
export function reconcileMaterials(invoiceId: string): Promise<MaterialReconciliation> {
  return invokeCommand('reconcile_invoice_materials', { invoiceId });
}

/** Every live invoice of a patient with its lines and payments. */
export function patientInvoices(patientId: string): Promise<InvoiceDetail[]> {
  return invokeCommand('get_invoices_by_patient', { patientId });
}

/** The newest `limit` invoices whose number or status holds `query` in lower case, or whose status is one of `statuses`. */
export function searchInvoices(query: string, statuses: string[], limit: number): Promise<InvoiceDetail[]> {
  return invokeCommand('get_invoices', { query, statuses, limit });
}
