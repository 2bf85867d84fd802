import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { Dashboard } from '../src/pages/dashboard/DashboardPage';
import ReportsPage, { dentalCsvLines, trendMonth } from '../src/pages/reports/ReportsPage';
import {
  defaultLayout,
  layoutKey,
  loadLayout,
  moveInOrder,
  moveVisible,
  parseLayout,
  setHidden,
  toggleKpi,
  BOARD_IDS,
} from '../src/lib/dashboardLayout';
import { averageMargin, growthRate, projectNext, signedPercent, trendOf } from '../src/lib/insights';
import { csvCell, csvFile, csvLabel, resolveReportRange } from '../src/lib/reportCsv';
import { resetDefaultCurrency, setDefaultCurrency } from '../src/lib/moneyFormat';
import { AccessProvider } from '../src/shell/providers/AccessProvider';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { SpecialtyProvider } from '../src/shell/providers/SpecialtyProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, type FakeHost } from './fakeHost';

let host: FakeHost | null = null;
beforeEach(() => {
  window.localStorage.clear();
  setDefaultCurrency('MXN');
});
afterEach(() => {
  host?.remove();
  host = null;
  resetDefaultCurrency();
});

describe('dashboard layout', () => {
  it('reads a stored layout, dropping unknown boards and adding missing ones at the end', () => {
    const l = parseLayout(JSON.stringify({ order: ['topPatients', 'gone', 'kpis', 'topPatients'], hidden: ['gone', 'kpis'], options: { kpis: ['revenue', 'x'] }, colSpans: { topPatients: 2, kpis: 9 } }));
    expect(l.order.slice(0, 2)).toEqual(['topPatients', 'kpis']);
    expect(l.order).toHaveLength(BOARD_IDS.length);
    expect(l.hidden).toEqual(['kpis']);
    expect(l.options.kpis).toEqual(['revenue']);
    expect(l.colSpans).toEqual({ topPatients: 2 });
    for (const bad of ['not json', '42', 'null', '{"options":{"kpis":[]}}']) expect(parseLayout(bad).options.kpis).toHaveLength(6);
  });

  it('moves a board past hidden neighbours and keeps the last key figure', () => {
    let l = setHidden(defaultLayout(), 'inventoryAlerts', true);
    l = moveVisible(l, 'expiringLots', -1);
    expect(l.order.slice(0, 7)).toEqual(['kpis', 'todaysSchedule', 'pendingAssignments', 'followups', 'expiringLots', 'inventoryAlerts', 'recallsDue']);
    expect(moveVisible(l, 'kpis', -1)).toBe(l);
    expect(moveInOrder(l, 'kpis', -1)).toBe(l);
    let k = defaultLayout();
    for (const id of ['totalPatients', 'today', 'thisWeek', 'completed', 'revenue'] as const) k = toggleKpi(k, id, false);
    expect(k.options.kpis).toEqual(['netProfit']);
    expect(toggleKpi(k, 'netProfit', false).options.kpis).toEqual(['netProfit']);
  });

  it('keeps one layout per member and falls back when storage fails', () => {
    window.localStorage.setItem(layoutKey('u1'), JSON.stringify({ hidden: ['topPatients'] }));
    expect(loadLayout(window.localStorage, 'u1').hidden).toEqual(['topPatients']);
    expect(loadLayout(window.localStorage, 'u2').hidden).toEqual([]);
    expect(layoutKey(null)).toBe('kalvoro_dashboard_layout_v1:local');
    const broken = { getItem: () => { throw new Error('denied'); } };
    expect(loadLayout(broken, 'u1')).toEqual(defaultLayout());
  });
});

describe('financial insights', () => {
  it.each([
    [1000, 0, 100, 'up'],
    [0, 0, 0, 'stable'],
    [21, 20, 5, 'stable'],
    [18, 20, -10, 'down'],
  ] as const)('growth of %d against %d is %d (%s)', (now, before, rate, trend) => {
    expect(growthRate(now, before)).toBeCloseTo(rate);
    expect(trendOf(now, before)).toBe(trend);
  });

  it('projects by the least-squares line and never below zero', () => {
    expect(projectNext([100, 200, 300])).toBeCloseTo(400);
    expect(projectNext([250])).toBe(250);
    expect(projectNext([])).toBe(0);
    expect(projectNext([300, 100, 0])).toBe(0);
    expect(averageMargin([{ revenue: 100, cost: 50 }, { revenue: 0, cost: 10 }, { revenue: 200, cost: 150 }])).toBeCloseTo(37.5);
    expect(signedPercent(100)).toBe('+100.0%');
    expect(signedPercent(Number.NaN)).toBe('-');
  });
});

