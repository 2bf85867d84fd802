// The services dialog of the appointments page against a stand-in host: opening reads the lines and
// planned materials, the add button's rule, the set-aside notice with and without invoices to
// review, the failed conflict check, the stranded-materials offer after removing a line that predates
// provenance, releasing one planned material, and the page in Spanish.
import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { repeatedServices } from '../src/pages/appointments/AppointmentServicesDialog';
import { appointmentRow, renderAppointmentsPage } from './appointmentsHost';
import { failWith, type CommandHandler } from './fakeHost';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
const es = readCatalogue('es');
const t = (key: string) => en[key] ?? key;
afterEach(() => {
  localStorage.clear();
});

const appointment = appointmentRow();
const line = (id: string, service_id: string, service_name: string, service_fee: number, order_index = 0) => ({
  id,
  appointment_id: 'a1',
  service_id,
  service_name,
  service_fee,
  order_index,
  added_at: 'x',
  added_by: null,
});
const gauze = { id: 'pm1', appointment_id: 'a1', item_id: 'i1', item_name: 'Gauze', item_unit: 'pack', item_cost_per_unit: 1.5, item_quantity_in_stock: 40, quantity_planned: 2, line_cost: 3, notes: null };
const noConflicts = { invoices_to_review: [], items: [] };
const services = [
  { id: 's1', name: 'Cleaning', base_price: 50, is_active: 1, materials: [] },
  { id: 's2', name: 'Filling', base_price: 80, is_active: 1, materials: [] },
  { id: 's3', name: 'Retired', base_price: 10, is_active: 0, materials: [] },
];

function renderPage(handlers: Record<string, CommandHandler> = {}) {
  return renderAppointmentsPage(
    {
      get_appointments_by_date: () => [appointment, { ...appointment, id: 'a2', start_time: '11:00', status: 'completed' }],
      get_services_with_materials: () => services,
      get_appointment_services: () => [line('sk-1', 's1', 'Cleaning', 50)],
      get_planned_materials: () => [gauze],
      get_service_line_conflicts: () => noConflicts,
      ...handlers,
    },
    { confirm: true },
  );
}

async function openDialog(name = t('appointments.services'), title = t('appointments.manageServices')) {
  const buttons = await screen.findAllByRole('button', { name });
  // Only the open visit offers it.
  expect(buttons).toHaveLength(1);
  await userEvent.click(buttons[0]!);
  return screen.findByRole('dialog', { name: `${title} - Ana Ruiz` });
}

