// The patient chart against a stand-in host: the tab kept in the address, the summary figures over
// invoices in two currencies, the banner naming the reads that failed, an archived patient, and the
// follow-ups panel (what creation sends, an edit that sends only what changed, a completion another
// workstation got to first); plus the chart's own rules for dates, ages and the follow-up forms.
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { setDefaultCurrency, resetDefaultCurrency } from '../src/lib/moneyFormat';
import {
  ageOn,
  billingSummary,
  chartMoment,
  dueForCreate,
  dueToField,
  editorOf,
  fieldToUtc,
  followupChanges,
  splitFollowups,
  tabFromParam,
} from '../src/pages/patients/chartModel';
import { PatientDetailPage } from '../src/pages/patients/PatientDetailPage';
import type { PatientFollowup } from '../src/shell/generated/commands';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { failWith, fakeHost, type CommandHandler, type FakeHost } from './fakeHost';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
const t = (key: string) => en[key] ?? key;
const fill = (text: string, values: Record<string, string | number>) => Object.entries(values).reduce((s, [k, v]) => s.replace(`{${k}}`, String(v)), text);
let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
  resetDefaultCurrency();
});

const followup = (over: Partial<PatientFollowup>): PatientFollowup => ({
  id: 'f1',
  patient_id: 'p1',
  patient_name: 'Ana Ruiz',
  patient_phone: null,
  patient_email: null,
  appointment_id: null,
  treatment_template_id: null,
  treatment_template_name: null,
  reason: 'Post-op call',
  notes: 'Ask about swelling',
  channel: 'phone',
  contact_snapshot: null,
  due_at: '2025-03-04T15:30:00+00:00',
  assigned_to_staff_id: null,
  completed_at: null,
  completed_by_staff_id: null,
  outcome: null,
  created_at: '2025-03-01T10:00:00+00:00',
  updated_at: '2025-03-01T10:00:00+00:00',
  ...over,
});

const invoice = (id: string, total: number, paid: number | null, currency: string, status = 'sent') => ({
  invoice: { id, invoice_number: id.toUpperCase(), patient_id: 'p1', appointment_id: null, status, issue_date: '2025-03-01', total, amount_paid: paid, currency },
  patient_name: 'Ana Ruiz',
  items: [],
  payments: [],
  balance_due: total - (paid ?? 0),
  materials_diverged: false,
});

function Address() {
  const l = useLocation();
  return <output data-testid="address">{`${l.pathname}${l.search}`}</output>;
}