describe('report CSV', () => {
  it.each([
    ['=SUM(A1)', `"'=SUM(A1)"`],
    ['+1', `"'+1"`],
    ['-2', `"'-2"`],
    ['@x', `"'@x"`],
    ['\tx', `"'\tx"`],
    ['say "hi"', '"say ""hi"""'],
    ['plain', '"plain"'],
  ])('quotes the data cell %j', (value, expected) => expect(csvCell(value)).toBe(expected));

  it('writes labels bare unless they must be quoted, and ends with the period', () => {
    expect(csvLabel('Revenue (MXN)')).toBe('Revenue (MXN)');
    expect(csvLabel('a, b')).toBe('"a, b"');
    expect(csvFile(['A,B', '"x",1'], 'Period', '2026-05-01 to 2026-05-15')).toBe('A,B\n"x",1\n\nPeriod,"2026-05-01 to 2026-05-15"\n');
  });

  it('resolves the ranges in local dates', () => {
    expect(resolveReportRange('quarter', new Date(2026, 4, 15))).toEqual({ start: '2026-04-01', end: '2026-05-15' });
    expect(resolveReportRange('week', new Date(2026, 0, 3))).toEqual({ start: '2025-12-28', end: '2026-01-03' });
    expect(resolveReportRange('year', new Date(2026, 4, 15))!.start).toBe('2026-01-01');
    expect(resolveReportRange('custom')).toBeNull();
  });

  it('states no profit for a month with revenue outside the practice currency', () => {
    const m = trendMonth({ month: '2026-03', appointments_count: 0, completed_count: 0, cancelled_count: 0, no_show_count: 0, cost: 10, revenue_by_currency: [{ currency: 'MXN', amount: 100 }, { currency: 'usd', amount: 500 }] });
    expect(m.profit).toBeNull();
    expect(m.others).toEqual([{ currency: 'USD', amount: 500 }]);
    expect(trendMonth({ month: '2026-03', appointments_count: 0, completed_count: 0, cancelled_count: 0, no_show_count: 0, cost: 10, revenue_by_currency: [{ currency: null, amount: 100 }] }).profit).toBe(90);
  });
});

const trends = [
  { month: '2026-02', appointments_count: 2, completed_count: 2, cancelled_count: 0, no_show_count: 0, revenue_by_currency: [], cost: 20 },
  { month: '2026-03', appointments_count: 4, completed_count: 1, cancelled_count: 0, no_show_count: 0, revenue_by_currency: [{ currency: 'MXN', amount: 25 }], cost: 4.5 },
];

const reportHandlers = {
  get_my_permissions: () => null,
  get_dashboard_stats: () => ({ total_patients: 4, active_patients: 3, todays_appointments: 1, weeks_appointments: 2, completed_this_month: 1, cancelled_this_month: 0 }),
  get_revenue_stats: () => ({ revenue_by_currency: [{ currency: 'MXN', amount: 25 }, { currency: 'USD', amount: 40 }], total_cost_this_month: 4.5, completed_appointments_this_month: 1, avg_cost_per_appointment: 4.5 }),
  get_financial_trends: () => ({
    monthly_series: trends.map((m) => ({ month: m.month, revenue_by_currency: m.revenue_by_currency, cost: m.cost })),
    current_month_appointments: 4,
    last_month_appointments: 2,
    appointment_growth_rate: 100,
    appointment_trend: 'up',
    new_patients_this_month: 1,
    new_patients_last_month: 2,
    patient_growth_rate: -50,
    projected_next_month_appointments: 4,
    avg_monthly_appointments_6mo: 3,
    completion_rate_current: 25,
    completion_rate_avg_6mo: 66.7,
  }),
  get_monthly_trends: () => trends,
  get_service_capacity_overview: () => [
    { service_id: 's1', service_name: 'Cleaning', capacity: 6, limiting_item: 'Anesthetic' },
    { service_id: 's5', service_name: 'Crown', capacity: null, limiting_item: null },
  ],
  get_top_services: () => [{ service_name: 'Cleaning', appointment_type: 'consultation', count: 2 }],
  get_patient_cost_analysis: () => [{ patient_id: 'p1', patient_name: 'Ana Ruiz', total_appointments: 3, revenue_by_currency: [{ currency: 'MXN', amount: 175 }], total_cost: 27.5, avg_cost_per_visit: 9.17 }],
  get_top_used_materials: () => [{ item_name: 'Gloves', total_quantity_used: 9, usage_count: 3 }],
  get_upcoming_reservations: () => [{ item_name: 'Gloves', total_reserved: 3, appointment_count: 1, date_range: '2026-03-08 to 2026-03-15' }],
  get_monthly_material_usage: () => [{ month: '2026-03', total_materials_used: 3, total_cost: 4.5, unique_items_count: 1 }],
  get_low_stock_items: () => ({ items: [], total: 0 }),
  get_expiring_lots: () => ({ lots: [], total: 0 }),
  get_due_recare: () => [],
  get_appointments_by_date: () => [],
  list_upcoming_followups: () => [],
  get_my_pending_assignments: () => [],
};

function Where() {
  return <output data-testid="where">{useLocation().pathname}</output>;
}

function renderDashboard(handlers = {}, userId: string | null = 'u1') {
  host = fakeHost({ ...reportHandlers, ...handlers });
  render(
    <MemoryRouter>
      <LanguageProvider>
        <ToastProvider>
          <AccessProvider userId="u1">
            <Dashboard userId={userId} />
          </AccessProvider>
        </ToastProvider>
      </LanguageProvider>
      <Where />
    </MemoryRouter>,
  );
  return host;
}

