// The billing page against a stand-in host: the ledger's page and money, the creation form's
// preview in exact cents and what it sends, a payment that keeps its idempotency key across a
// failed attempt (and counts as recorded when the fresh read finds it), and the print sheet.
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { BillingPage } from '../src/pages/billing/BillingPage';
import { pdfTitle, shownTaxRate } from '../src/pages/billing/invoiceView';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, type FakeHost, patientRegister } from './fakeHost';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { lookup } from '../src/i18n/lookup';

const en = readCatalogue('en');
let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
});

const patient = { id: 'p1', first_name: 'Ana', last_name: 'Ruiz', gender: 'female', date_of_birth: '1990-01-01' };
const invoice = (over: Record<string, unknown> = {}) => ({
  id: 'i1',
  invoice_number: 'INV-202311-0123-0001',
  patient_id: 'p1',
  appointment_id: null,
  status: 'sent',
  issue_date: '2023-11-14',
  due_date: null,
  subtotal: 100,
  tax_rate: 16,
  tax_amount: 16,
  discount_amount: 0,
  total: 116,
  amount_paid: 0,
  notes: null,
  tax_base: 'pre_discount',
  currency: 'USD',
  tax_rounding: 'nearest',
  created_at: '2023-11-14T22:13:20+00:00',
  updated_at: '2023-11-14T22:13:20+00:00',
  ...over,
});
const detail = (over: Record<string, unknown> = {}, payments: unknown[] = []) => {
  const inv = invoice(over);
  return {
    invoice: inv,
    patient_name: 'Ana Ruiz',
    items: [{ id: 'l1', invoice_id: 'i1', description: 'Consult', quantity: 1, unit_price: 100, total: 100, item_type: null, reference_id: null, created_at: inv.created_at }],
    payments,
    balance_due: Math.round((inv.total - inv.amount_paid) * 100) / 100,
    materials_diverged: false,
    collected: inv.amount_paid,
    held_cash: inv.amount_paid,
  };
};
const summary = { invoices: 1, drafts: 0, pending: 1, paid: 0, currencies: [{ currency: 'USD', billed: 116, collected: 0, outstanding: 116, credit: 0 }] };
const emptySummary = { invoices: 0, drafts: 0, pending: 0, paid: 0, currencies: [] };

