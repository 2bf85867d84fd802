// The treatment plans and prescriptions of an appointment against a stand-in host: what the session
// field and the final-session box send and restore, what adjusting a prescription sends or refuses, and
// the printed prescription (its medications, its prescriber and the file name it proposes).
import { lookup } from '../src/i18n/lookup';
import { act, cleanup, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AppointmentForm } from '../src/pages/appointments/AppointmentForm';
import { PrescriptionPreview } from '../src/pages/appointments/PrescriptionPreview';
import { VisitPlansSection } from '../src/pages/appointments/VisitPlansSection';
import { VisitPrescriptionsSection } from '../src/pages/appointments/VisitPrescriptionsSection';
import {
  adjustmentInput,
  adjustmentSummary,
  prescriberFromMember,
  prescriptionPdfTitle,
  printedMedications,
  sessionNumber,
} from '../src/pages/appointments/prescriptionView';
import type { Appointment, AppointmentPrescription, AppointmentTreatmentPlan, PrescriptionTemplateItem } from '../src/shell/generated/commands';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { appointmentRow, renderOverHost } from './appointmentsHost';
import { failWith, type CommandHandler, type FakeHost } from './fakeHost';

const en = readCatalogue('en');
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const plan = (over: Partial<AppointmentTreatmentPlan>): AppointmentTreatmentPlan => ({
  id: 'j1',
  appointment_id: 'a1',
  template_id: 'tpl-brace',
  template_name: 'Braces',
  session_number: 2,
  expected_sessions: 6,
  is_final_session: 0,
  clinician_notes: null,
  created_at: 'x',
  updated_at: 'x',
  ...over,
});

const rx = (over: Partial<AppointmentPrescription>): AppointmentPrescription => ({
  id: 'rx1',
  appointment_id: 'a1',
  template_id: 'tpl-rx',
  template_name: 'Post op: pain/relief',
  dosage_override: null,
  frequency_override: null,
  duration_override: null,
  dispensed_quantity: null,
  clinician_notes: null,
  issued_at: '2026-03-04T10:00:00Z',
  created_at: 'x',
  updated_at: 'x',
  item_count: 1,
  ...over,
});

const med = (over: Partial<PrescriptionTemplateItem>): PrescriptionTemplateItem => ({
  id: 'i1',
  template_id: 'tpl-rx',
  inventory_item_id: 'stock-1',
  item_name: null,
  item_unit: 'tablets',
  available_stock: null,
  medication_name: 'Ibuprofen 400 mg',
  dosage: '1 tablet',
  frequency: 'every 8 hours',
  duration: '5 days',
  quantity_per_dispense: 15,
  instructions: null,
  refills_allowed: 0,
  order_index: 0,
  created_at: 'x',
  ...over,
});

// A stored appointment on a fixed day, without a reminder.
const appointment = (over: Partial<Appointment>): Appointment => appointmentRow({ date: '2026-03-04', reminder_minutes_before: null, ...over }) as Appointment;

const sync: Record<string, CommandHandler> = {
  get_entity_sync_version: () => 1,
  record_sync_change: () => ({ id: 'c1' }),
};

function mount(ui: React.ReactNode, handlers: Record<string, CommandHandler>) {
  return renderOverHost(ui, { ...sync, list_treatment_plan_templates: () => [], list_prescription_templates: () => [], ...handlers });
}