describe('dashboard page', () => {
  it('shows the key figures, the trends chart with its table and the report boards', async () => {
    renderDashboard();
    const kpis = await screen.findByRole('region', { name: 'Key figures' });
    expect(within(kpis).getByText('4')).toBeTruthy();
    expect(kpis.querySelector('[data-kpi="revenue"]')!.textContent).toContain('USD');
    const monthly = screen.getByRole('region', { name: 'Monthly trends' });
    expect(within(monthly).getByRole('img', { name: 'Monthly trends' })).toBeTruthy();
    expect(monthly.querySelectorAll('[data-testid="bar"]').length).toBe(4);
    expect(within(monthly).getByTestId('monthly-trends-table').querySelectorAll('tbody tr')).toHaveLength(2);
    const capacity = screen.getByRole('region', { name: 'Service capacity' });
    expect(capacity.textContent).toContain('No stock needed');
    expect(capacity.querySelector('.tone-yellow')).toBeTruthy();
    expect(screen.getByRole('region', { name: 'Upcoming reservations' }).textContent).toContain('2026-03-08 to 2026-03-15');
    expect(screen.getByRole('region', { name: 'Financial insights' }).textContent).toContain('+100.0%');
  });

  it('sizes a written-out key figure by its length, so a long loss fits its card on one line', async () => {
    renderDashboard({ get_revenue_stats: () => ({ revenue_by_currency: [], total_cost_this_month: 1239.5, completed_appointments_this_month: 1, avg_cost_per_appointment: 1239.5 }) });
    const kpis = await screen.findByRole('region', { name: 'Key figures' });
    const loss = await waitFor(() => {
      const v = kpis.querySelector<HTMLElement>('[data-kpi="netProfit"] .kpi-value')!;
      expect(v.textContent).toMatch(/^-.*1,239\.50$/);
      return v;
    });
    expect(loss.style.getPropertyValue('--figure-chars')).toBe(String(loss.textContent!.length));
    // A figure drawn by a component of its own keeps the sheet's size.
    expect(kpis.querySelector<HTMLElement>('[data-kpi="revenue"] .kpi-value')!.style.getPropertyValue('--figure-chars')).toBe('');
  });

  it('names a failed section and keeps the others', async () => {
    renderDashboard({ get_service_capacity_overview: () => Promise.reject('boom') });
    expect((await screen.findByText(/Some figures could not be loaded/)).textContent).toContain('capacity');
    expect(screen.getByRole('region', { name: 'Top patients' }).textContent).toContain('Ana Ruiz');
  });

  it('loads no report for a member without the right', async () => {
    const h = renderDashboard({ get_my_permissions: () => ['inventory:view'] });
    await screen.findByRole('region', { name: 'Inventory alerts' });
    expect(h.calls.some((c) => c.cmd === 'get_dashboard_stats')).toBe(false);
  });

  it("lists today's appointments by start time with names, labels and status badges", async () => {
    const appt = (id: string, patient_id: string, start_time: string, status: string | null, appointment_type: string | null) => ({
      id, patient_id, date: '2026-03-09', start_time, end_time: start_time, status, appointment_type, service_id: null, service_fee: null, notes: null,
      cancellation_reason: null, staff_id: null, assignment_status: null, assigned_by: null, assigned_at: null, created_at: '', updated_at: '',
      recurrence_pattern: null, recurrence_parent_id: null, reminder_minutes_before: null,
    });
    const h = renderDashboard({
      get_appointments_by_date: () => [
        appt('a3', 'p1', '15:30', 'cancelled', 'checkup'),
        appt('a1', 'p2', '09:05', 'confirmed', 'consultation'),
        appt('a2', 'gone', '12:00', null, null),
        appt('a4', 'p1', '00:15', 'no-show', 'follow_up'),
      ],
      get_patient: ({ id }: Record<string, unknown>) => (id === 'gone' ? Promise.reject('Patient not found') : { id, first_name: id === 'p1' ? 'Ana' : 'Luis', last_name: 'Ruiz' }),
    });
    const board = await screen.findByRole('region', { name: "Today's schedule" });
    await waitFor(() => expect(board.querySelectorAll('li')).toHaveLength(4));
    const rows = [...board.querySelectorAll('li')].map((li) => li.textContent);
    expect(rows[0]).toMatch(/^12:15 AM.*Ana Ruiz.*Follow-up.*No-show/);
    expect(rows[1]).toMatch(/^9:05 AM.*Luis Ruiz.*Consultation.*Confirmed/);
    expect(rows[2]).toMatch(/^12:00 PM.*Unknown/);
    expect(rows[3]).toMatch(/^3:30 PM.*Ana Ruiz.*Cancelled/);
    expect(board.querySelector('.badge-green')!.textContent).toBe('Confirmed');
    expect(board.querySelector('.badge-danger')!.textContent).toBe('Cancelled');
    expect(board.querySelector('.badge-yellow')).toBeTruthy();
    const asked = h.calls.find((c) => c.cmd === 'get_appointments_by_date')!.args.date as string;
    const now = new Date();
    expect(asked).toBe(`${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`);
    // The same patient twice in a day is read once.
    expect(h.calls.filter((c) => c.cmd === 'get_patient' && c.args.id === 'p1')).toHaveLength(1);
  });

  it('offers to book when nothing is scheduled today and skips the board without the right', async () => {
    renderDashboard();
    const board = await screen.findByRole('region', { name: "Today's schedule" });
    expect(board.textContent).toContain('No appointments today');
    expect(within(board).getByRole('button', { name: 'Schedule appointment' })).toBeTruthy();
    host?.remove();
    document.body.innerHTML = '';
    const h = renderDashboard({ get_my_permissions: () => ['reports:view'] });
    await screen.findAllByRole('region', { name: 'Key figures' });
    expect(h.calls.some((c) => c.cmd === 'get_appointments_by_date')).toBe(false);
  });

  it('lists the first five follow-ups due by the end of today, each opening the patient\'s follow-ups', async () => {
    const due = (i: number) => ({ id: `f${i}`, patient_id: `p${i}`, patient_name: `Patient ${i}`, due_at: `2026-03-0${i}T15:00:00+00:00`, reason: `Call ${i}`, channel: 'phone' });
    const h = renderDashboard({ list_upcoming_followups: () => [1, 2, 3, 4, 5, 6].map(due) });
    const board = await screen.findByRole('region', { name: 'Upcoming follow-ups' });
    await waitFor(() => expect(board.querySelectorAll('li')).toHaveLength(5));
    expect(board.textContent).toContain('Patient 1');
    expect(board.textContent).not.toContain('Patient 6');
    const asked = h.calls.find((c) => c.cmd === 'list_upcoming_followups')!.args;
    const now = new Date();
    expect(asked).toEqual({ untilDate: new Date(now.getFullYear(), now.getMonth(), now.getDate(), 23, 59, 59, 999).toISOString(), assignedToStaffId: null });
  });

  it('lists the first five appointments awaiting my answer, each opening the schedule', async () => {
    const appt = (i: number, appointment_type: string | null, patient_id = `p${i}`) => ({
      id: `a${i}`, patient_id, date: `2026-03-1${i}`, start_time: `1${i}:30`, end_time: `1${i}:45`, status: 'scheduled', appointment_type,
      service_id: null, service_fee: null, notes: null, cancellation_reason: null, staff_id: 's1', assignment_status: 'pending',
      assigned_by: 'u2', assigned_at: '', created_at: '', updated_at: '', recurrence_pattern: null, recurrence_parent_id: null, reminder_minutes_before: null,
    });
    const h = renderDashboard({
      get_my_pending_assignments: () => [appt(1, 'consultation'), appt(2, null, 'gone'), appt(3, 'checkup', 'p1'), appt(4, 'x'), appt(5, 'x'), appt(6, 'x')],
      get_patient: ({ id }: Record<string, unknown>) => (id === 'gone' ? Promise.reject('Patient not found') : { id, first_name: 'Ana', last_name: String(id) }),
    });
    const board = await screen.findByRole('region', { name: 'Awaiting your acceptance' });
    await waitFor(() => expect(board.querySelectorAll('li')).toHaveLength(5));
    const rows = [...board.querySelectorAll('li')].map((li) => li.textContent);
    // The type as stored, the date in the page's language, the start on the 12-hour clock.
    expect(rows[0]).toMatch(/^Ana p1.*03\/11\/2026.*consultation.*11:30 AM$/);
    expect(rows[1]).toMatch(/^Unknown.*Unknown.*12:30 PM$/);
    expect(board.textContent).not.toContain('a6');
    expect(h.calls.filter((c) => c.cmd === 'get_patient' && c.args.id === 'p1')).toHaveLength(1);
    expect(h.calls.some((c) => c.cmd === 'get_patient' && c.args.id === 'p6')).toBe(false);
    expect(within(board).getByRole('button', { name: 'Open the schedule' })).toBeTruthy();
    fireEvent.click(board.querySelector<HTMLButtonElement>('li button')!);
    expect(screen.getByTestId('where').textContent).toBe('/appointments');
  });

  it.each([
    ['nothing waits', {}, 'u1', true],
    ['nobody is signed in', { get_my_pending_assignments: () => Promise.reject('never asked') }, null, false],
  ] as const)('says nothing is waiting when %s', async (_, handlers, userId, asked) => {
    const h = renderDashboard(handlers, userId);
    const board = await screen.findByRole('region', { name: 'Awaiting your acceptance' });
    expect(board.textContent).toContain('Nothing is waiting for your acceptance.');
    expect(h.calls.some((c) => c.cmd === 'get_my_pending_assignments')).toBe(asked);
  });

  it('asks for no assignment without the right to see appointments', async () => {
    const h = renderDashboard({ get_my_permissions: () => ['reports:view'] });
    await screen.findAllByRole('region', { name: 'Key figures' });
    expect(h.calls.some((c) => c.cmd === 'get_my_pending_assignments')).toBe(false);
  });

  it('says when no follow-up is due', async () => {
    renderDashboard();
    expect((await screen.findByRole('region', { name: 'Upcoming follow-ups' })).textContent).toContain('No follow-ups due');
  });

  it('hides and moves boards from the keyboard and keeps the layout per member', async () => {
    renderDashboard();
    await screen.findByRole('region', { name: 'Monthly trends' });
    fireEvent.click(screen.getByRole('button', { name: 'Board options: Top patients' }));
    fireEvent.click(screen.getByRole('button', { name: 'Move up' }));
    const order = () => [...document.querySelectorAll('[data-board]')].map((e) => e.getAttribute('data-board'));
    expect(order().indexOf('topPatients')).toBeLessThan(order().indexOf('topAppointmentTypes'));
    fireEvent.click(screen.getByRole('button', { name: 'Hide' }));
    expect(order()).not.toContain('topPatients');
    const stored = JSON.parse(window.localStorage.getItem(layoutKey('u1'))!);
    expect(stored.hidden).toEqual(['topPatients']);
  });
});