function renderChart(handlers: Record<string, CommandHandler>, address = '/patients/p1') {
  host = fakeHost({
    get_my_permissions: () => null,
    get_patient: () => ({ id: 'p1', first_name: 'Ana', last_name: 'Ruiz', created_at: '2024-01-10T10:00:00+00:00', is_active: 1, allergies: 'Latex' }),
    get_appointments_by_patient: () => [],
    get_records_by_patient: () => [],
    get_invoices_by_patient: () => [],
    get_patient_history: () => [],
    get_patient_treatment_progress: () => [],
    list_patient_followups: () => [],
    get_documents_by_patient: () => [],
    get_staff_members: () => [
      { id: 's1', first_name: 'Marta', last_name: 'Gil', role: 'nurse', is_active: 1 },
      { id: 's2', first_name: 'Old', last_name: 'Hand', role: null, is_active: 0 },
    ],
    ...handlers,
  });
  render(
    <MemoryRouter initialEntries={[address]}>
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <Routes>
              <Route path="/patients/:id" element={<PatientDetailPage />} />
            </Routes>
            <Address />
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  return host;
}

describe('the chart rules', () => {
  it('reads the tab from the address', () => {
    const cases: Array<[string | null, string]> = [[null, 'overview'], ['billing', 'billing'], ['followups', 'followups'], ['nonsense', 'overview'], ['', 'overview']];
    for (const [param, tab] of cases) expect(tabFromParam(param)).toBe(tab);
  });

  it('sums billed, outstanding and credit per currency, leaving cancelled invoices out', () => {
    setDefaultCurrency('USD');
    const s = billingSummary([
      { status: 'sent', total: 100, amount_paid: 40, currency: 'USD' },
      { status: 'paid', total: 50, amount_paid: 70, currency: 'EUR' },
      { status: 'cancelled', total: 999, amount_paid: 0, currency: 'USD' },
      { status: 'draft', total: 10, amount_paid: null, currency: null },
    ]);
    expect(s.billed).toEqual([{ currency: 'USD', amount: 110 }, { currency: 'EUR', amount: 50 }]);
    expect(s.outstanding).toEqual([{ currency: 'USD', amount: 70 }, { currency: 'EUR', amount: 0 }]);
    expect(s.credit).toEqual([{ currency: 'EUR', amount: 20 }]);
    expect(s.owing).toBe(true);
    expect(billingSummary([{ status: 'paid', total: 5, amount_paid: 5, currency: 'USD' }]).owing).toBe(false);
  });

  it('counts age in whole years and writes moments in the page language', () => {
    const today = new Date(2025, 5, 1);
    expect([ageOn('1988-06-02', today), ageOn('1988-06-01', today), ageOn('2024-12-31', today), ageOn('not a date', today)]).toEqual([36, 37, 0, null]);
    expect(chartMoment('call me', 'en')).toBe('call me');
    expect(chartMoment('2025-03-04', 'en')).toBe('2025-03-04');
    const local = new Date('2025-03-04T15:30:00+00:00');
    const hour = local.getHours();
    expect(chartMoment('2025-03-04T15:30:00+00:00', 'es')).toBe(`${String(local.getDate()).padStart(2, '0')}/03/2025 ${hour % 12 || 12}:30 ${hour < 12 ? 'a. m.' : 'p. m.'}`);
    // The database's own time form (sample data, column defaults) is UTC too.
    expect(chartMoment('2025-03-04 15:30:00', 'es')).toBe(chartMoment('2025-03-04T15:30:00+00:00', 'es'));
    expect(dueToField('2025-03-04 15:30:00')).toBe(dueToField('2025-03-04T15:30:00Z'));
  });

  it('turns the due field into what creation and editing send', () => {
    expect(dueForCreate('2025-03-04T09:30')).toBe('2025-03-04T09:30:00');
    expect(dueToField('2025-03-04')).toBe('');
    expect(dueToField('garbage')).toBe('');
    expect(dueToField(new Date(2025, 2, 4, 9, 30).toISOString())).toBe('2025-03-04T09:30');
    expect(fieldToUtc('')).toBeNull();
    expect(fieldToUtc('2025-03-04T09:30')).toBe(new Date(2025, 2, 4, 9, 30).toISOString());
    const snapshot = editorOf(followup({ assigned_to_staff_id: 's1' }));
    expect(followupChanges(snapshot, { ...snapshot, notes: ' New notes ' })).toEqual({ notes: 'New notes' });
    expect(followupChanges(snapshot, { ...snapshot, assignee: '' })).toEqual({ assigned_to_staff_id: '' });
    expect(followupChanges(snapshot, snapshot)).toEqual({});
    const open = followup({});
    const done = followup({ id: 'f2', completed_at: '2025-03-05T10:00:00+00:00' });
    expect(splitFollowups([done, open])).toEqual({ open: [open], closed: [done] });
  });
});

describe('the patient chart', () => {
  it('shows the header, the allergy alert and the figures, and keeps the tab in the address', async () => {
    setDefaultCurrency('USD');
    renderChart({
      get_appointments_by_patient: () => [
        { id: 'a1', patient_id: 'p1', date: '2025-03-01', start_time: '09:00', end_time: '09:30', status: 'completed', appointment_type: 'consultation' },
        { id: 'a2', patient_id: 'p1', date: '2025-03-08', start_time: '09:00', end_time: '09:30', status: 'scheduled', appointment_type: 'consultation' },
      ],
      get_invoices_by_patient: () => [invoice('i1', 100, 40, 'USD'), invoice('i2', 50, 70, 'EUR', 'paid'), invoice('i3', 80, 0, 'USD', 'cancelled')],
    });
    expect(await screen.findByRole('heading', { level: 1, name: /Ana Ruiz/ })).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toContain('Latex');
    expect(document.querySelector('[data-figure="visits"]')!.textContent).toBe('2');
    expect(document.querySelector('[data-figure="completed"]')!.textContent).toBe('1');
    expect(screen.getByText(t('patients.inCredit'), { exact: false })).toBeTruthy();

    const user = userEvent.setup();
    await user.click(screen.getByRole('tab', { name: t('patients.billing') }));
    expect(screen.getByTestId('address').textContent).toBe('/patients/p1?tab=billing');
    const cancelled = screen.getByText('I3').closest('li')!;
    expect(within(cancelled).queryByText(new RegExp(t('patients.due')))).toBeNull();
    await user.click(screen.getByRole('tab', { name: t('patients.overview') }));
    expect(screen.getByTestId('address').textContent).toBe('/patients/p1');
  });

  it('names the reads that failed and still shows the others', async () => {
    renderChart({ get_invoices_by_patient: failWith('disk I/O error'), list_patient_followups: failWith('busy') }, '/patients/p1?tab=records');
    expect(await screen.findByText(fill(en['patients.chartPartialLoad']!, { items: 'invoices, followups' }))).toBeTruthy();
    expect(screen.getByRole('tab', { name: t('patients.records'), selected: true })).toBeTruthy();
  });

  it('shows an archived or missing patient as not found, with no retry', async () => {
    renderChart({ get_patient: () => null });
    expect(await screen.findByText(t('patients.notFound'))).toBeTruthy();
    expect(screen.queryByRole('button', { name: t('common.retry') })).toBeNull();
  });

  it('shows each visit with its services, sessions and invoices', async () => {
    renderChart(
      {
        get_patient_history: () => [
          {
            appointment_id: 'a1', patient_id: 'p1', patient_name: 'Ana Ruiz', appointment_date: '2025-03-01', appointment_time: '09:00',
            status: 'completed', appointment_type: 'procedure', notes: null, cancellation_reason: null,
            services: [{ id: 'l1', service_id: 's', service_name: 'Cleaning', quantity: 1, price_at_time: 50 }],
            materials_used: [{ id: 'm1', item_id: 'i', item_name: 'Gauze', item_unit: 'box', quantity_used: 2 }],
            treatment_plans: [{ id: 't1', template_id: 'tp', template_name: 'Root canal', session_number: 3, expected_sessions: 3, is_final_session: 1, clinician_notes: null }],
            prescriptions: [], invoices: [{ id: 'i1', invoice_number: 'F-1', status: 'partial', total_amount: 100, balance_due: 30, issued_at: null, currency: null }], records: [],
          },
        ],
      },
      '/patients/p1?tab=history',
    );
    const visit = (await screen.findByText('Cleaning', { exact: false })).closest('li.chart-visit')!;
    expect(visit.textContent).toContain('Root canal');
    expect(visit.textContent).toContain(fill(en['patients.historySessionOf']!, { n: 3, total: 3 }));
    expect(visit.textContent).toContain('Gauze: 2 box');
    expect(visit.textContent).toContain(t('patients.historyBalance'));
    expect(within(visit as HTMLElement).queryByText(t('patients.historyPrescriptions'))).toBeNull();
  });
});

describe('treatment progress', () => {
  it('lists each course with its badge, delivered sessions, last visit and bar', async () => {
    renderChart(
      {
        get_patient_treatment_progress: () => [
          { template_id: 'tp1', template_name: 'Root canal', expected_sessions: 3, completed_sessions: 1, last_session_date: '2026-03-03', last_session_appointment_id: 'a1', is_complete: 1 },
          { template_id: 'tp2', template_name: 'Orthodontics', expected_sessions: 6, completed_sessions: 3, last_session_date: null, last_session_appointment_id: null, is_complete: 0 },
          { template_id: 'tp3', template_name: 'Check', expected_sessions: 1, completed_sessions: 0, last_session_date: null, last_session_appointment_id: null, is_complete: 0 },
        ],
      },
      '/patients/p1?tab=history',
    );
    const section = (await screen.findByRole('heading', { name: t('patients.treatmentProgressTitle') })).closest('section')!;
    const rows = within(section as HTMLElement).getAllByRole('listitem');
    expect(rows[0]!.textContent).toContain(t('patients.progressComplete'));
    expect(rows[0]!.textContent).toContain(`${fill(en['patients.progressSessions']!, { n: 1, total: 3 })} · ${t('patients.progressLastVisit')}:`);
    expect(rows[1]!.textContent).toContain(t('patients.progressActive'));
    expect(rows[2]!.textContent).toContain(fill(en['patients.progressSessionsOne']!, { n: 0, total: 1 }));
    const bars = within(section as HTMLElement).getAllByRole('progressbar');
    expect(bars.map((b) => b.getAttribute('aria-valuenow'))).toEqual(['33', '50', '0']);
  });

  it('is absent without courses and named in the banner when it cannot be read', async () => {
    renderChart({ get_patient_treatment_progress: () => Promise.reject(new Error('boom')) }, '/patients/p1?tab=history');
    expect(await screen.findByText(/treatment_progress/)).toBeTruthy();
    expect(screen.queryByRole('heading', { name: t('patients.treatmentProgressTitle') })).toBeNull();
  });
});

describe('the follow-ups panel', () => {
  it('creates a follow-up with the local due moment and no zone', async () => {
    const sent: Array<Record<string, unknown>> = [];
    let list: PatientFollowup[] = [];
    renderChart(
      {
        list_patient_followups: () => list,
        create_patient_followup: (args) => {
          sent.push(args.input as Record<string, unknown>);
          list = [followup({ reason: 'Medication review' })];
          return list[0];
        },
      },
      '/patients/p1?tab=followups',
    );
    const user = userEvent.setup();
    expect(await screen.findByText(t('patients.followupsOpenEmpty'))).toBeTruthy();
    await user.click(screen.getByRole('button', { name: t('patients.followupsNew') }));
    const save = screen.getByRole('button', { name: t('common.save') }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    await user.type(screen.getByLabelText(t('patients.followupReason'), { exact: false }), '  Medication review ');
    const due = screen.getByLabelText(t('patients.followupDueAt'), { exact: false }) as HTMLInputElement;
    await user.clear(due);
    await user.type(due, '2025-03-04T09:30');
    await user.selectOptions(screen.getByLabelText(t('patients.followupAssignee')), 's1');
    expect(screen.queryByRole('option', { name: /Old Hand/ })).toBeNull();
    await user.click(save);
    await waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]).toEqual({
      patient_id: 'p1', appointment_id: null, treatment_template_id: null, reason: 'Medication review', notes: null,
      channel: 'phone', due_at: '2025-03-04T09:30:00', assigned_to_staff_id: 's1',
    });
    expect(await screen.findByText(fill(en['patients.followupsOpenCount']!, { n: 1 }))).toBeTruthy();
  });

  it('sends only the edited notes, and reports a completion another workstation made first', async () => {
    const updates: Array<Record<string, unknown>> = [];
    renderChart(
      {
        list_patient_followups: () => [followup({ assigned_to_staff_id: 's2' })],
        update_patient_followup: (args) => {
          updates.push(args as Record<string, unknown>);
          return null;
        },
        complete_patient_followup: () => false,
      },
      '/patients/p1?tab=followups',
    );
    const user = userEvent.setup();
    const item = (await screen.findByText('Post-op call')).closest('li')!;
    // Assigned to a member since deactivated: no assignee line.
    expect(item.textContent).not.toContain(t('patients.followupAssignee'));
    await user.click(within(item).getByRole('button', { name: t('common.edit') }));
    const notes = within(item).getByLabelText(t('patients.notes'));
    await user.clear(notes);
    await user.type(notes, 'Swelling gone');
    await user.click(within(item).getByRole('button', { name: t('common.save') }));
    await waitFor(() => expect(updates).toHaveLength(1));
    expect(updates[0]).toEqual({ followupId: 'f1', input: { notes: 'Swelling gone' } });

    await user.click(await within(item).findByRole('button', { name: t('patients.followupComplete') }));
    await user.click(within(item).getByRole('button', { name: t('patients.followupConfirmCompleteButton') }));
    expect(await screen.findByText(t('patients.followupAlreadyComplete'))).toBeTruthy();
  });

  it('pages eleven open follow-ups and shows no completed section without completed ones', async () => {
    renderChart(
      { list_patient_followups: () => Array.from({ length: 11 }, (_, i) => followup({ id: `f${i}`, reason: `Call ${i}` })) },
      '/patients/p1?tab=followups',
    );
    expect(await screen.findByText('Call 0')).toBeTruthy();
    expect(screen.queryByText('Call 10')).toBeNull();
    expect(screen.getByRole('navigation', { name: t('patients.followupsOpenPagination') })).toBeTruthy();
    expect(screen.queryByText(fill(en['patients.followupsClosedCount']!, { n: 0 }))).toBeNull();
  });
});