const sent = (h: FakeHost, cmd: string) => h.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('values the sections and the sheet derive', () => {
  it('keeps the session a whole number of at least 1', () => {
    const cases: Array<[string, number]> = [['0', 1], ['x', 1], ['', 1], ['-3', 1], ['2.5', 1], ['4', 4], [' 12 ', 12]];
    for (const [typed, shown] of cases) expect(sessionNumber(typed), typed).toBe(shown);
  });

  it('proposes the file name from the template, the patient and the issue day, without characters a file name cannot hold', () => {
    const cases: Array<[string | null, string | null, string | null, string | null, string]> = [
      ['Post op: pain/relief', 'Zor Vevav', 'Zivud', '2026-03-04T10:00:00Z', 'Prescription_Post_op_painrelief_Zor_Vevav_Zivud_2026-03-04'],
      ['A<b>|c?*"\\', ' Ana ', '', '2026-01-02', 'Prescription_Abc_Ana_2026-01-02'],
      ['', null, null, null, 'Prescription'],
    ];
    for (const [name, first, last, issued, title] of cases) expect(prescriptionPdfTitle(name, first, last, issued)).toBe(title);
    expect(prescriptionPdfTitle('Dolor', 'Ana', 'Ruiz', '2026-03-04', lookup('es', 'prescription.fileWord'))).toBe('Receta_Dolor_Ana_Ruiz_2026-03-04');
  });

  it('sends trimmed texts and null for blanks, refuses a negative or unreadable quantity, and keeps several medications on the template', () => {
    const form = { dosage: ' 2 tablets ', frequency: '', duration: ' 3 days', quantity: '', notes: '  ' };
    expect(adjustmentInput(form, 1, 'en')).toEqual({
      ok: true,
      input: { dosage_override: '2 tablets', frequency_override: null, duration_override: '3 days', dispensed_quantity: null, clinician_notes: null },
    });
    expect(adjustmentInput({ ...form, quantity: '0' }, 1, 'en')).toMatchObject({ ok: true, input: { dispensed_quantity: 0 } });
    expect(adjustmentInput({ ...form, quantity: '2.5' }, 0, 'en')).toMatchObject({ ok: true, input: { dispensed_quantity: 2.5 } });
    expect(adjustmentInput({ ...form, quantity: '2,5' }, 1, 'es')).toMatchObject({ ok: true, input: { dispensed_quantity: 2.5 } });
    for (const bad of ['-1', 'abc', 'Infinity', '2,5']) expect(adjustmentInput({ ...form, quantity: bad }, 1, 'en'), bad).toEqual({ ok: false });
    expect(adjustmentInput({ ...form, quantity: '4', notes: ' see me ' }, 2, 'en')).toEqual({
      ok: true,
      input: { dosage_override: null, frequency_override: null, duration_override: null, dispensed_quantity: null, clinician_notes: 'see me' },
    });
  });

  it('shows a one-medication prescription its own values in the list, never those of a several-medication one', () => {
    expect(adjustmentSummary(rx({ dosage_override: '2 tablets', duration_override: '3 days' }))).toBe('2 tablets · 3 days');
    expect(adjustmentSummary(rx({ dosage_override: '2 tablets', item_count: 2 }))).toBe('');
    expect(adjustmentSummary(rx({}))).toBe('');
  });

  it('prints the adjustments only on a prescription of exactly one medication', () => {
    const adjusted = { dosage_override: '2 tablets', frequency_override: 'every 6 hours', duration_override: null, dispensed_quantity: 30 };
    const one = printedMedications([med({})], adjusted);
    expect(one[0]).toMatchObject({ dosage: '2 tablets', frequency: 'every 6 hours', duration: '5 days', quantity: 30, external: false });
    const two = printedMedications([med({}), med({ id: 'i2', medication_name: 'Amoxicillin', dosage: '500 mg', inventory_item_id: null, quantity_per_dispense: 21 })], adjusted);
    expect(two.map((m) => [m.dosage, m.frequency, m.quantity, m.external])).toEqual([
      ['1 tablet', 'every 8 hours', 15, false],
      ['500 mg', 'every 8 hours', 21, true],
    ]);
  });

  it('names a mirrored member by the display name, else by the e-mail split at white space', () => {
    const m = { qv_user_id: 'u1', email: 'zor vevav@x', display_name: '  ', role: 'member', status: 'active', last_synced_at: 'x' };
    expect(prescriberFromMember(m, { specialties: '["general","dental"]', license_number: ' ' })).toEqual({ name: 'zor vevav@x', specialty: 'dental', license: null });
    expect(prescriberFromMember({ ...m, display_name: ' Dr. Ana Ruiz ' }, null)).toEqual({ name: 'Dr. Ana Ruiz', specialty: null, license: null });
  });
});