function renderReports(handlers = {}, specialties = '[]') {
  host = fakeHost({
    ...reportHandlers,
    get_report_summary: () => ({
      billed: [{ currency: 'MXN', amount: 180 }],
      collected: [{ currency: 'MXN', amount: 175 }],
      outstanding: [{ currency: 'MXN', amount: 5 }],
      credit: [],
      invoice_status: [{ status: 'paid', count: 2, totals: [{ currency: 'MXN', amount: 180 }] }],
      appointments: 5,
      completed: 3,
      cancelled: 1,
      no_show: 1,
      completion_rate: 100,
      by_status: [{ key: 'completed', count: 3 }],
      by_type: [{ key: '=cmd', count: 5 }],
      new_patients: 1,
      by_gender: [{ key: 'female', count: 1 }],
      by_age: [{ key: '0-17', count: 1 }],
      top_cities: [],
    }),
    'plugin:dialog|save': () => '/tmp/appointments_report.csv',
    write_text_file_to_path: () => null,
    get_practice_profile: () => ({ id: 'singleton', specialties, tooth_numbering: 'fdi', dental_image_types: null, document_categories: null }),
    get_member_specialty: () => null,
    ...handlers,
  });
  render(
    <MemoryRouter>
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <SpecialtyProvider userId="u1">
              <ReportsPage />
            </SpecialtyProvider>
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  return host;
}

describe('reports page', () => {
  it('asks the summary for the chosen range and exports the tab as CSV', async () => {
    const h = renderReports();
    await screen.findByText('Total revenue');
    const summaryCall = h.calls.find((c) => c.cmd === 'get_report_summary')!;
    expect(summaryCall.args.dateFrom).toMatch(/^\d{4}-\d{2}-01$/);
    fireEvent.click(screen.getByRole('button', { name: 'Appointments' }));
    fireEvent.click(screen.getByTestId('export-csv'));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'write_text_file_to_path')).toBe(true));
    const written = h.calls.find((c) => c.cmd === 'write_text_file_to_path')!.args.contents as string;
    expect(written.split('\n')[0]).toBe('Type,Count');
    expect(written).toContain(`"'=cmd",5`);
    expect(written).toMatch(/\nPeriod,"\d{4}-\d{2}-01 to \d{4}-\d{2}-\d{2}"\n$/);
  });

  it('refuses to export a tab whose data did not load', async () => {
    const h = renderReports({ get_top_services: () => Promise.reject('down') });
    await screen.findByText('Total revenue');
    fireEvent.click(screen.getByRole('button', { name: 'Services' }));
    fireEvent.click(screen.getByTestId('export-csv'));
    expect(await screen.findByText('Some figures did not load, so the report cannot be exported yet.')).toBeTruthy();
    expect(h.calls.some((c) => c.cmd === 'write_text_file_to_path')).toBe(false);
  });
});

