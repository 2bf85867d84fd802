// The appointments page against a stand-in host: the day list, the week and month calendars asking
// only for the dates they show, the month grid's keyboard, and a repeating booking from the form with
// the member's overlaps across its dates.
import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { localToday, weekDays } from '../src/pages/appointments/schedule';
import { appointmentRow, renderAppointmentsPage } from './appointmentsHost';
import { type CommandHandler, fakeHost, patientRegister } from './fakeHost';
import { PATIENT_IDS_PER_READ, patientsByIds } from '../src/api/patients';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
const t = (key: string) => en[key] ?? key;
const today = localToday();
const appointment = (over: Record<string, unknown>) => appointmentRow({ staff_id: 'u1', assignment_status: 'pending', ...over });

function renderPage(handlers: Record<string, CommandHandler> = {}) {
  return renderAppointmentsPage({
    ...patientRegister([
      { id: 'p1', first_name: 'Ana', last_name: 'Ruiz', is_active: 1 },
      { id: 'p2', first_name: 'Luis', last_name: 'Mora', is_active: 1 },
    ]),
    get_users: () => [{ id: 'u1', username: 'drlopez' }],
    list_operatories: () => [{ id: 'op1', name: 'Chair 1', is_active: 1, sort_order: 0 }],
    get_appointments_by_date: () => [appointment({}), appointment({ id: 'a2', patient_id: 'p2', start_time: '11:00', end_time: '11:30', status: 'cancelled', staff_id: null, assignment_status: null })],
    get_appointments: () => [appointment({})],
    check_appointment_conflicts: () => [],
    get_my_pending_assignments: () => [],
    ...handlers,
  });
}

async function pickPatient(dialog: HTMLElement, name: string) {
  await userEvent.click(within(dialog).getByRole('button', { name: new RegExp(`^${t('appointments.patient')}`) }));
  await userEvent.click(screen.getByRole('option', { name }));
}