describe('treatment plans of a visit', () => {
  const plans = [plan({}), plan({ id: 'j2', template_id: 'tpl-brace', session_number: 1 }), plan({ id: 'j3', template_id: 'tpl-clean', template_name: 'Cleaning', expected_sessions: 1 })];

  it('lists them with the count and marks a template attached twice', async () => {
    mount(<VisitPlansSection appointmentId="a1" />, { list_appointment_treatment_plans: () => plans });
    expect(await screen.findByText('3 attached')).toBeTruthy();
    const marks = screen.getAllByTitle(en['visitPlans.duplicate']!);
    expect(marks).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Detach Cleaning' })).toBeTruthy();
  });

  it('shows 1 for 0 or a letter, sends nothing for an unchanged session and restores the saved one after a failure', async () => {
    const h = mount(<VisitPlansSection appointmentId="a1" />, {
      list_appointment_treatment_plans: () => [plan({})],
      update_appointment_treatment_plan: (args) => {
        if ((args.input as { session_number?: number }).session_number === 5) throw 'Treatment plan link not found';
        return null;
      },
    });
    const field = (await screen.findByLabelText('Session of Braces')) as HTMLInputElement;
    for (const typed of ['0', 'x']) {
      await userEvent.clear(field);
      await userEvent.type(field, typed);
      expect(field.value, typed).toBe('1');
    }
    // Back to the saved value: leaving sends nothing.
    await userEvent.clear(field);
    await userEvent.type(field, '2');
    await userEvent.tab();
    expect(sent(h, 'update_appointment_treatment_plan')).toEqual([]);
    // A new value is sent once and becomes the saved one.
    await userEvent.clear(field);
    await userEvent.type(field, '3');
    await userEvent.tab();
    await waitFor(() => expect(sent(h, 'update_appointment_treatment_plan')).toEqual([{ junctionId: 'j1', input: { session_number: 3 } }]));
    await userEvent.click(field);
    await userEvent.tab();
    expect(sent(h, 'update_appointment_treatment_plan')).toHaveLength(1);
    // A refused value returns to the last saved one.
    await userEvent.clear(field);
    await userEvent.type(field, '5');
    await userEvent.tab();
    await waitFor(() => expect(field.value).toBe('3'));
    expect(await screen.findByText('Treatment plan link not found')).toBeTruthy();
  });

  it('saves the session once on Enter and leaving, without submitting the appointment form around it', async () => {
    const formSubmitted = vi.fn((e: React.FormEvent) => e.preventDefault());
    const h = mount(
      <form onSubmit={formSubmitted}>
        <VisitPlansSection appointmentId="a1" />
      </form>,
      { list_appointment_treatment_plans: () => [plan({})], update_appointment_treatment_plan: () => null },
    );
    const field = await screen.findByLabelText('Session of Braces');
    await userEvent.clear(field);
    await userEvent.type(field, '4{Enter}');
    await userEvent.tab();
    await waitFor(() => expect(sent(h, 'update_appointment_treatment_plan')).toEqual([{ junctionId: 'j1', input: { session_number: 4 } }]));
    expect(formSubmitted).not.toHaveBeenCalled();
  });

  it('returns the final-session box to its previous state when the update fails', async () => {
    const h = mount(<VisitPlansSection appointmentId="a1" />, {
      list_appointment_treatment_plans: () => [plan({ is_final_session: 1 })],
      update_appointment_treatment_plan: failWith('database is locked'),
    });
    const box = (await screen.findByRole('checkbox', { name: 'Final session' })) as HTMLInputElement;
    expect(box.checked).toBe(true);
    await userEvent.click(box);
    await screen.findByText('database is locked');
    expect(box.checked).toBe(true);
    expect(sent(h, 'update_appointment_treatment_plan')).toEqual([{ junctionId: 'j1', input: { is_final_session: false } }]);
  });

  it('attaches only a chosen template, records the new row and detaches with a recorded delete', async () => {
    let rows: AppointmentTreatmentPlan[] = [];
    const h = mount(<VisitPlansSection appointmentId="a1" />, {
      list_treatment_plan_templates: () => [
        { id: 'tpl-brace', name: 'Braces', expected_sessions: 6 },
        { id: 'tpl-clean', name: 'Cleaning', expected_sessions: 1 },
      ],
      list_appointment_treatment_plans: () => rows,
      attach_treatment_plan_to_appointment: () => (rows = [plan({ id: 'new' })])[0],
      detach_treatment_plan_from_appointment: () => ((rows = []), null),
    });
    expect(await screen.findByText('None attached')).toBeTruthy();
    const attach = screen.getByRole('button', { name: 'Attach' }) as HTMLButtonElement;
    expect(attach.disabled).toBe(true);
    const select = screen.getByLabelText('Attach treatment plan template...') as HTMLSelectElement;
    await waitFor(() => expect(within(select).getByRole('option', { name: 'Braces (6 sessions)' })).toBeTruthy());
    expect(within(select).getByRole('option', { name: 'Cleaning' })).toBeTruthy();
    await userEvent.selectOptions(select, 'tpl-brace');
    await userEvent.click(attach);
    expect(await screen.findByText('Treatment plan attached')).toBeTruthy();
    expect(sent(h, 'attach_treatment_plan_to_appointment')).toEqual([{ input: { appointment_id: 'a1', template_id: 'tpl-brace' } }]);
    expect(select.value).toBe('');
    await userEvent.click(await screen.findByRole('button', { name: 'Detach Braces' }));
    expect(await screen.findByText('Treatment plan detached')).toBeTruthy();
    const recorded = sent(h, 'record_sync_change').map((a) => a.input as { entity_type: string; entity_id: string; operation: string; data: string });
    expect(recorded.map((r) => [r.entity_type, r.operation, r.entity_id])).toEqual([
      ['appointment_treatment_plan', 'create', 'new'],
      ['appointment_treatment_plan', 'delete', 'new'],
    ]);
    expect(JSON.parse(recorded[1]!.data)).toEqual({ id: 'new' });
    expect(await screen.findByText('None attached')).toBeTruthy();
  });

  it('shows an empty list when the attached plans cannot be read', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    mount(<VisitPlansSection appointmentId="a1" />, { list_appointment_treatment_plans: failWith('no such table') });
    expect(await screen.findByText('None attached')).toBeTruthy();
  });
});