const dentalReport = {
  planned_count: 3, approved_count: 2, completed_count: 5, cancelled_count: 1,
  planned_value: 300, approved_value: 250.5, completed_value: 1200, acceptance_rate: 0.7,
  billed_totals: [{ currency: 'mxn', amount: 900 }, { currency: 'USD', amount: 40 }],
};

describe('dental treatment report', () => {
  it('shows the tab only to a dental practice and reads the report when it opens', async () => {
    const plain = renderReports();
    await screen.findByText('Total revenue');
    await waitFor(() => expect(plain.calls.some((c) => c.cmd === 'get_practice_profile')).toBe(true));
    expect(screen.queryByRole('button', { name: 'Dental' })).toBeNull();
    plain.remove();
    document.body.innerHTML = '';

    const h = renderReports({ get_dental_report: () => dentalReport }, '["dental"]');
    await screen.findByText('Total revenue');
    expect(h.calls.some((c) => c.cmd === 'get_dental_report')).toBe(false);
    fireEvent.click(await screen.findByRole('button', { name: 'Dental' }));
    const body = await screen.findByTestId('dental-report');
    await waitFor(() => expect(body.textContent).toContain('70%'));
    expect(body.textContent).toContain('7 / 10');
    expect(body.textContent).toContain('USD');
    expect(within(body).getByRole('img', { name: 'Treatment items by status' })).toBeTruthy();
    const breakdown = within(body).getByRole('region', { name: 'Treatment items by status' });
    expect(breakdown.querySelectorAll('li')).toHaveLength(4);
    expect(breakdown.textContent).toMatch(/Cancelled1 \(9\.1%\)$/);
  });

  it('exports the report as it reads at the moment of export', async () => {
    let completed = 5;
    const h = renderReports({ get_dental_report: () => ({ ...dentalReport, completed_count: completed }), 'plugin:dialog|save': () => '/tmp/dental_report.csv' }, '["dental"]');
    fireEvent.click(await screen.findByRole('button', { name: 'Dental' }));
    await screen.findByTestId('dental-report');
    completed = 6;
    fireEvent.click(screen.getByTestId('export-csv'));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'write_text_file_to_path')).toBe(true));
    const written = h.calls.find((c) => c.cmd === 'write_text_file_to_path')!.args.contents as string;
    expect(written).toBe(
      [
        'Metric,Value',
        'Completed production,1200',
        'Billed to date (MXN),900',
        'Billed to date (USD),40',
        'Case acceptance,70%',
        'Planned,3',
        'Approved,2',
        'Completed,6',
        'Cancelled,1',
        '',
        'Period,"All time (not the selected date range)"',
        '',
      ].join('\n'),
    );
    expect(h.calls.find((c) => c.cmd === 'plugin:dialog|save')!.args).toMatchObject({ options: { defaultPath: 'dental_report.csv' } });
  });

  it.each([
    ['no billing yet: the practice currency at 0', { billed_totals: [] }, 'Billed to date (MXN),0', 'Case acceptance,70%'],
    ['an unreadable rate counts as none', { acceptance_rate: Number.NaN }, 'Billed to date (MXN),900', 'Case acceptance,0%'],
    ['a rate past one is capped', { acceptance_rate: 1.5 }, 'Billed to date (USD),40', 'Case acceptance,100%'],
  ])('%s', (_name, change, billed, acceptance) => {
    const t = (k: string) => ({ 'reports.csv.billedToDate': 'Billed to date', 'reports.csv.caseAcceptance': 'Case acceptance' })[k] ?? k;
    const lines = dentalCsvLines({ ...dentalReport, ...change }, t, 'MXN');
    expect(lines).toContain(billed);
    expect(lines).toContain(acceptance);
  });

  it('offers a retry when the report cannot be read', async () => {
    let fail = true;
    renderReports({ get_dental_report: () => (fail ? Promise.reject('database is busy') : dentalReport) }, '["dental"]');
    fireEvent.click(await screen.findByRole('button', { name: 'Dental' }));
    expect((await screen.findByText(/database is busy/)).textContent).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: /retry/i }));
    expect(await screen.findByTestId('dental-report')).toBeTruthy();
  });
});