describe('the appointments page', () => {
  it("lists the selected day's appointments with their patient, member and status", async () => {
    renderPage();
    const row = (await screen.findByText('Ana Ruiz')).closest('tr')!;
    expect(within(row).getByText('drlopez')).toBeTruthy();
    expect(within(row).getByText(t('appointments.assignmentPending'))).toBeTruthy();
    expect(within(row).getByText(t('appointments.scheduled'))).toBeTruthy();
    expect(screen.getByText('Luis Mora').closest('tr')!.textContent).toContain(t('appointments.cancelled'));
  });

  it('asks the book only for the week or month the calendar shows', async () => {
    const h = renderPage();
    await screen.findByText('Ana Ruiz');
    await userEvent.click(screen.getByRole('button', { name: t('appointments.calendar') }));
    const week = weekDays(today);
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'get_appointments')).toBe(true));
    const asked = h.calls.filter((c) => c.cmd === 'get_appointments').map((c) => c.args);
    expect(asked[0]).toEqual({ from: week[0], to: week[6] });
    // The entry carries its status mark; the empty hours are booking buttons.
    expect((await screen.findAllByText(/Ana/)).length).toBeGreaterThan(0);
    expect(screen.getAllByRole('button', { name: /Book at 07:00/ }).length).toBeGreaterThan(0);

    await userEvent.click(screen.getByRole('button', { name: t('calendar.month') }));
    await waitFor(() => expect(h.calls.filter((c) => c.cmd === 'get_appointments')).toHaveLength(2));
    const month = h.calls.filter((c) => c.cmd === 'get_appointments')[1]!.args as { from: string; to: string };
    expect(month.from).toBe(`${today.slice(0, 7)}-01`);
    expect(month.to.slice(0, 7)).toBe(today.slice(0, 7));
    expect(h.calls.every((c) => c.cmd !== 'get_appointments' || (c.args as { from?: string }).from)).toBe(true);

    // Arrow keys move the focus across the month's days.
    const todayCell = document.querySelector<HTMLButtonElement>(`[data-date="${today}"]`)!;
    todayCell.focus();
    fireEvent.keyDown(todayCell, { key: 'Home' });
    await waitFor(() => expect((document.activeElement as HTMLElement).dataset.date).toBeDefined());
    const home = (document.activeElement as HTMLElement).dataset.date!;
    expect(home <= today).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: 'End' });
    await waitFor(() => expect((document.activeElement as HTMLElement).dataset.date! >= today).toBe(true));
  });

  it("reads the shown appointments' patients in one call, each once, never one by one", async () => {
    const booked = Array.from({ length: 60 }, (_, i) =>
      appointment({ id: `a${i}`, patient_id: i % 3 === 2 ? 'p-gone' : i % 2 ? 'p2' : 'p1', start_time: `${String(8 + (i % 10)).padStart(2, '0')}:00` }),
    );
    const h = renderPage({ get_appointments: () => booked });
    await screen.findByText('Ana Ruiz');
    await userEvent.click(screen.getByRole('button', { name: t('appointments.calendar') }));
    await userEvent.click(screen.getByRole('button', { name: t('calendar.month') }));
    await waitFor(() => expect(h.calls.filter((c) => c.cmd === 'get_appointments')).toHaveLength(2));
    const asked = () => h.calls.filter((c) => c.cmd === 'get_patients_by_ids').map((c) => [...(c.args.ids as string[])].sort());
    await waitFor(() => expect(asked()).toContainEqual(['p-gone', 'p1', 'p2']));
    expect((await screen.findAllByText(/Ana/)).length).toBeGreaterThan(0);
    for (const ids of asked()) expect(new Set(ids).size).toBe(ids.length);
    expect(h.calls.some((c) => c.cmd === 'get_patient')).toBe(false);
  });

  it('splits a longer list of patients into reads the system takes', async () => {
    const h = fakeHost({ get_patients_by_ids: (args) => (args.ids as string[]).filter((id) => id.endsWith('7')).map((id) => ({ id, first_name: id, last_name: 'X' })) });
    try {
      const ids = Array.from({ length: PATIENT_IDS_PER_READ + 2 }, (_, i) => `p${i}`);
      const found = await patientsByIds([...ids, 'p7', '', 'p3']);
      expect(h.calls.map((c) => (c.args.ids as string[]).length)).toEqual([PATIENT_IDS_PER_READ, 2]);
      expect(found.size).toBe(ids.filter((id) => id.endsWith('7')).length);
      expect(found.get('p7')?.first_name).toBe('p7');
      expect(await patientsByIds(['', ''])).toEqual(new Map());
      expect(h.calls).toHaveLength(2);
    } finally {
      h.remove();
    }
  });

  it('books a weekly series and shows the overlaps found across its dates', async () => {
    const h = renderPage({
      check_appointment_conflicts: (args) => (args.date === '2030-01-14' ? [appointment({ id: 'busy', date: '2030-01-14', patient_id: 'p2', start_time: '09:30', end_time: '10:00' })] : []),
      create_recurring_appointments: (args) => {
        const input = args.input as Record<string, unknown>;
        return { parent_id: 'n1', created_count: 4, appointments: [appointment({ id: 'n1', date: input.date, patient_id: input.patient_id })] };
      },
    });
    await screen.findByText('Ana Ruiz');
    await userEvent.click(screen.getByRole('button', { name: t('appointments.newAppointment') }));
    const dialog = await screen.findByRole('dialog');
    await pickPatient(dialog, 'Ana Ruiz');
    const date = within(dialog).getByLabelText(new RegExp(`^${t('appointments.date')}`));
    await userEvent.clear(date);
    await userEvent.type(date, '01/07/2030');
    await userEvent.selectOptions(within(dialog).getByLabelText(t('appointments.repeat')), 'weekly');
    const count = within(dialog).getByLabelText(t('appointments.maxOccurrences'));
    await userEvent.clear(count);
    await userEvent.type(count, '4');
    await userEvent.selectOptions(within(dialog).getByLabelText(t('appointments.assignToStaff')), 'u1');
    await within(dialog).findByText('01/14/2030 9:30 AM–10:00 AM Luis Mora');
    expect(within(dialog).getByText('1 occurrence overlaps another appointment')).toBeTruthy();
    expect(h.calls.filter((c) => c.cmd === 'check_appointment_conflicts').map((c) => c.args.date)).toEqual(
      expect.arrayContaining(['2030-01-07', '2030-01-14', '2030-01-21', '2030-01-28']),
    );

    await userEvent.click(within(dialog).getByRole('button', { name: t('common.add') }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'create_recurring_appointments')).toBe(true));
    const input = h.calls.find((c) => c.cmd === 'create_recurring_appointments')!.args.input as Record<string, unknown>;
    expect(input).toMatchObject({ patient_id: 'p1', date: '2030-01-07', start_time: '09:00', end_time: '10:00', recurrence_pattern: 'weekly', recurrence_count: 4, staff_id: 'u1' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('refuses an end before the start without asking the system', async () => {
    const h = renderPage();
    await screen.findByText('Ana Ruiz');
    await userEvent.click(screen.getByRole('button', { name: t('appointments.newAppointment') }));
    const dialog = await screen.findByRole('dialog');
    await pickPatient(dialog, 'Ana Ruiz');
    fireEvent.change(within(dialog).getByLabelText(new RegExp(`^${t('appointments.startTime')}`)), { target: { value: '09:30' } });
    fireEvent.change(within(dialog).getByLabelText(new RegExp(`^${t('appointments.endTime')}`)), { target: { value: '09:00' } });
    await userEvent.click(within(dialog).getByRole('button', { name: t('common.add') }));
    expect(await within(dialog).findByText(t('appointments.endAfterStart'))).toBeTruthy();
    expect(h.calls.some((c) => c.cmd.startsWith('create_'))).toBe(false);
  });

  it('reads the times as members type them and refuses one it cannot read on its field', async () => {
    const h = renderPage({ create_appointment: (args) => appointment({ id: 'n2', ...(args.input as Record<string, unknown>) }) });
    await screen.findByText('Ana Ruiz');
    await userEvent.click(screen.getByRole('button', { name: t('appointments.newAppointment') }));
    const dialog = await screen.findByRole('dialog');
    await pickPatient(dialog, 'Ana Ruiz');
    const start = within(dialog).getByLabelText(new RegExp(`^${t('appointments.startTime')}`)) as HTMLInputElement;
    const end = within(dialog).getByLabelText(new RegExp(`^${t('appointments.endTime')}`)) as HTMLInputElement;
    await userEvent.clear(start);
    await userEvent.type(start, '2530');
    await userEvent.click(within(dialog).getByRole('button', { name: t('common.add') }));
    expect(start.closest('.field')!.querySelector('.form-error')!.textContent).toBe(t('entry.timeFormat'));
    expect(document.activeElement).toBe(start);
    expect(h.calls.some((c) => c.cmd.startsWith('create_'))).toBe(false);

    await userEvent.clear(start);
    await userEvent.type(start, '1030');
    await userEvent.clear(end);
    await userEvent.type(end, '11:15 am');
    await userEvent.tab();
    expect([start.value, end.value]).toEqual(['10:30 AM', '11:15 AM']);
    await userEvent.click(within(dialog).getByRole('button', { name: t('common.add') }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'create_appointment')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'create_appointment')!.args.input).toMatchObject({ start_time: '10:30', end_time: '11:15' });
  });

  it('registers a patient from the form and books for them', async () => {
    const h = renderPage({
      create_patient: (args) => ({ id: 'p9', is_active: 1, ...(args.input as Record<string, unknown>) }),
      create_appointment: (args) => appointment({ id: 'n9', ...(args.input as Record<string, unknown>) }),
    });
    await screen.findByText('Ana Ruiz');
    await userEvent.click(screen.getByRole('button', { name: t('appointments.newAppointment') }));
    await userEvent.click(await screen.findByRole('button', { name: `+ ${t('appointments.newPatient')}` }));
    const quick = await screen.findByRole('dialog', { name: t('appointments.newPatientTitle') });
    const create = within(quick).getByRole('button', { name: t('common.create') });
    expect((create as HTMLButtonElement).disabled).toBe(true);
    await userEvent.type(within(quick).getByLabelText(new RegExp(`^${t('patients.firstName')}`)), '  Eva ');
    await userEvent.type(within(quick).getByLabelText(new RegExp(`^${t('patients.lastName')}`)), 'Soto');
    await userEvent.click(create);
    await waitFor(() => expect(screen.queryByRole('dialog', { name: t('appointments.newPatientTitle') })).toBeNull());
    expect(h.calls.find((c) => c.cmd === 'create_patient')!.args.input).toEqual({ first_name: 'Eva', last_name: 'Soto', phone: null });
    const form = screen.getByRole('dialog', { name: t('appointments.newAppointment') });
    await userEvent.click(within(form).getByRole('button', { name: t('common.add') }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'create_appointment')).toBe(true));
    expect((h.calls.find((c) => c.cmd === 'create_appointment')!.args.input as { patient_id: string }).patient_id).toBe('p9');
  });

  it('cancels an open appointment with its reason and deletes a closed one after asking', async () => {
    const h = renderPage({
      cancel_appointment: (args) => appointment({ id: args.id, status: 'cancelled', cancellation_reason: args.reason }),
      delete_appointment: () => null,
      get_appointment_operatory: () => null,
    });
    const open = (await screen.findByText('Ana Ruiz')).closest('tr')!;
    await userEvent.click(within(open).getByRole('button', { name: t('common.edit') }));
    let form = await screen.findByRole('dialog', { name: t('appointments.editAppointment') });
    await userEvent.click(within(form).getByRole('button', { name: t('appointments.cancelAppointment') }));
    let ask = await screen.findByRole('alertdialog');
    await userEvent.type(within(ask).getByLabelText(new RegExp(`^${t('appointments.cancelReason')}`)), '  ill ');
    await userEvent.click(within(ask).getByRole('button', { name: t('appointments.cancelAppointment') }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'cancel_appointment')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'cancel_appointment')!.args).toEqual({ id: 'a1', reason: 'ill' });
    await waitFor(() => expect(screen.queryByRole('dialog', { name: t('appointments.editAppointment') })).toBeNull());

    // A cancelled appointment offers no second cancellation; deleting asks first and can be backed out of.
    const closed = screen.getByText('Luis Mora').closest('tr')!;
    await userEvent.click(within(closed).getByRole('button', { name: t('common.edit') }));
    form = await screen.findByRole('dialog', { name: t('appointments.editAppointment') });
    expect(within(form).queryByRole('button', { name: t('appointments.cancelAppointment') })).toBeNull();
    await userEvent.click(within(form).getByRole('button', { name: t('appointments.deleteAppointment') }));
    ask = await screen.findByRole('alertdialog');
    await userEvent.click(within(ask).getByRole('button', { name: t('common.back') }));
    expect(h.calls.some((c) => c.cmd === 'delete_appointment')).toBe(false);
    await userEvent.click(within(form).getByRole('button', { name: t('appointments.deleteAppointment') }));
    ask = await screen.findByRole('alertdialog');
    await userEvent.click(within(ask).getByRole('button', { name: t('common.delete') }));
    await waitFor(() => expect(h.calls.find((c) => c.cmd === 'delete_appointment')?.args).toEqual({ id: 'a2' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: t('appointments.editAppointment') })).toBeNull());
  });
});