describe('adjusting a prescription', () => {
  it('refuses a negative quantity with its message, sends blanks as null and records the update', async () => {
    let rows = [rx({ dosage_override: '2 tablets', dispensed_quantity: 10 })];
    // The section sits in the appointment form: saving the adjustment must not submit the form.
    const formSubmitted = vi.fn((e: React.FormEvent) => e.preventDefault());
    const h = mount(<form onSubmit={formSubmitted}><VisitPrescriptionsSection appointmentId="a1" /></form>, {
      list_appointment_prescriptions: () => rows,
      update_appointment_prescription: (args) => {
        rows = [rx({ ...(args.input as object) })];
        return null;
      },
    });
    expect(await screen.findByText('2 tablets')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: 'Edit Post op: pain/relief' }));
    const dialog = await screen.findByRole('dialog', { name: 'Adjust for this patient' });
    const quantity = within(dialog).getByLabelText('Quantity dispensed');
    await userEvent.clear(quantity);
    await userEvent.type(quantity, '-1');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect(await screen.findByText('Quantity dispensed must be zero or more.')).toBeTruthy();
    await userEvent.clear(quantity);
    await userEvent.type(quantity, '2,5');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect(quantity.closest('.field')!.querySelector('.form-error')!.textContent).toBe('Use a point for decimals: 2.5');
    expect(sent(h, 'update_appointment_prescription')).toEqual([]);

    await userEvent.clear(quantity);
    await userEvent.clear(within(dialog).getByLabelText('Dosage'));
    await userEvent.type(within(dialog).getByLabelText('Duration'), '  3 days ');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect(await screen.findByText('Prescription updated')).toBeTruthy();
    const input = { dosage_override: null, frequency_override: null, duration_override: '3 days', dispensed_quantity: null, clinician_notes: null };
    expect(sent(h, 'update_appointment_prescription')).toEqual([{ junctionId: 'rx1', input }]);
    const recorded = sent(h, 'record_sync_change').map((a) => a.input as { entity_type: string; operation: string; data: string });
    expect(recorded.map((r) => [r.entity_type, r.operation])).toEqual([['appointment_prescription', 'update']]);
    expect(JSON.parse(recorded[0]!.data)).toEqual({ id: 'rx1', ...input });
    expect(screen.queryByRole('dialog', { name: 'Adjust for this patient' })).toBeNull();
    expect(await screen.findByText('3 days')).toBeTruthy();
    expect(formSubmitted).not.toHaveBeenCalled();
  });

  it('offers only the note for a prescription of several medications', async () => {
    mount(<VisitPrescriptionsSection appointmentId="a1" />, { list_appointment_prescriptions: () => [rx({ item_count: 2 })] });
    await userEvent.click(await screen.findByRole('button', { name: 'Edit Post op: pain/relief' }));
    const dialog = await screen.findByRole('dialog', { name: 'Adjust for this patient' });
    expect(within(dialog).getByText(en['visitPlans.severalMedications']!)).toBeTruthy();
    expect(within(dialog).queryByLabelText('Dosage')).toBeNull();
    expect(within(dialog).getByLabelText('Notes for this prescription')).toBeTruthy();
  });
});

