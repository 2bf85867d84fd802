// The invoice dialog's pre-invoice export and material update against a stand-in host: the file name
// the save dialog proposes, the JSON text written where it pointed, a cancelled dialog writing
// nothing, the RFC warning, and the material update's outcomes.
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { BillingPage } from '../src/pages/billing/BillingPage';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { fakeHost, type FakeHost, patientRegister } from './fakeHost';

const en = readCatalogue('en');
let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
});

const invoice = {
  id: 'i1',
  invoice_number: 'INV-202503-0123-0007',
  patient_id: 'p1',
  appointment_id: 'a1',
  status: 'draft',
  issue_date: '2025-03-04',
  due_date: null,
  subtotal: 100,
  tax_rate: 16,
  tax_amount: 16,
  discount_amount: 0,
  total: 116,
  amount_paid: 0,
  notes: null,
  tax_base: 'pre_discount',
  currency: 'MXN',
  tax_rounding: 'nearest',
  created_at: '2025-03-04T10:00:00+00:00',
  updated_at: '2025-03-04T10:00:00+00:00',
};
const detail = {
  invoice,
  patient_name: 'Ana Ruiz',
  items: [{ id: 'l1', invoice_id: 'i1', description: 'Cleaning', quantity: 1, unit_price: 100, total: 100, item_type: 'service', reference_id: 'a1', created_at: 'x' }],
  payments: [],
  balance_due: 116,
  materials_diverged: true,
  collected: 0,
  held_cash: 0,
};
const doc = { aviso: 'Datos para timbrado; NO es un CFDI timbrado', emisor: { rfc: 'CSO010101AAA' }, folio: invoice.invoice_number, receptor: { rfc: 'bad rfc' } };

async function openInvoice(handlers: Parameters<typeof fakeHost>[0]) {
  host = fakeHost({
    get_my_permissions: () => null,
    ...patientRegister([]),
    get_invoices: () => ({ invoices: [detail], total: 1, summary: { invoices: 1, drafts: 1, pending: 0, paid: 0, currencies: [] } }),
    get_deleted_patient_invoices: () => ({ invoices: [], total: 0, summary: { invoices: 0, drafts: 0, pending: 0, paid: 0, currencies: [] } }),
    get_invoice: () => detail,
    ...handlers,
  });
  render(
    <MemoryRouter initialEntries={['/billing']}>
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <BillingPage />
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  await userEvent.click(await screen.findByRole('button', { name: `${en['billing.view']} ${invoice.invoice_number}` }));
  return screen.findByRole('dialog');
}

describe('the pre-invoice export', () => {
  it('proposes the invoice file name and writes the document indented by two spaces', async () => {
    const dialog = await openInvoice({
      check_invoice_prefactura: () => [],
      export_invoice_prefactura: () => doc,
      'plugin:dialog|save': () => '/home/ana/prefactura_INV-202503-0123-0007.json',
      write_text_file_to_path: () => null,
    });
    await userEvent.click(within(dialog).getByRole('button', { name: en['billing.exportPrefactura'] }));
    await waitFor(() => expect(host!.calls.some((c) => c.cmd === 'write_text_file_to_path')).toBe(true));
    const save = host!.calls.find((c) => c.cmd === 'plugin:dialog|save')!;
    expect(save.args).toEqual({ options: { defaultPath: 'prefactura_INV-202503-0123-0007.json', filters: [{ name: 'JSON', extensions: ['json'] }] } });
    expect(host!.calls.find((c) => c.cmd === 'write_text_file_to_path')!.args).toEqual({
      path: '/home/ana/prefactura_INV-202503-0123-0007.json',
      contents: JSON.stringify(doc, null, 2),
    });
    expect(await screen.findByText(en['billing.exportPrefacturaSuccess']!)).toBeTruthy();
    // Nothing was missing: no warning stood in the way.
    expect(screen.queryByText(en['billing.prefacturaCheckTitle']!)).toBeNull();
  });

  it('warns of the fields a stamping provider would refuse before any file is written, and saves only when told to', async () => {
    const found = [
      { party: 'emisor', field: 'lugar_expedicion', problem: 'missing' },
      { party: 'emisor', field: 'regimen_fiscal', problem: 'missing' },
    ];
    const dialog = await openInvoice({
      check_invoice_prefactura: () => found,
      export_invoice_prefactura: () => doc,
      'plugin:dialog|save': () => '/home/ana/p.json',
      write_text_file_to_path: () => null,
    });
    const exportButton = within(dialog).getByRole('button', { name: en['billing.exportPrefactura'] });
    await userEvent.click(exportButton);
    let warning = await screen.findByRole('alertdialog', { name: en['billing.prefacturaCheckTitle'] });
    expect(within(warning).getByText("The place of issue: the practice's postal code (five digits): missing.")).toBeTruthy();
    expect(within(warning).getByText("The practice's tax regime (a code such as 612): missing.")).toBeTruthy();
    // Nothing is asked of the desktop, let alone written, before the member answers.
    expect(host!.calls.map((c) => c.cmd).filter((c) => c === 'plugin:dialog|save' || c === 'write_text_file_to_path' || c === 'export_invoice_prefactura')).toEqual([]);
    await userEvent.click(within(warning).getByRole('button', { name: en['common.cancel'] }));
    await waitFor(() => expect(screen.queryByRole('alertdialog', { name: en['billing.prefacturaCheckTitle'] })).toBeNull());
    expect(host!.calls.some((c) => c.cmd === 'write_text_file_to_path')).toBe(false);

    await userEvent.click(exportButton);
    warning = await screen.findByRole('alertdialog', { name: en['billing.prefacturaCheckTitle'] });
    await userEvent.click(within(warning).getByRole('button', { name: en['billing.prefacturaSaveAnyway'] }));
    await waitFor(() => expect(host!.calls.some((c) => c.cmd === 'write_text_file_to_path')).toBe(true));
  });

  it('writes nothing when the save dialog is cancelled', async () => {
    const dialog = await openInvoice({ check_invoice_prefactura: () => [], export_invoice_prefactura: () => doc, 'plugin:dialog|save': () => null, write_text_file_to_path: () => null });
    await userEvent.click(within(dialog).getByRole('button', { name: en['billing.exportPrefactura'] }));
    await waitFor(() => expect(host!.calls.some((c) => c.cmd === 'plugin:dialog|save')).toBe(true));
    expect(host!.calls.some((c) => c.cmd === 'write_text_file_to_path')).toBe(false);
  });
});

describe('updating the materials from the visit', () => {
  it.each([
    [{ blocked_reason: 'paid', diverged: true }, 'billing.reconcileBlockedPaid'],
    [{ blocked_reason: 'would_empty_invoice', diverged: true }, 'billing.reconcileBlockedEmpty'],
    [{ blocked_reason: null, diverged: false }, 'billing.reconcileUpToDateDesc'],
  ] as const)('%o tells %s', async (answer, key) => {
    const dialog = await openInvoice({
      reconcile_invoice_materials: () => ({ invoice_id: 'i1', corrected: false, recorded_total: 12.5, invoiced_total: 10, previous_invoiced_total: 10, ...answer }),
    });
    await userEvent.click(within(dialog).getByRole('button', { name: en['billing.reconcileMaterials'] }));
    const confirm = await screen.findByRole('alertdialog');
    await userEvent.click(within(confirm).getByRole('button', { name: en['billing.reconcileMaterials'] }));
    expect(await screen.findByText(en[key]!)).toBeTruthy();
  });
});