function renderPage(handlers: Parameters<typeof fakeHost>[0]) {
  host = fakeHost({
    get_my_permissions: () => null,
    ...patientRegister([patient]),
    get_invoices: () => ({ invoices: [detail()], total: 1, summary }),
    get_deleted_patient_invoices: () => ({ invoices: [], total: 0, summary: emptySummary }),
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
  return host;
}

describe('the billing page', () => {
  it('previews a two-line invoice with a discount and tax in exact cents and sends it', async () => {
    const sent: Array<Record<string, unknown>> = [];
    renderPage({
      create_invoice: (args) => {
        sent.push(args.input as Record<string, unknown>);
        return invoice({ status: 'draft' });
      },
      get_invoice: () => detail({ status: 'draft' }),
    });
    const user = userEvent.setup();
    await screen.findByText('INV-202311-0123-0001');
    await user.click(screen.getAllByRole('button', { name: en['billing.newInvoice'] })[0]!);
    const dialog = await screen.findByRole('dialog', { name: en['billing.createInvoice'] });
    await user.click(within(dialog).getByRole('button', { name: new RegExp(`^${en['billing.patientRequiredLabel']!.replace('*', '\\*')}`) }));
    await user.click(await screen.findByRole('option', { name: /Ana Ruiz/ }));
    await user.click(within(dialog).getByRole('button', { name: `+ ${en['billing.addItem']}` }));
    const descriptions = within(dialog).getAllByLabelText(en['billing.description']);
    const quantities = within(dialog).getAllByLabelText(en['billing.qty']);
    const prices = within(dialog).getAllByLabelText(en['billing.price']);
    await user.type(descriptions[0]!, 'Gauze');
    await user.clear(quantities[0]!);
    await user.type(quantities[0]!, '3');
    await user.clear(prices[0]!);
    await user.type(prices[0]!, '0.1');
    await user.type(descriptions[1]!, 'Consult');
    await user.clear(prices[1]!);
    await user.type(prices[1]!, '10.005');
    await user.clear(within(dialog).getByLabelText(en['billing.taxRate']));
    await user.type(within(dialog).getByLabelText(en['billing.taxRate']), '16');
    await user.clear(within(dialog).getByLabelText(en['billing.discount']));
    await user.type(within(dialog).getByLabelText(en['billing.discount']), '0.309');
    // 3 × 0.1 = 0.30 and 10.005 rounds up to 10.01: subtotal 10.31, less 0.30, tax 16 % of 10.31.
    expect(within(dialog).getByTestId('preview-subtotal').textContent).toContain('10.31');
    expect(within(dialog).getByTestId('preview-tax').textContent).toContain('1.65');
    expect(within(dialog).getByTestId('preview-total').textContent).toContain('11.66');
    await user.click(within(dialog).getByRole('button', { name: en['billing.createInvoice'] }));
    await waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]).toMatchObject({
      patient_id: 'p1',
      items: [
        { description: 'Gauze', quantity: 3, unit_price: 0.1 },
        { description: 'Consult', quantity: 1, unit_price: 10.005 },
      ],
      tax_rate: 16,
      discount_amount: 0.3,
    });
  }, 60_000);

  it('fills the lines from the completed visits not billed yet', async () => {
    const sent: Array<Record<string, unknown>> = [];
    renderPage({
      get_pending_billing_for_patient: () => [
        { appointment_id: 'a1', date: '2023-11-10', appointment_type: 'Checkup', service_name: 'Cleaning', service_fee: 75, materials_total: 1.5 },
        { appointment_id: 'a2', date: '2023-11-11', appointment_type: 'Visit', service_name: null, service_fee: 0, materials_total: 0 },
        // No fee: only its materials are billed, and the line names the visit type in words.
        { appointment_id: 'a3', date: '2023-11-12', appointment_type: 'consultation', service_name: null, service_fee: 0, materials_total: 2 },
      ],
      create_invoice: (args) => {
        sent.push(args.input as Record<string, unknown>);
        return invoice({ status: 'draft' });
      },
      get_invoice: () => detail({ status: 'draft' }),
    });
    const user = userEvent.setup();
    await screen.findByText('INV-202311-0123-0001');
    await user.click(screen.getAllByRole('button', { name: en['billing.newInvoice'] })[0]!);
    const dialog = await screen.findByRole('dialog', { name: en['billing.createInvoice'] });
    await user.click(within(dialog).getByRole('button', { name: new RegExp(`^${en['billing.patientRequiredLabel']!.replace('*', '\\*')}`) }));
    await user.click(await screen.findByRole('option', { name: /Ana Ruiz/ }));
    await user.click(within(dialog).getByRole('button', { name: en['billing.fillPending'] }));
    await waitFor(() => expect(within(dialog).getAllByLabelText(en['billing.description'])).toHaveLength(3));
    expect(within(dialog).getByTestId('preview-subtotal').textContent).toContain('78.50');
    await user.click(within(dialog).getByRole('button', { name: en['billing.createInvoice'] }));
    await waitFor(() => expect(sent).toHaveLength(1));
    expect((sent[0]!.items as Array<Record<string, unknown>>).map((l) => [l.item_type, l.reference_id ?? null, l.unit_price, l.description])).toEqual([
      ['service', 'a1', 75, 'Cleaning (11/10/2023)'],
      ['material', 'a1', 1.5, 'Materials used: Cleaning (11/10/2023)'],
      ['material', 'a3', 2, `Materials used: ${en['appointments.consultation']} (11/12/2023)`],
    ]);
  }, 60_000);

  it('keeps the payment key across a failed attempt and takes a payment found on the fresh read as recorded', async () => {
    const keys: string[] = [];
    let recorded = false;
    renderPage({
      add_payment: (args) => {
        const input = args.input as { idempotency_key: string; amount: number };
        keys.push(input.idempotency_key);
        if (keys.length === 1) throw new Error('database is locked');
        recorded = true;
        throw new Error('the answer was lost');
      },
      get_invoice: () =>
        recorded
          ? detail({ status: 'paid', amount_paid: 116 }, [{ id: 'pay1', invoice_id: 'i1', amount: 116, payment_method: 'cash', payment_date: '2023-11-14', reference_number: null, notes: null, created_at: 'x', idempotency_key: keys[0] }])
          : detail(),
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: `${en['billing.pay']} INV-202311-0123-0001` }));
    const dialog = await screen.findByRole('dialog', { name: en['billing.recordPayment'] });
    await user.click(within(dialog).getByRole('button', { name: en['billing.pay'] }));
    expect((await within(dialog).findByRole('alert')).textContent).toContain('database is locked');
    await user.click(within(dialog).getByRole('button', { name: en['billing.pay'] }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: en['billing.recordPayment'] })).toBeNull());
    expect(keys).toHaveLength(2);
    expect(keys[1]).toBe(keys[0]);
  });

  it('refuses an amount above the balance, with three decimals, with a decimal comma or of nothing before sending it', async () => {
    const h = renderPage({ get_invoice: () => detail() });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: `${en['billing.pay']} INV-202311-0123-0001` }));
    const dialog = await screen.findByRole('dialog', { name: en['billing.recordPayment'] });
    const amount = within(dialog).getByLabelText(new RegExp(en['billing.amount']));
    for (const [text, message] of [
      ['116.01', en['billing.overpaymentError']],
      ['10.123', en['billing.paymentTooManyDecimals']],
      ['12,50', 'Use a point for decimals: 12.50'],
      ['0', en['billing.paymentAmountRequired']],
      ['', en['billing.paymentAmountRequired']],
    ] as const) {
      await user.clear(amount);
      if (text) await user.type(amount, text);
      await user.click(within(dialog).getByRole('button', { name: en['billing.pay'] }));
      expect((await within(dialog).findByRole('alert')).textContent).toContain(message);
    }
    expect(h.calls.some((c) => c.cmd === 'add_payment')).toBe(false);
  });

  it('shows the rate a stored tax amount implies and names the PDF after the invoice', () => {
    const d = detail({ tax_rate: 0, tax_amount: 16, subtotal: 100 });
    expect(shownTaxRate(d as never)).toBe(16);
    expect(pdfTitle(d as never, 'Ana María', 'Ruiz')).toBe('Invoice_INV-202311-0123-0001_Ana_María_Ruiz_2023-11-14');
    expect(pdfTitle(null, null, null)).toBe('invoice');
    // The first word of the name follows the interface language.
    const es = (k: string, f?: string) => lookup('es', k, f);
    expect(pdfTitle(d as never, 'Ana María', 'Ruiz', es)).toBe('Factura_INV-202311-0123-0001_Ana_María_Ruiz_2023-11-14');
    expect(pdfTitle(null, null, null, es)).toBe('factura');
  });
});
