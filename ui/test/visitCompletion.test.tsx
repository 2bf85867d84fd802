// Completing a visit from the appointments page against a stand-in host: what the completion sends
// and what it refuses before sending, the correction of recorded materials, the invoice settings
// taken from the branding, the rows that start from the planned materials and the services listed,
// and the notice of a visit completed on two devices.
import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { fill } from '../src/i18n/lookup';
import { formatMoney } from '../src/lib/moneyFormat';
import { invoiceSettingsFrom, planCompletion, planUsedMaterialsReplacement, type ExpenseRow, type MaterialRow } from '../src/pages/appointments/visitCompletion';
import type { InventoryItemView } from '../src/shell/generated/commands';
import { appointmentRow, renderAppointmentsPage } from './appointmentsHost';
import { failWith, type CommandHandler } from './fakeHost';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
const t = (key: string, vars?: Record<string, string | number>) => (vars ? fill(en[key] ?? key, vars) : (en[key] ?? key));
const qty = (v: number, unit: string) => `${v} ${unit}`;

const item = (over: Partial<InventoryItemView>): InventoryItemView => ({
  id: 'gauze',
  category_id: null,
  category_name: null,
  category_color: null,
  name: 'Gauze',
  description: null,
  sku: null,
  unit: 'box',
  quantity_in_stock: 5,
  reserved_quantity: 2,
  min_stock_alert: null,
  cost_per_unit: 2.5,
  supplier: null,
  image_url: null,
  is_active: 1,
  stock_status: 'OK',
  created_at: 'x',
  updated_at: 'x',
  ...over,
});
const items = [item({}), item({ id: 'gloves', name: 'Gloves', unit: 'pair', quantity_in_stock: 40, cost_per_unit: 0.4 })];
const m = (item_id: string, quantity: number, unit_cost = 1, id = `m-${item_id}-${quantity}`): MaterialRow => ({ id, item_id, quantity, unit_cost });
const e = (description: string, amount: number, id = `e-${description}`): ExpenseRow => ({ id, description, amount });

describe('planning a completion', () => {
  it('sums the rows of one item against its stock, sends them as separate lines and leaves out empty rows', () => {
    const cases: Array<{ what: string; materials: MaterialRow[]; expenses?: ExpenseRow[]; error?: string; sent?: number }> = [
      { what: 'two rows of one item within stock', materials: [m('gauze', 2), m('gauze', 3), m('', 4), m('gloves', 0)], sent: 2 },
      { what: 'two rows of one item beyond stock', materials: [m('gauze', 3), m('gauze', 3)], error: 'Insufficient stock: Gauze (requested: 6 box, available: 5 box)' },
      { what: 'reserved stock counts as stock', materials: [m('gauze', 5)], sent: 1 },
      { what: 'an item no longer listed', materials: [m('ghost', 1)], error: 'Selected inventory item not found' },
    ];
    for (const c of cases) {
      const plan = planCompletion('a1', c.materials, c.expenses ?? [], items, null, t, qty);
      if (c.error) expect(plan, c.what).toEqual({ ok: false, error: c.error });
      else expect(plan.ok && plan.value.materials?.length, c.what).toBe(c.sent);
    }
  });

  it('sends expenses with a description and an amount above 0, and the invoice request as asked', () => {
    const plan = planCompletion('a1', [], [e('Lab', 20), e('Free', 0), e('  ', 5)], items, {}, t, qty);
    expect(plan).toEqual({ ok: true, value: { appointment_id: 'a1', materials: [], other_expenses: [{ description: 'Lab', amount: 20 }], invoice: {} } });
    const none = planCompletion('a1', [], [], items, null, t, qty);
    expect(none.ok && none.value.invoice).toBeNull();
  });

  it('takes the invoice settings from the branding once it has loaded', () => {
    expect(invoiceSettingsFrom(undefined)).toEqual({});
    expect(invoiceSettingsFrom({ default_tax_rate: 16, default_currency: ' mxn ', tax_base: 'post_discount', tax_rounding: 'up' })).toEqual({
      tax_base: 'post_discount',
      tax_rate: 16,
      currency: 'MXN',
      tax_rounding: 'up',
    });
    expect(invoiceSettingsFrom({ default_tax_rate: Number.NaN, default_currency: '', tax_base: 'other', tax_rounding: 'sideways' })).toEqual({
      tax_base: 'pre_discount',
      tax_rate: 0,
      tax_rounding: 'nearest',
    });
  });

  it('names the first bad row of a correction and keeps an expense of amount 0', () => {
    const name = (id: string) => items.find((i) => i.id === id)?.name ?? null;
    expect(planUsedMaterialsReplacement([m('gauze', 0)], [], name, t)).toEqual({ ok: false, error: 'Gauze: Quantity must be greater than 0' });
    expect(planUsedMaterialsReplacement([m('ghost', 1, -1)], [], name, t)).toEqual({ ok: false, error: 'Materials: Price cannot be negative.' });
    expect(planUsedMaterialsReplacement([], [e('Lab', -1)], name, t)).toEqual({ ok: false, error: 'Lab: Price cannot be negative.' });
    const plan = planUsedMaterialsReplacement([m('', 3), m('gloves', 2, 0.4, 'keep-id')], [e('Courier', 0, 'e1'), e(' ', 3)], name, t);
    expect(plan).toEqual({
      ok: true,
      value: [
        { id: 'keep-id', item_id: 'gloves', quantity_used: 2, unit_cost: 0.4, is_other_expense: false, other_expense_description: null },
        { id: 'e1', item_id: null, quantity_used: 1, unit_cost: 0, is_other_expense: true, other_expense_description: 'Courier' },
      ],
    });
  });
});