describe('the printed prescription', () => {
  const patient = { id: 'p1', first_name: 'Zor Vevav', last_name: 'Zivud', date_of_birth: '1990-05-01', gender: 'Female', allergies: 'Penicillin', id_type: null, id_number: 'ZOVZ900501' };
  const template = (items: PrescriptionTemplateItem[]) => ({ id: 'tpl-rx', name: 'Post op: pain/relief', diagnosis: 'Extraction', items });
  const base = (over: Record<string, CommandHandler>) => ({
    list_appointment_prescriptions: () => [rx({ dosage_override: '2 tablets', dispensed_quantity: 30, clinician_notes: 'Take with food' })],
    get_branding: () => null,
    get_appointment: () => appointment({}),
    get_prescription_template: () => template([med({})]),
    get_patient: () => patient,
    ...over,
  });
  const open = (handlers: Record<string, CommandHandler>) => mount(<PrescriptionPreview appointmentId="a1" prescriptionId="rx1" onClose={() => undefined} />, base(handlers));

  it('prints each medication of a two-medication prescription with its own dose despite the adjustments', async () => {
    open({ get_prescription_template: () => template([med({}), med({ id: 'i2', medication_name: 'Amoxicillin 500 mg', dosage: '1 capsule', inventory_item_id: null, quantity_per_dispense: 21, item_unit: 'capsules' })]) });
    const list = await screen.findByRole('list');
    const items = within(list).getAllByRole('listitem').map((li) => li.textContent);
    expect(items[0]).toContain('Dosage: 1 tablet');
    expect(items[0]).toContain('Dispense: 15 tablets');
    expect(items[1]).toContain('Dosage: 1 capsule');
    expect(items[1]).toContain('External pharmacy');
    expect(items.join(' ')).not.toContain('2 tablets');
  });

  it('prints the one medication with the adjustments of the prescription', async () => {
    open({});
    const list = await screen.findByRole('list');
    expect(list.textContent).toContain('Dosage: 2 tablets');
    expect(list.textContent).toContain('Dispense: 30 tablets');
    expect(list.textContent).not.toContain('External pharmacy');
    expect(screen.getByText('Take with food')).toBeTruthy();
  });

  it('prints no prescriber line and warns on screen when no member is assigned', async () => {
    open({});
    expect(await screen.findByText(en['prescription.noPrescriberWarning']!)).toBeTruthy();
    expect(document.querySelector('.rx-prescriber')).toBeNull();
    expect(document.querySelector('.rx-warnings')!.closest('.rx-sheet')).toBeNull();
  });

  it('signs as the staff member, or as the mirrored member with the licence and specialty of the member record', async () => {
    const h = open({
      get_appointment: () => appointment({ staff_id: 'u9' }),
      get_staff_member: failWith('Query returned no rows'),
      org_member_mirror_list: () => [{ qv_user_id: 'u9', email: 'ana@x.org', display_name: 'Ana Ruiz', role: 'member', status: 'active', last_synced_at: 'x' }],
      get_member_specialty: () => ({ user_id: 'u9', specialties: '["dental"]', license_number: 'LIC-77' }),
    });
    await waitFor(() => expect(document.querySelector('.rx-prescriber')?.textContent).toBe('Ana Ruiz · Dentistry'));
    expect(screen.getByText('LIC-77')).toBeTruthy();
    expect(screen.queryByText(en['prescription.noLicenseWarning']!)).toBeNull();
    expect(sent(h, 'get_member_specialty')).toEqual([{ userId: 'u9' }]);
  });

  it('warns when the prescriber has no licence number', async () => {
    open({
      get_appointment: () => appointment({ staff_id: 's1' }),
      get_staff_member: () => ({ id: 's1', first_name: 'Leo', last_name: 'Paz', specialty: 'general', license_number: null }),
    });
    expect(await screen.findByText(en['prescription.noLicenseWarning']!)).toBeTruthy();
    expect(document.querySelector('.rx-prescriber')?.textContent).toBe('Leo Paz');
  });

  it('closes on Escape and gives the focus back to the button that opened it', async () => {
    mount(<VisitPrescriptionsSection appointmentId="a1" />, base({}));
    const print = await screen.findByRole('button', { name: 'Print Post op: pain/relief' });
    await userEvent.click(print);
    const preview = await screen.findByRole('dialog', { name: 'Prescription preview' });
    expect(document.activeElement).toBe(preview);
    await userEvent.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Prescription preview' })).toBeNull());
    expect(document.activeElement).toBe(print);
    expect(document.body.classList.contains('printing-prescription')).toBe(false);
  });

  it('stops with the reason when a part of the prescription is gone', async () => {
    const cases: Array<[Record<string, CommandHandler>, string]> = [
      [{ get_appointment: () => null }, 'Appointment no longer exists.'],
      [{ list_appointment_prescriptions: () => [] }, 'Prescription not found on this appointment.'],
      [{ get_prescription_template: () => null }, 'Linked prescription template no longer exists.'],
      [{ get_patient: () => null }, 'Patient record no longer exists.'],
      [{ get_branding: failWith('disk I/O error') }, 'disk I/O error'],
    ];
    for (const [handlers, reason] of cases) {
      const view = open(handlers);
      expect(await screen.findByText('Failed to load prescription.')).toBeTruthy();
      expect(screen.getByText(reason)).toBeTruthy();
      view.remove();
      cleanup();
    }
  });

  it('proposes the file name through the document title while printing and restores it after', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const print = vi.spyOn(window, 'print').mockImplementation(() => undefined);
    document.title = 'Kalvoro';
    open({});
    await screen.findByRole('list');
    await userEvent.click(screen.getByRole('button', { name: 'Export PDF' }));
    expect(print).toHaveBeenCalledTimes(1);
    expect(document.title).toBe('Prescription_Post_op_painrelief_Zor_Vevav_Zivud_2026-03-04');
    act(() => void window.dispatchEvent(new Event('afterprint')));
    expect(document.title).toBe('Kalvoro');
    // Without an afterprint the title comes back after 30 seconds.
    await userEvent.click(screen.getByRole('button', { name: 'Export PDF' }));
    expect(document.title).not.toBe('Kalvoro');
    act(() => void vi.advanceTimersByTime(30_000));
    expect(document.title).toBe('Kalvoro');
    await userEvent.click(screen.getByRole('button', { name: 'Print prescription' }));
    expect(print).toHaveBeenCalledTimes(3);
    expect(document.title).toBe('Kalvoro');
  });
});

