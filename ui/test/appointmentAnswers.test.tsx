// Editing from the appointment form against a stand-in host: the scope choice of a series occurrence
// (only what changed is sent, the date held for the whole series), a new member asked through the
// assignment, closed appointments left read-only, a refusal shown in the form, and the assignee's
// answer buttons for what waits for them.
import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { appointmentRow, renderAppointmentsPage } from './appointmentsHost';
import { failWith, type CommandHandler } from './fakeHost';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
const t = (key: string) => en[key] ?? key;
const appointment = (over: Record<string, unknown>) => appointmentRow({ recurrence_parent_id: 's0', ...over });

function renderPage(day: unknown[], handlers: Record<string, CommandHandler> = {}) {
  return renderAppointmentsPage({
    get_users: () => [
      { id: 'u1', username: 'drlopez' },
      { id: 'u2', username: 'drvega' },
    ],
    get_appointments_by_date: () => day,
    check_appointment_conflicts: () => [],
    get_appointment_operatory: () => null,
    get_my_pending_assignments: () => [],
    ...handlers,
  });
}

async function openEdit(): Promise<HTMLElement> {
  const row = (await screen.findByText('Ana Ruiz')).closest('tr')!;
  await userEvent.click(within(row).getByRole('button', { name: t('common.edit') }));
  return screen.findByRole('dialog', { name: t('appointments.editAppointment') });
}

const field = (form: HTMLElement, key: string) => within(form).getByLabelText(new RegExp(`^${t(key)}`)) as HTMLInputElement;

describe('editing from the appointment form', () => {
  it('sends only what changed to the occurrences the chosen scope covers', async () => {
    const h = renderPage([appointment({})], {
      update_appointment_series: (args) => ({ parent_id: 's0', created_count: 3, appointments: [appointment({ id: args.id, start_time: '10:00' })] }),
    });
    const form = await openEdit();
    expect((within(form).getByRole('radio', { name: t('appointments.editThisOne') }) as HTMLInputElement).checked).toBe(true);
    await userEvent.click(within(form).getByRole('radio', { name: t('appointments.editThisAndFollowing') }));
    await userEvent.clear(field(form, 'appointments.startTime'));
    await userEvent.type(field(form, 'appointments.startTime'), '09:10');
    await userEvent.clear(field(form, 'appointments.notes'));
    await userEvent.type(field(form, 'appointments.notes'), 'bring x-rays');
    await userEvent.click(within(form).getByRole('button', { name: t('common.save') }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'update_appointment_series')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'update_appointment_series')!.args).toEqual({
      id: 'a1',
      scope: 'following',
      input: { start_time: '09:10', notes: 'bring x-rays' },
    });
    expect(h.calls.some((c) => c.cmd === 'update_appointment')).toBe(false);
  });

  it('keeps each date for the whole series and shows the refusal the system gives', async () => {
    const h = renderPage([appointment({})], {
      update_appointment_series: failWith('Only scheduled or confirmed appointments can be changed.'),
    });
    const form = await openEdit();
    await userEvent.click(within(form).getByRole('radio', { name: t('appointments.editWholeSeries') }));
    expect(field(form, 'appointments.date').disabled).toBe(true);
    await userEvent.selectOptions(field(form, 'appointments.appointmentType'), 'procedure');
    await userEvent.click(within(form).getByRole('button', { name: t('common.save') }));
    expect((await within(form).findByRole('alert')).textContent).toContain('Only scheduled or confirmed appointments can be changed.');
    expect(h.calls.find((c) => c.cmd === 'update_appointment_series')!.args).toEqual({
      id: 'a1',
      scope: 'all',
      input: { appointment_type: 'procedure' },
    });
  });

  it('asks a new member through the assignment and edits the rest of a single appointment', async () => {
    const h = renderPage([appointment({ recurrence_parent_id: null })], {
      assign_appointment: (args) => appointment({ id: args.id, recurrence_parent_id: null, staff_id: 'u2', assignment_status: 'pending' }),
      update_appointment: (args) => appointment({ id: args.id, recurrence_parent_id: null, staff_id: 'u2', end_time: '10:00' }),
    });
    const form = await openEdit();
    expect(within(form).queryByRole('radio')).toBeNull();
    await userEvent.selectOptions(field(form, 'appointments.assignToStaff'), 'u2');
    await userEvent.clear(field(form, 'appointments.endTime'));
    await userEvent.type(field(form, 'appointments.endTime'), '10:00');
    await userEvent.click(within(form).getByRole('button', { name: t('common.save') }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'update_appointment')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'assign_appointment')!.args).toEqual({ id: 'a1', input: { staff_id: 'u2', language: 'en' } });
    expect(h.calls.find((c) => c.cmd === 'update_appointment')!.args).toEqual({ id: 'a1', input: { end_time: '10:00' } });
  });

  it('leaves a closed appointment read-only', async () => {
    renderPage([appointment({ status: 'completed' })]);
    const form = await openEdit();
    expect(within(form).queryByRole('button', { name: t('common.save') })).toBeNull();
    expect(within(form).queryByRole('radio')).toBeNull();
    expect(field(form, 'appointments.startTime').disabled).toBe(true);
    expect(field(form, 'appointments.notes').disabled).toBe(true);
  });
});