describe('DMFT on the dental tab', () => {
  const finding = (id: string, tooth_fdi: number, condition_code: string, indication: string | null = null) => ({
    id, patient_id: 'x', tooth_fdi, surface: null, condition_code, status: 'present', appointment_id: null, detected_at: '2026-01-01T00:00:00Z',
    resolved_at: null, note: null, indication, treatment_item_id: null,
  });
  const people = [
    { id: 'p1', first_name: 'Ana', last_name: 'Ruiz' },
    { id: 'p2', first_name: 'Luis', last_name: 'Mora' },
  ];

  async function choose(name: string) {
    fireEvent.click(within(screen.getByRole('region', { name: 'DMFT' })).getByRole('button', { name: /^Patient:/ }));
    fireEvent.click(await screen.findByRole('option', { name }));
  }

  it('asks for a patient, then shows the chosen patient\'s figures; a late answer for an earlier choice is dropped', async () => {
    let releaseFirst: (v: unknown) => void = () => undefined;
    const h = renderReports(
      {
        get_dental_report: () => dentalReport,
        get_all_patients: () => ({ patients: people, total: 2 }),
        get_patient: ({ id }: Record<string, unknown>) => people.find((p) => p.id === id) ?? null,
        get_dental_conditions: ({ patientId }: Record<string, unknown>) =>
          patientId === 'p1'
            ? new Promise((resolve) => (releaseFirst = resolve))
            : [finding('a', 16, 'caries'), finding('b', 16, 'filling'), finding('c', 26, 'missing'), finding('d', 36, 'extract', 'other'), finding('e', 11, 'crown'), finding('f', 55, 'caries')],
      },
      '["dental"]',
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Dental' }));
    const section = await screen.findByRole('region', { name: 'DMFT' });
    expect(section.textContent).toContain('Select a patient to see their DMFT.');
    expect(h.calls.some((c) => c.cmd === 'get_dental_conditions')).toBe(false);

    await choose('Ana Ruiz');
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'get_dental_conditions' && c.args.patientId === 'p1')).toBe(true));
    await choose('Luis Mora');
    await waitFor(() => expect(within(section).getByTestId('dmft-total').textContent).toBe('3'));
    releaseFirst([finding('z', 17, 'caries'), finding('y', 18, 'caries')]);
    await new Promise((r) => setTimeout(r, 20));
    const figures = ['dmft-total', 'dmft-decayed', 'dmft-missing', 'dmft-filled'].map((id) => within(section).getByTestId(id).textContent);
    expect(figures).toEqual(['3', '1', '1', '1']);
    expect(section.textContent).toContain('Permanent teeth only');
    expect(section.textContent).toContain('Teeth charted before this was recorded still count.');
  });

  it('offers a retry when the chart cannot be read', async () => {
    let fail = true;
    renderReports(
      {
        get_dental_report: () => dentalReport,
        get_all_patients: () => ({ patients: people, total: 2 }),
        get_patient: () => people[0],
        get_dental_conditions: () => (fail ? Promise.reject('database is busy') : [finding('a', 21, 'veneer')]),
      },
      '["dental"]',
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Dental' }));
    const section = await screen.findByRole('region', { name: 'DMFT' });
    await choose('Ana Ruiz');
    expect(await within(section).findByText(/database is busy/)).toBeTruthy();
    fail = false;
    fireEvent.click(within(section).getByRole('button', { name: /retry/i }));
    await waitFor(() => expect(within(section).getByTestId('dmft-filled').textContent).toBe('1'));
  });
});