const appointment = (over: Record<string, unknown>) => appointmentRow({ service_fee: 80, reminder_minutes_before: null, ...over });

function renderPage(handlers: Record<string, CommandHandler> = {}) {
  return renderAppointmentsPage({
    get_appointments_by_date: () => [appointment({}), appointment({ id: 'a2', status: 'completed', start_time: '10:00', end_time: '10:30' })],
    get_inventory_items: () => ({ items, total: items.length }),
    get_branding: () => null,
    get_appointment_services: () => [],
    get_planned_materials: () => [],
    ...handlers,
  });
}

async function openCompletion() {
  await userEvent.click(await screen.findByRole('button', { name: t('visitCompletion.complete') }));
  return screen.findByRole('dialog', { name: /Complete Appointment/ });
}

async function addMaterial(dialog: HTMLElement, n: number, itemId: string, quantity: string) {
  await userEvent.click(within(dialog).getByRole('button', { name: t('visitCompletion.addMaterial') }));
  await userEvent.selectOptions(within(dialog).getByLabelText(t('visitCompletion.itemOfRow', { n })), itemId);
  const q = within(dialog).getByLabelText(t('visitCompletion.quantityOfRow', { n }));
  await userEvent.clear(q);
  await userEvent.type(q, quantity);
}

describe('completing from the appointments page', () => {
  it('sends the chosen materials at the item cost, with the invoice, and reports stock without a batch', async () => {
    const h = renderPage({
      complete_visit: () => ({
        appointment: appointment({ status: 'completed' }),
        materials_recorded: 2,
        expenses_recorded: 0,
        unattributed: [{ item_id: 'gauze', item_name: 'Gauze', quantity: 2 }],
        invoice: { id: 'inv-1' },
        invoice_error: null,
      }),
    });
    const dialog = await openCompletion();
    await waitFor(() => expect((within(dialog).getByRole('button', { name: t('visitCompletion.submit') }) as HTMLButtonElement).disabled).toBe(false));
    await addMaterial(dialog, 1, 'gauze', '2');
    await addMaterial(dialog, 2, 'gloves', '4');
    expect(within(dialog).getByText(t('visitCompletion.profitMargin'))).toBeTruthy();
    await userEvent.click(within(dialog).getByRole('button', { name: t('visitCompletion.submit') }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: /Complete Appointment/ })).toBeNull());
    const sent = h.calls.find((c) => c.cmd === 'complete_visit')!.args.input;
    expect(sent).toEqual({
      appointment_id: 'a1',
      materials: [
        { item_id: 'gauze', quantity_used: 2, unit_cost: 2.5 },
        { item_id: 'gloves', quantity_used: 4, unit_cost: 0.4 },
      ],
      other_expenses: [],
      invoice: {},
    });
    expect(await screen.findByText(t('visitCompletion.unattributedTitle'))).toBeTruthy();
    expect(screen.getByText(/Gauze \(2\) came off the shelf/)).toBeTruthy();
    expect(screen.getByRole('button', { name: t('visitCompletion.viewInvoice') })).toBeTruthy();
  });

  it('stops before any command when the stock is short, and keeps the dialog open on a refusal', async () => {
    const h = renderPage({ complete_visit: failWith("Cannot complete appointment with status 'cancelled'. Only scheduled or confirmed appointments can be completed.") });
    const dialog = await openCompletion();
    await waitFor(() => expect((within(dialog).getByRole('button', { name: t('visitCompletion.submit') }) as HTMLButtonElement).disabled).toBe(false));
    await addMaterial(dialog, 1, 'gauze', '6');
    await userEvent.click(within(dialog).getByLabelText(t('visitCompletion.createInvoice')));
    await userEvent.click(within(dialog).getByRole('button', { name: t('visitCompletion.submit') }));
    expect(within(dialog).getByRole('alert').textContent).toBe('Insufficient stock: Gauze (requested: 6 box, available: 5 box)');
    expect(h.calls.some((c) => c.cmd === 'complete_visit')).toBe(false);

    await userEvent.clear(within(dialog).getByLabelText(t('visitCompletion.quantityOfRow', { n: 1 })));
    await userEvent.type(within(dialog).getByLabelText(t('visitCompletion.quantityOfRow', { n: 1 })), '1');
    await userEvent.click(within(dialog).getByRole('button', { name: t('visitCompletion.submit') }));
    await waitFor(() => expect(within(dialog).getByRole('alert').textContent).toMatch(/cancelled/));
    expect(h.calls.find((c) => c.cmd === 'complete_visit')!.args.input).toMatchObject({ invoice: null });
    expect(screen.getByRole('dialog', { name: /Complete Appointment/ })).toBeTruthy();
  });

  const planned = (id: string, item_id: string, item_name: string, item_unit: string, quantity_planned: number, item_cost_per_unit: number) => ({
    id, appointment_id: 'a1', item_id, item_name, item_unit, item_cost_per_unit, item_quantity_in_stock: 40, quantity_planned, line_cost: quantity_planned * item_cost_per_unit, notes: null,
  });
  const line = (id: string, service_name: string, service_fee: number) => ({ id, appointment_id: 'a1', service_id: `s-${id}`, service_name, service_fee, order_index: 0, added_at: 'x', added_by: null });
  const money = (v: number) => formatMoney(v, 'en');
  const rowValues = (dialog: HTMLElement) =>
    [...dialog.querySelectorAll('[data-row="material"]')].map((r) => [...r.querySelectorAll('select, input')].map((el) => (el as HTMLInputElement).value));

  it('starts with one row per planned material and lists the services performed with their total', async () => {
    let refuse = true;
    const h = renderPage({
      get_appointment_services: () => [line('l1', 'Cleaning', 50), line('l2', 'X-ray', 30)],
      get_planned_materials: () => [planned('p1', 'gauze', 'Gauze', 'box', 2, 2.5), planned('p2', 'gloves', 'Gloves', 'pair', 3, 0.4)],
      complete_visit: (a) => {
        if (refuse) throw 'database is locked';
        return { appointment: appointment({ status: 'completed' }), materials_recorded: 2, expenses_recorded: 0, unattributed: [], invoice: null, invoice_error: null, sent: a };
      },
    });
    const dialog = await openCompletion();
    await waitFor(() => expect(rowValues(dialog)).toEqual([['gauze', '2', '2.5'], ['gloves', '3', '0.4']]));
    const services = within(dialog).getByRole('region', { name: t('visitCompletion.servicesPerformed') });
    expect(within(services).getByText('Cleaning')).toBeTruthy();
    expect(within(services).getByText('X-ray')).toBeTruthy();
    expect(services.querySelector('[data-figure="service-revenue"]')!.textContent).toBe(money(80));
    const plannedList = within(dialog).getByRole('region', { name: en['appointments.plannedMaterials'] });
    expect(within(plannedList).getByText('Gauze x 2 boxes')).toBeTruthy();
    expect(plannedList.querySelector('[data-figure="planned-total"]')!.textContent).toBe(money(6.2));
    // 80 earned, 5 + 1.2 of materials.
    expect(dialog.querySelector('[data-figure="net-profit"]')!.textContent).toBe(money(73.8));

    // Using less than planned; a refused completion keeps the rows as typed.
    const q = within(dialog).getByLabelText(t('visitCompletion.quantityOfRow', { n: 2 }));
    await userEvent.clear(q);
    await userEvent.type(q, '1');
    await userEvent.click(within(dialog).getByRole('button', { name: t('visitCompletion.submit') }));
    await waitFor(() => expect(within(dialog).getByRole('alert').textContent).toBe('database is locked'));
    await waitFor(() => expect(h.calls.filter((c) => c.cmd === 'get_planned_materials').length).toBeGreaterThan(1));
    expect(rowValues(dialog)).toEqual([['gauze', '2', '2.5'], ['gloves', '1', '0.4']]);
    refuse = false;
    await userEvent.click(within(dialog).getByRole('button', { name: t('visitCompletion.submit') }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: /Complete Appointment/ })).toBeNull());
    expect(h.calls.filter((c) => c.cmd === 'complete_visit').at(-1)!.args.input).toMatchObject({
      materials: [
        { item_id: 'gauze', quantity_used: 2, unit_cost: 2.5 },
        { item_id: 'gloves', quantity_used: 1, unit_cost: 0.4 },
      ],
    });
    expect(h.calls.filter((c) => c.cmd === 'get_appointment_services').every((c) => c.args.appointmentId === 'a1')).toBe(true);
  });

  it.each([
    { what: 'no service lines but its own fee', fee: 80, revenue: money(80), margin: true },
    { what: 'neither service lines nor a fee', fee: null, revenue: null, margin: false },
  ])('lists a visit with $what', async ({ fee, revenue, margin }) => {
    renderPage({ get_appointments_by_date: () => [appointment({ service_fee: fee })] });
    const dialog = await openCompletion();
    await waitFor(() => expect((within(dialog).getByRole('button', { name: t('visitCompletion.submit') }) as HTMLButtonElement).disabled).toBe(false));
    const services = within(dialog).getByRole('region', { name: t('visitCompletion.servicesPerformed') });
    expect(services.querySelector('[data-figure="service-revenue"]')?.textContent ?? null).toBe(revenue);
    expect(within(services).queryByText(t('visitCompletion.noServices')) !== null).toBe(!revenue);
    expect(within(dialog).queryByText(t('visitCompletion.profitMargin')) !== null).toBe(margin);
    expect(within(dialog).queryByRole('region', { name: en['appointments.plannedMaterials'] })).toBeNull();
    expect(rowValues(dialog)).toEqual([]);
  });

  it('does not offer to complete while what was planned could not be read', async () => {
    let fail = true;
    const h = renderPage({
      get_planned_materials: () => {
        if (fail) throw 'database is locked';
        return [planned('p1', 'gauze', 'Gauze', 'box', 2, 2.5)];
      },
    });
    const dialog = await openCompletion();
    expect(await within(dialog).findByText(/database is locked/)).toBeTruthy();
    expect((within(dialog).getByRole('button', { name: t('visitCompletion.submit') }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(dialog).queryByText(t('visitCompletion.noServices'))).toBeNull();
    fail = false;
    await userEvent.click(within(dialog).getByRole('button', { name: en['common.retry'] }));
    await waitFor(() => expect(rowValues(dialog)).toEqual([['gauze', '2', '2.5']]));
    expect((within(dialog).getByRole('button', { name: t('visitCompletion.submit') }) as HTMLButtonElement).disabled).toBe(false);
    expect(h.calls.some((c) => c.cmd === 'complete_visit')).toBe(false);
  });

  it('shows what a later completion set aside and saves a correction with the lines’ own ids', async () => {
    const used = [
      { id: 'u1', appointment_id: 'a2', item_id: 'gauze', item_name: 'Gauze', item_unit: 'box', quantity_used: 2, unit_cost: 2.5, total_cost: 5, is_other_expense: false, other_expense_description: null, notes: null },
      { id: 'u2', appointment_id: 'a2', item_id: null, item_name: 'Lab', item_unit: 'expense', quantity_used: 1, unit_cost: 30, total_cost: 30, is_other_expense: true, other_expense_description: 'Lab', notes: null },
    ];
    const h = renderPage({
      get_appointment_materials_summary: (a) => ({
        appointment_id: a.appointmentId,
        planned_materials: a.appointmentId === 'a2' ? [planned('p1', 'gauze', 'Gauze', 'box', 2, 2.5)] : [],
        used_materials: used,
        total_planned_cost: 5,
        total_used_cost: 35,
        variance: 30,
      }),
      get_visit_completion_conflict: () => ({
        kept_completion_id: 'vc-1',
        set_aside: [{ used_id: 'x', item_id: 'gloves', item_name: 'Gloves', item_unit: 'pair', quantity_used: 3, unit_cost: 0.4, is_other_expense: false, other_expense_description: null }],
      }),
      replace_used_materials: () => ({ used_materials: [], unattributed: [] }),
    });
    await userEvent.click(await screen.findByRole('button', { name: t('visitCompletion.materials') }));
    const dialog = await screen.findByRole('dialog', { name: /Appointment Materials Summary/ });
    expect(await within(dialog).findByText(t('visitCompletion.conflictTitle'))).toBeTruthy();
    // 35 recorded against 5 planned.
    expect(within(within(dialog).getByRole('region', { name: en['appointments.plannedMaterials'] })).getByText('Gauze x 2 boxes')).toBeTruthy();
    expect(dialog.querySelector('[data-figure="variance"]')!.textContent).toBe(`+${money(30)} (${en['appointments.overBudget']}: ${money(30)})`);
    expect(within(dialog).getByText('Gloves x 3 pairs')).toBeTruthy();
    expect(within(dialog).getByText('[Other Expenses] Lab')).toBeTruthy();
    await userEvent.click(within(dialog).getByRole('button', { name: 'Edit' }));
    const q = within(dialog).getByLabelText(t('visitCompletion.quantityOfRow', { n: 1 }));
    await userEvent.clear(q);
    await userEvent.type(q, '3');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'replace_used_materials')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'replace_used_materials')!.args).toEqual({
      appointmentId: 'a2',
      materials: [
        { id: 'u1', item_id: 'gauze', quantity_used: 3, unit_cost: 2.5, is_other_expense: false, other_expense_description: null },
        { id: 'u2', item_id: null, quantity_used: 1, unit_cost: 30, is_other_expense: true, other_expense_description: 'Lab' },
      ],
    });
  });
});