describe('the appointment form', () => {
  const form = (target: React.ComponentProps<typeof AppointmentForm>['target']) => (
    <AppointmentForm target={target} patients={[{ id: 'p1', first_name: 'Ana', last_name: 'Ruiz' }]} staff={[]} operatories={[]} patientName={() => 'Ana Ruiz'} onClose={() => undefined} onSaved={() => undefined} />
  );
  const quiet = { get_appointment_operatory: () => null, get_services: () => [], get_patients: () => ({ patients: [], total: 0 }), count_patients: () => 1, get_patient: () => null };

  it('lists the plans and prescriptions of an existing appointment', async () => {
    const h = mount(form({ mode: 'edit', appointment: appointment({}) }), {
      ...quiet,
      list_appointment_treatment_plans: () => [plan({})],
      list_appointment_prescriptions: () => [rx({}), rx({ id: 'rx2' })],
    });
    const plans = await screen.findByRole('region', { name: 'Treatment plans' });
    await waitFor(() => expect(within(plans).getByText('1 attached')).toBeTruthy());
    const rxs = screen.getByRole('region', { name: 'Prescriptions' });
    await waitFor(() => expect(within(rxs).getByText('2 attached')).toBeTruthy());
    expect(sent(h, 'list_appointment_prescriptions')).toEqual([{ appointmentId: 'a1' }]);
  });

  it('neither shows nor reads them while booking', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const h = mount(form({ mode: 'new', date: '2026-03-04' }), quiet);
    await screen.findByRole('dialog', { name: en['appointments.newAppointment'] });
    expect(screen.queryByRole('region', { name: 'Treatment plans' })).toBeNull();
    expect(h.calls.some((c) => c.cmd.startsWith('list_appointment_'))).toBe(false);
  });
});