describe('audit trail', () => {
  it('names each record by its own words, a visit with its date and time, and cuts an id no words were found for', async () => {
    const { AuditTrail } = await import('../src/pages/settings/AuditTrail');
    const row = (id: string, type: string, entity: string) => ({
      id, user_id: null, actor_account_id: null, action: 'mutate', entity_type: type, entity_id: entity,
      old_values: null, new_values: null, ip_address: null, user_agent: null, created_at: '2026-12-29T17:00:00+00:00', username: null,
    });
    host = fakeHost({
      org_member_mirror_list: () => [],
      get_users: () => [],
      get_audit_logs: () => [row('a1', 'patient', 'p-ana'), row('a2', 'appointment', 'ap-1'), row('a3', 'invoice', '0f2a8b4c-aaaa-bbbb-cccc-1234567890ab')],
      get_audit_stats: () => ({ actions_breakdown: [], entity_breakdown: [], today_entries: 0, total_entries: 3 }),
      get_audit_record_labels: () => [
        { entity_type: 'patient', entity_id: 'p-ana', label: 'Ana Ruiz', date: null, time: null },
        { entity_type: 'appointment', entity_id: 'ap-1', label: 'Ana Ruiz', date: '2026-12-30', time: '11:00' },
      ],
    });
    render(
      <LanguageProvider>
        <AuditTrail />
      </LanguageProvider>,
    );
    expect(await screen.findByRole('cell', { name: 'Ana Ruiz · 12/30/2026 11:00 AM' })).toBeTruthy();
    expect(screen.getByRole('cell', { name: 'Ana Ruiz' })).toBeTruthy();
    expect(screen.getByRole('cell', { name: '0f2a8b4c…' })).toBeTruthy();
    expect(host.calls.find((c) => c.cmd === 'get_audit_record_labels')!.args).toEqual({
      records: [
        { entity_type: 'patient', entity_id: 'p-ana' },
        { entity_type: 'appointment', entity_id: 'ap-1' },
        { entity_type: 'invoice', entity_id: '0f2a8b4c-aaaa-bbbb-cccc-1234567890ab' },
      ],
    });
    expect(screen.getAllByText('12/29/2026 5:00 PM UTC')).toHaveLength(3);
  });

  it('sends the chosen local days as UTC bounds and pages by one extra row', async () => {
    const { AuditTrail, localDayBound } = await import('../src/pages/settings/AuditTrail');
    const entries = Array.from({ length: 51 }, (_, i) => ({
      id: `audit-${i}`, user_id: i === 2 ? 'usr_0002' : null, actor_account_id: i === 0 ? 'u-owner' : i === 1 ? 'usr_0009' : null, action: 'mutate',
      entity_type: i === 3 ? 'inventory_items' : 'patient', entity_id: `p${i}`,
      old_values: null, new_values: null, ip_address: null, user_agent: null, created_at: '2026-03-01T10:00:00+00:00', username: i === 2 ? 'usr_0002' : null,
    }));
    host = fakeHost({
      org_member_mirror_list: () => [{ qv_user_id: 'u-owner', email: 'ana@clinic.test', display_name: 'Ana Ruiz', role: 'owner', status: 'active', last_synced_at: '' }],
      get_users: () => [{ id: 'usr_0002', username: 'Luis Mora', email: null, staff_id: null, role: 'manager', permissions: [], is_active: true, last_login: null }],
      get_audit_logs: () => entries,
      get_audit_stats: () => ({ actions_breakdown: [{ action: 'mutate', count: 51 }], entity_breakdown: [{ count: 51, entity: 'patient' }], today_entries: 2, total_entries: 51 }),
    });
    render(
      <LanguageProvider>
        <AuditTrail />
      </LanguageProvider>,
    );
    // Members by name and record kinds in words, never the raw ids or table names.
    expect(await screen.findByText('Ana Ruiz')).toBeTruthy();
    expect(screen.getByText('Luis Mora')).toBeTruthy();
    expect(screen.getByText('A member no longer listed')).toBeTruthy();
    expect(screen.getByRole('cell', { name: 'Inventory item' })).toBeTruthy();
    for (const raw of ['u-owner', 'usr_0002', 'usr_0009', 'inventory_items']) expect(screen.queryByText(raw)).toBeNull();
    expect(screen.getAllByText('Created or changed')).toHaveLength(50);
    const args = host.calls.find((c) => c.cmd === 'get_audit_logs')!.args.filter as Record<string, unknown>;
    expect(args).toMatchObject({ limit: 51, offset: 0, entity_type: null });
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await waitFor(() => expect(host!.calls.filter((c) => c.cmd === 'get_audit_logs').at(-1)!.args.filter).toMatchObject({ offset: 50 }));
    expect(localDayBound('2026-03-01', false)).toBe(new Date(2026, 2, 1).toISOString());
    expect(localDayBound('2026-03-01', true)).toBe(new Date(2026, 2, 1, 23, 59, 59, 999).toISOString());
    expect(localDayBound('nonsense', true)).toBeNull();
  });

  it("opens one record's history in a dialog, in every state it can be in", async () => {
    const { AuditTrail } = await import('../src/pages/settings/AuditTrail');
    const entry = (id: string, entity_id: string | null, action: string, created_at: string, username: string | null) => ({
      id, user_id: null, actor_account_id: null, action, entity_type: 'patient', entity_id, old_values: null, new_values: null,
      ip_address: null, user_agent: null, created_at, username,
    });
    const histories: Record<string, unknown> = {
      p1: [entry('h2', 'p1', 'delete', '2026-03-02T09:30:00.123Z', 'ana'), entry('h1', 'p1', 'mutate', '2026-03-01T10:00:00Z', null)],
      p2: [],
      p3: [entry('h3', 'p3', 'mutate', '2026-03-01T11:00:00Z', 'luis')],
    };
    let p4Fails = true;
    host = fakeHost({
      get_audit_logs: () => [entry('a1', 'p1', 'mutate', '2026-03-01T10:00:00Z', null), entry('a2', 'p2', 'mutate', '2026-03-01T10:00:00Z', null),
        entry('a3', 'p3', 'mutate', '2026-03-01T10:00:00Z', null), entry('a4', 'p4', 'mutate', '2026-03-01T10:00:00Z', null), entry('a5', null, 'mutate', '2026-03-01T10:00:00Z', null)],
      get_audit_stats: () => ({ actions_breakdown: [], entity_breakdown: [], today_entries: 0, total_entries: 5 }),
      get_audit_logs_by_entity: ({ entityId }: Record<string, unknown>) =>
        entityId === 'p4' && p4Fails ? Promise.reject('database is busy') : (histories[entityId as string] ?? []),
    });
    render(
      <LanguageProvider>
        <AuditTrail />
      </LanguageProvider>,
    );
    const open = async (id: string) => {
      fireEvent.click(await screen.findByRole('button', { name: `History: Patient ${id}` }));
      return screen.findByRole('dialog');
    };
    // A row without a record has nothing to open.
    await screen.findByRole('button', { name: 'History: Patient p1' });
    expect(screen.getAllByRole('button', { name: /^History:/ })).toHaveLength(4);

    let dialog = await open('p1');
    expect(within(dialog).getByText('History of patient p1')).toBeTruthy();
    await waitFor(() => expect(within(dialog).getByText('2 changes')).toBeTruthy());
    const rows = within(within(dialog).getByTestId('record-history')).getAllByRole('row').slice(1).map((r) => r.textContent);
    expect(rows).toEqual(['03/02/2026 9:30 AM UTCDeletedana', '03/01/2026 10:00 AM UTCCreated or changedAutomatic']);
    expect(host.calls.find((c) => c.cmd === 'get_audit_logs_by_entity')!.args).toEqual({ entityType: 'patient', entityId: 'p1' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());

    dialog = await open('p2');
    expect(await within(dialog).findByText('No changes recorded')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));

    dialog = await open('p3');
    expect(await within(dialog).findByText('1 change')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));

    dialog = await open('p4');
    expect((await within(dialog).findByText(/Could not load the history/)).textContent).toContain('database is busy');
    p4Fails = false;
    fireEvent.click(within(dialog).getByRole('button', { name: /retry/i }));
    expect(await within(dialog).findByText('No changes recorded')).toBeTruthy();
  });
});