describe('the services dialog', () => {
  it('opens with the lines and planned materials and adds a service with its fee', async () => {
    const h = renderPage();
    const dialog = await openDialog();
    expect(within(dialog).getByText('Cleaning')).toBeTruthy();
    expect(within(dialog).getByTestId('service-total').textContent).toContain('50');
    expect(within(dialog).getByTestId('planned-materials').textContent).toMatch(/Gauze 2 packs - .*3\.00/);
    const opening = h.calls.map((c) => c.cmd).filter((c) => c.startsWith('get_appointment_services') || c === 'get_planned_materials');
    expect(opening).toEqual(['get_appointment_services', 'get_planned_materials']);

    const add = within(dialog).getByRole('button', { name: t('appointments.addServiceButton') });
    expect((add as HTMLButtonElement).disabled).toBe(true);
    const select = within(dialog).getByLabelText(t('appointments.selectService')) as HTMLSelectElement;
    // Inactive services are not offered.
    await waitFor(() => expect(select.options.length).toBe(3));
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual([t('appointments.selectServiceOption'), 'Cleaning - $50', 'Filling - $80']);
    await userEvent.selectOptions(select, 's2');
    const fee = within(dialog).getByLabelText(t('appointments.serviceFee')) as HTMLInputElement;
    expect(fee.value).toBe('80');
    expect((add as HTMLButtonElement).disabled).toBe(false);
    // The button waits for a fee above 0: 0, a negative fee, none, or one that cannot be read (which
    // the field explains once the member leaves it); nothing is sent meanwhile.
    for (const typed of ['0', '0.00', '-5', '', '75,5']) {
      await userEvent.clear(fee);
      if (typed) await userEvent.type(fee, typed);
      expect((add as HTMLButtonElement).disabled, `fee "${typed}"`).toBe(true);
    }
    await userEvent.tab();
    expect(fee.closest('.field')?.querySelector('.form-error')?.textContent).toBe('Use a point for decimals: 75.5');
    expect(h.calls.some((c) => c.cmd === 'add_service_to_appointment')).toBe(false);
    await userEvent.clear(fee);
    await userEvent.type(fee, '75.5');
    h.on('add_service_to_appointment', () => line('sk-2', 's2', 'Filling', 75.5, 1));
    h.on('get_appointment_services', () => [line('sk-1', 's1', 'Cleaning', 50), line('sk-2', 's2', 'Filling', 75.5, 1)]);
    await userEvent.click(add);
    await waitFor(() => expect(within(dialog).getByText('Filling')).toBeTruthy());
    const sent = h.calls.find((c) => c.cmd === 'add_service_to_appointment')!;
    expect(sent.args).toEqual({ input: { appointment_id: 'a1', service_id: 's2', service_fee: 75.5, added_by: null } });
    expect(within(dialog).getByTestId('service-total').textContent).toContain('125.50');
    expect(select.value).toBe('');
    expect(fee.value).toBe('0');
    expect(h.calls.filter((c) => c.cmd === 'get_service_line_conflicts').length).toBeGreaterThanOrEqual(2);
  });

  it('marks a service present in two lines', async () => {
    renderPage({ get_appointment_services: () => [line('0a', 's1', 'Cleaning', 40), line('0b', 's1', 'Cleaning', 42, 1)] });
    const dialog = await openDialog();
    expect(within(dialog).getAllByTitle(t('appointments.serviceLines.attachedTwice'))).toHaveLength(2);
    expect(repeatedServices([line('x', 's1', 'C', 1)]).size).toBe(0);
  });

  it('tells which fee counts and whether an invoice needs review', async () => {
    const item = { service_id: 's1', service_name: 'Cleaning', kept_fees: [50], kept_is_legacy: false, set_aside_line_id: 'sk-2', set_aside_fee: 60 };
    const h = renderPage({ get_service_line_conflicts: () => ({ invoices_to_review: [], items: [item] }) });
    let dialog = await openDialog();
    let notice = await within(dialog).findByText(t('appointments.duplicateServiceNotice.title'));
    const block = notice.closest('[role="status"]') as HTMLElement;
    expect(block.textContent).toContain('Cleaning: the line added first ($50.00) is kept; the line set aside had $60.00.');
    expect(block.textContent).toContain(t('appointments.duplicateServiceNotice.advice'));
    await userEvent.click(within(dialog).getByRole('button', { name: t('appointments.done') }));

    h.on('get_service_line_conflicts', () => ({ invoices_to_review: ['INV-7', 'INV-9'], items: [item] }));
    dialog = await openDialog();
    notice = await within(dialog).findByText(/Invoices to review: INV-7 and INV-9\./);
    expect(notice.closest('[role="status"]')!.textContent).not.toContain(t('appointments.duplicateServiceNotice.advice'));
  });

  it('keeps the lines usable when the conflict check fails', async () => {
    renderPage({ get_service_line_conflicts: failWith('database is locked') });
    const dialog = await openDialog();
    expect(await within(dialog).findByText(t('appointments.duplicateServiceNotice.loadFailed'))).toBeTruthy();
    expect(within(dialog).getByRole('button', { name: `${t('appointments.remove')}: Cleaning` })).toBeTruthy();
  });

  it('stays closed and shows the error when the lines cannot be read', async () => {
    renderPage({ get_planned_materials: failWith('no such table: appointment_materials_planned') });
    await userEvent.click(await screen.findByRole('button', { name: t('appointments.services') }));
    // In the page's banner and as the error toast.
    await waitFor(() => expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual(['no such table: appointment_materials_planned×', 'Errorno such table: appointment_materials_planned×']));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('offers to clear planned materials a removed line could not account for', async () => {
    const h = renderPage({ remove_service_from_appointment: () => ({ sources_consumed: 0, quantity_released: 0, provenance_rows: 0 }) });
    const dialog = await openDialog();
    h.on('get_appointment_services', () => []);
    await userEvent.click(within(dialog).getByRole('button', { name: `${t('appointments.remove')}: Cleaning` }));
    const offer = await screen.findByRole('alertdialog', { name: t('appointments.plannedStrandedTitle') });
    expect(offer.textContent).toContain(`${t('appointments.plannedStrandedTitle')}: 1`);
    expect(within(dialog).getByText(t('appointments.noServicesAdded'))).toBeTruthy();
    // Keeping them writes nothing more.
    await userEvent.click(within(offer).getByRole('button', { name: t('appointments.keepPlanned') }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(h.calls.some((c) => c.cmd === 'clear_planned_materials')).toBe(false);

    // The material is still listed and can be released on its own.
    await userEvent.click(within(dialog).getByRole('button', { name: `${t('appointments.remove')}: Gauze` }));
    const confirm = await screen.findByRole('alertdialog', { name: t('appointments.removePlannedTitle') });
    expect(confirm.textContent).toContain('Release the reservation for 2 packs of "Gauze"? The stock returns to available inventory.');
  });

  it('clears the planned materials from the offer, once', async () => {
    const h = renderPage({ remove_service_from_appointment: () => ({ sources_consumed: 0, quantity_released: 0, provenance_rows: 0 }) });
    const dialog = await openDialog();
    h.on('get_appointment_services', () => []);
    let release: () => void = () => undefined;
    h.on('clear_planned_materials', () => new Promise<null>((r) => (release = () => r(null))));
    await userEvent.click(within(dialog).getByRole('button', { name: `${t('appointments.remove')}: Cleaning` }));
    const offer = await screen.findByRole('alertdialog', { name: t('appointments.plannedStrandedTitle') });
    const clear = within(offer).getByRole('button', { name: t('appointments.clearPlanned') });
    await userEvent.click(clear);
    await userEvent.click(clear);
    h.on('get_planned_materials', () => []);
    release();
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(h.calls.filter((c) => c.cmd === 'clear_planned_materials')).toHaveLength(1);
    await waitFor(() => expect(within(dialog).queryByTestId('planned-materials')).toBeNull());
  });

  it('releases one planned material after confirmation', async () => {
    const h = renderPage();
    const dialog = await openDialog();
    h.on('remove_planned_material', () => null);
    h.on('get_planned_materials', () => []);
    await userEvent.click(within(dialog).getByRole('button', { name: `${t('appointments.remove')}: Gauze` }));
    const confirm = await screen.findByRole('alertdialog', { name: t('appointments.removePlannedTitle') });
    await userEvent.click(within(confirm).getByRole('button', { name: t('appointments.remove') }));
    await waitFor(() => expect(within(dialog).queryByTestId('planned-materials')).toBeNull());
    expect(h.calls.find((c) => c.cmd === 'remove_planned_material')!.args).toEqual({ id: 'pm1' });
  });

  it('speaks Spanish', async () => {
    localStorage.setItem('language', 'es');
    renderPage();
    const dialog = await openDialog(es['appointments.services'], es['appointments.manageServices']);
    expect(within(dialog).getByText(es['appointments.currentServices']!)).toBeTruthy();
    expect(within(dialog).getByRole('button', { name: es['appointments.addServiceButton'] })).toBeTruthy();
  });
});

describe('the booking form', () => {
  const template = {
    id: 'tp1',
    name: 'Root canal',
    expected_sessions: 3,
    is_active: 1,
    materials: [
      { id: 'tm1', template_id: 'tp1', inventory_item_id: 'i1', item_name: 'Gauze', item_unit: 'pack', planned_quantity: 4, available_stock: 2, notes: null, created_at: 'x' },
    ],
  };
  const items = [{ id: 'i1', name: 'Gauze', unit: 'pack', quantity_in_stock: 40, reserved_quantity: 5, is_active: 1 }];

  async function fillBooking() {
    await screen.findAllByText('Ana Ruiz');
    await userEvent.click(screen.getByRole('button', { name: t('appointments.newAppointment') }));
    const dialog = await screen.findByRole('dialog');
    await userEvent.click(within(dialog).getByRole('button', { name: new RegExp(`^${t('appointments.patient')}`) }));
    await userEvent.click(screen.getByRole('option', { name: 'Ana Ruiz' }));
    return dialog;
  }

  it('books with a treatment plan, two services and a planned material, and resumes after a failure', async () => {
    let failSecond = true;
    const h = renderPage({
      list_treatment_plan_templates: () => [template],
      get_inventory_items: () => items,
      create_appointment: (args) => ({ ...appointment, id: 'n1', ...(args.input as object) }),
      add_service_to_appointment: (args) => {
        const input = args.input as { service_id: string };
        if (input.service_id === 's2' && failSecond) {
          failSecond = false;
          throw 'database is locked';
        }
        return line(`sk-${input.service_id}`, input.service_id, 'x', 1);
      },
      add_planned_material: () => ({}),
    });
    const dialog = await fillBooking();
    const plan = await within(dialog).findByLabelText(`${t('appointments.treatmentPlanTemplate')} ${t('appointments.booking.optional')}`);
    expect(within(plan as HTMLElement).getByRole('option', { name: 'Root canal (3 sessions)' })).toBeTruthy();
    await userEvent.selectOptions(plan, 'tp1');
    const listed = within(dialog).getByTestId('template-materials');
    expect(listed.textContent).toContain('Gauze: 4 packs Insufficient - available (2)');
    expect(listed.textContent).toContain(t('appointments.insufficientMaterials'));

    const pick = within(dialog).getByLabelText(t('appointments.addService'));
    for (const id of ['s1', 's2', 's1']) {
      await userEvent.selectOptions(pick, id);
      await userEvent.click(within(dialog).getByRole('button', { name: t('appointments.booking.addLine') }));
    }
    // The same service twice is refused.
    expect(await screen.findByText(t('appointments.serviceAlreadyAdded'))).toBeTruthy();
    expect(within(dialog).getByTestId('booking-lines').textContent).toContain('$130.00');

    expect(within(dialog).getByText(t('appointments.noMaterialsPlanned'))).toBeTruthy();
    for (let i = 0; i < 2; i++) await userEvent.click(within(dialog).getByRole('button', { name: t('appointments.addMaterial') }));
    const [first, second] = within(dialog).getAllByLabelText(t('appointments.selectItem')) as HTMLSelectElement[];
    expect(Array.from(first!.options).map((o) => o.textContent)).toEqual([t('appointments.selectItem'), 'Gauze (35 packs available)']);
    await userEvent.selectOptions(first!, 'i1');
    await userEvent.selectOptions(second!, 'i1');

    await userEvent.click(within(dialog).getByRole('button', { name: t('common.add') }));
    await waitFor(() => expect(screen.getAllByText('database is locked').length).toBeGreaterThan(0));
    expect(h.calls.filter((c) => c.cmd === 'create_appointment')).toHaveLength(1);
    const input = h.calls.find((c) => c.cmd === 'create_appointment')!.args.input as Record<string, unknown>;
    expect(input.treatment_plan_template_id).toBe('tp1');
    // The form stays open with its values; pressing "Add" again finishes without booking twice.
    await userEvent.click(within(dialog).getByRole('button', { name: t('common.add') }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(h.calls.filter((c) => c.cmd === 'create_appointment')).toHaveLength(1);
    expect(h.calls.filter((c) => c.cmd === 'add_service_to_appointment').map((c) => (c.args.input as { service_id: string }).service_id)).toEqual(['s1', 's2', 's2']);
    // Both rows of the same item are planned as one total.
    expect(h.calls.filter((c) => c.cmd === 'add_planned_material').map((c) => c.args.input)).toEqual([
      { appointment_id: 'n1', item_id: 'i1', quantity_planned: 2, notes: null },
    ]);
  });

  it('books anew when the values changed after a failure', async () => {
    let fail = true;
    const h = renderPage({
      create_appointment: (args) => ({ ...appointment, id: `n${h.calls.filter((c) => c.cmd === 'create_appointment').length}`, ...(args.input as object) }),
      add_service_to_appointment: () => {
        if (fail) {
          fail = false;
          throw 'database is locked';
        }
        return line('sk-x', 's1', 'x', 1);
      },
    });
    const dialog = await fillBooking();
    const pick = within(dialog).getByLabelText(t('appointments.addService'));
    await waitFor(() => expect((pick as HTMLSelectElement).options.length).toBe(3));
    await userEvent.selectOptions(pick, 's1');
    await userEvent.click(within(dialog).getByRole('button', { name: t('appointments.booking.addLine') }));
    await userEvent.click(within(dialog).getByRole('button', { name: t('common.add') }));
    await waitFor(() => expect(screen.getAllByText('database is locked').length).toBeGreaterThan(0));
    await userEvent.type(within(dialog).getByLabelText(t('appointments.notes')), 'Bring X-rays');
    await userEvent.click(within(dialog).getByRole('button', { name: t('common.add') }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(h.calls.filter((c) => c.cmd === 'create_appointment')).toHaveLength(2);
  });
});

describe('a quick new service', () => {
  it('is created from the booking form with its defaults and joins the lines', async () => {
    let created: Record<string, unknown> | null = null;
    const h = renderPage({
      list_treatment_plan_templates: () => [],
      get_inventory_items: () => [],
      create_service: (args) => {
        created = args.input as Record<string, unknown>;
        return { id: 's9', name: 'Whitening', base_price: 120, default_duration: 30, is_active: 1 };
      },
    });
    await screen.findAllByText('Ana Ruiz');
    await userEvent.click(screen.getByRole('button', { name: t('appointments.newAppointment') }));
    const form = await screen.findByRole('dialog');
    await userEvent.click(within(form).getByRole('button', { name: t('appointments.quickNewService') }));
    const quick = (await screen.findAllByRole('dialog')).find((d) => within(d).queryByText(t('appointments.newServiceTitle')))!;
    const create = within(quick).getByRole('button', { name: t('common.create') }) as HTMLButtonElement;
    expect(create.disabled).toBe(true);
    await userEvent.type(within(quick).getByLabelText(new RegExp(`^${t('appointments.serviceName')}`)), '  Whitening ');
    const price = within(quick).getByLabelText(t('appointments.servicePrice'));
    await userEvent.clear(price);
    await userEvent.type(price, '120');
    await userEvent.clear(within(quick).getByLabelText(t('appointments.serviceDuration')));
    await userEvent.click(create);
    await waitFor(() => expect(created).toEqual({ name: 'Whitening', base_price: 120, default_duration: 30 }));
    expect(await screen.findByText(t('appointments.serviceCreated'))).toBeTruthy();
    expect(within(form).getByTestId('booking-lines').textContent).toContain('Whitening');
    expect(h.calls.filter((c) => c.cmd === 'get_services_with_materials').length).toBeGreaterThan(1);
  });

  it('sets the edited visit type and moves the end of an open visit by the service length', async () => {
    const h = renderPage({
      get_services_with_materials: () => [
        { id: 's1', name: 'Cleaning', base_price: 50, default_duration: 45, is_active: 1, materials: [] },
        { id: 's4', name: 'Long', base_price: 50, default_duration: 1500, is_active: 1, materials: [] },
      ],
      update_appointment: (args) => ({ ...appointment, ...(args.input as object) }),
    });
    const row = (await screen.findAllByText('Ana Ruiz'))[0]!.closest('tr')!;
    await userEvent.click(within(row).getByRole('button', { name: t('common.edit') }));
    const form = await screen.findByRole('dialog', { name: t('appointments.editAppointment') });
    const field = await within(form).findByLabelText(new RegExp(`^${t('appointments.serviceTemplate')}`));
    expect(within(field as HTMLElement).getByRole('option', { name: 'Cleaning (45 min)' })).toBeTruthy();
    await userEvent.selectOptions(field, 's1');
    expect((within(form).getByLabelText(new RegExp(`^${t('appointments.endTime')}`)) as HTMLInputElement).value).toBe('9:45 AM');
    await userEvent.selectOptions(field, 's4');
    expect((within(form).getByLabelText(new RegExp(`^${t('appointments.endTime')}`)) as HTMLInputElement).value).toBe('11:59 PM');
    await userEvent.selectOptions(field, 's1');
    await userEvent.click(within(form).getByRole('button', { name: t('common.save') }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'update_appointment')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'update_appointment')!.args.input).toMatchObject({ service_id: 's1', end_time: '09:45' });
  });
});