describe('answering an assignment', () => {
  it('shows what waits for the signed-in member and sends the answer as theirs', async () => {
    let waiting = [appointment({ id: 'w1', staff_id: 'u1', assignment_status: 'pending', assigned_by: 'u2', start_time: '08:15' })];
    const h = renderPage([], {
      get_my_pending_assignments: () => waiting,
      respond_to_assignment: (args) => {
        waiting = [];
        return appointment({ id: args.id, staff_id: 'u1', assignment_status: 'accepted' });
      },
    });
    const panel = await screen.findByRole('region', { name: t('appointments.pendingForYouTitle') });
    await waitFor(() => expect(panel.textContent).toMatch(/drvega assigned you an appointment with Ana Ruiz on .* at 8:15 AM/));
    await userEvent.click(within(panel).getByRole('button', { name: t('appointments.accept') }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'respond_to_assignment')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'respond_to_assignment')!.args).toEqual({
      id: 'w1',
      input: { response: 'accepted', responder_id: 'u1', language: 'en' },
    });
    await waitFor(() => expect(screen.queryByRole('region', { name: t('appointments.pendingForYouTitle') })).toBeNull());
  });

  it('keeps the assignment listed when the answer is refused', async () => {
    renderPage([], {
      get_my_pending_assignments: () => [appointment({ id: 'w1', staff_id: 'u1', assignment_status: 'pending' })],
      respond_to_assignment: failWith('This assignment no longer needs your answer.'),
    });
    const panel = await screen.findByRole('region', { name: t('appointments.pendingForYouTitle') });
    expect(panel.textContent).toMatch(/^.*— assigned you/);
    await userEvent.click(within(panel).getByRole('button', { name: t('appointments.decline') }));
    expect(await screen.findByText('This assignment no longer needs your answer.')).toBeTruthy();
    expect(screen.getByRole('region', { name: t('appointments.pendingForYouTitle') })).toBeTruthy();
  });
});

describe('handing an assignment on', () => {
  it('names the delegate chosen, never the member answering', async () => {
    const h = renderPage([], {
      get_my_pending_assignments: () => [appointment({ id: 'w1', staff_id: 'u1', assignment_status: 'pending', assigned_by: 'u2' })],
      respond_to_assignment: (args) => appointment({ id: args.id, staff_id: 'u2', assignment_status: 'pending' }),
    });
    const panel = await screen.findByRole('region', { name: t('appointments.pendingForYouTitle') });
    const delegate = within(panel).getByRole('button', { name: t('appointments.delegate') }) as HTMLButtonElement;
    expect(delegate.disabled).toBe(true);
    const choice = within(panel).getByRole('combobox', { name: t('appointments.delegateChoose') });
    expect([...choice.querySelectorAll('option')].map((o) => o.textContent)).toEqual([t('appointments.delegateChoose'), 'drvega']);
    await userEvent.selectOptions(choice, 'u2');
    await userEvent.click(delegate);
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'respond_to_assignment')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'respond_to_assignment')!.args).toEqual({
      id: 'w1',
      input: { response: 'delegated', responder_id: 'u1', language: 'en', delegate_to: 'u2' },
    });
  });
});
