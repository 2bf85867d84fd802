// The patient pickers of the records, chart, billing, dental chart and documents pages against a
// stand-in host: they ask the system for one page of matches at a time (never the whole register),
// an answer overtaken by later typing is dropped, a patient chosen by address is read by id and shown
// by name, and the trends and dental pickers put the patients with something to show first.
import type { ReactElement } from 'react';
import { act, cleanup, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { RecordsPage } from '../src/pages/records/RecordsPage';
import { GrowthPage } from '../src/pages/growth/GrowthPage';
import { ClinicalTrendsPage } from '../src/pages/trends/ClinicalTrendsPage';
import { BillingPage } from '../src/pages/billing/BillingPage';
import { OdontogramPage } from '../src/pages/odontogram/OdontogramPage';
import { DocumentsPage } from '../src/pages/documents/DocumentsPage';
import AppointmentsPage from '../src/pages/appointments/AppointmentsPage';
import { PICKER_LIMIT } from '../src/shared/PatientSelect';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, patientRegister, type FakeHost } from './fakeHost';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
const es = readCatalogue('es');
let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
  localStorage.removeItem('language');
});

const person = (id: string, first: string, last: string) => ({ id, first_name: first, last_name: last, gender: 'female', date_of_birth: '2020-01-01' });
const register = [
  person('p1', 'Lucía', 'Paredes'),
  person('p2', 'Ana', 'Álvarez'),
  person('p3', 'Marta', 'Ibáñez'),
  person('p4', 'Rosa', 'Díaz'),
];

// The system's side of a paged, searched list: every word must be in the name, case and accents aside.
const fold = (s: string) => s.normalize('NFD').replace(/\p{Diacritic}/gu, '').toLowerCase();
function pageOf(args: Record<string, unknown>) {
  const words = fold(String(args.query ?? '')).split(/\s+/).filter(Boolean);
  const page = args.page as { offset: number; limit: number } | undefined;
  const hits = register.filter((p) => words.every((w) => fold(`${p.first_name} ${p.last_name}`).includes(w)));
  return { patients: hits.slice(page?.offset ?? 0, (page?.offset ?? 0) + (page?.limit ?? hits.length)), total: hits.length };
}

function renderAt(path: string, page: ReactElement, handlers: Parameters<typeof fakeHost>[0] = {}) {
  host = fakeHost({
    get_my_permissions: () => null,
    get_patient: (args) => register.find((p) => p.id === args.id) ?? null,
    get_all_patients: pageOf,
    list_record_templates: () => [],
    get_records: () => ({ records: [], total: 0 }),
    get_records_by_patient: () => ({ records: [], total: 0 }),
    ...handlers,
  });
  render(
    <MemoryRouter initialEntries={[path]}>
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>{page}</ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  return host;
}

const options = () => within(screen.getByRole('listbox')).queryAllByRole('option').map((o) => o.textContent);

describe('patient pickers read the register a page at a time', () => {
  it('the records picker searches on the system side and filters the history by the chosen patient', async () => {
    const h = renderAt('/records', <RecordsPage />);
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: `${en['records.filterPatient']}: ${en['records.allPatients']}` }));
    await waitFor(() => expect(options()).toEqual([en['records.allPatients'], 'Lucía Paredes', 'Ana Álvarez', 'Marta Ibáñez', 'Rosa Díaz']));
    await user.type(screen.getByRole('searchbox', { name: en['dental.searchPatients'] }), 'alvarez');
    await waitFor(() => expect(options()).toEqual([en['records.allPatients'], 'Ana Álvarez']));
    await user.click(screen.getByRole('option', { name: 'Ana Álvarez' }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'get_records_by_patient' && c.args.patientId === 'p2')).toBe(true));
    expect(screen.getByRole('button', { name: `${en['records.filterPatient']}: Ana Álvarez` })).toBeTruthy();

    const lists = h.calls.filter((c) => c.cmd === 'get_all_patients');
    expect(lists.length).toBeGreaterThan(0);
    for (const c of lists) expect(c.args.page).toEqual({ offset: 0, limit: PICKER_LIMIT });
    expect(lists.map((c) => c.args.query ?? '')).toContain('alvarez');
  });

  it('drops an answer that later typing overtook', async () => {
    let releaseSlow: () => void = () => {};
    renderAt('/growth', <GrowthPage />, {
      get_all_patients: (args) => {
        if (args.query !== 'ma') return pageOf(args);
        // The answer for "ma" comes back only after the one for "mar".
        return new Promise((resolve) => {
          releaseSlow = () => resolve({ patients: [register[0]], total: 1 });
        });
      },
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: en['clinical.selectPatient'] }));
    const box = await screen.findByRole('searchbox', { name: en['dental.searchPatients'] });
    await user.type(box, 'ma');
    await waitFor(() => expect(host!.calls.some((c) => c.cmd === 'get_all_patients' && c.args.query === 'ma')).toBe(true));
    await user.type(box, 'r');
    await waitFor(() => expect(options()).toEqual([en['clinical.selectPatient'], 'Marta Ibáñez']));
    await act(async () => releaseSlow());
    await new Promise((r) => setTimeout(r, 50));
    expect(options()).toEqual([en['clinical.selectPatient'], 'Marta Ibáñez']);
  });

  it('the trends picker offers only the patients with values to draw, read by id', async () => {
    const h = renderAt('/trends', <ClinicalTrendsPage />, { get_patients_with_trendable_values: () => ['p3', 'p1'] });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: en['clinical.selectPatient'] }));
    await waitFor(() => expect(options()).toEqual([en['clinical.selectPatient'], 'Lucía Paredes', 'Marta Ibáñez']));
    expect(h.calls.filter((c) => c.cmd === 'get_all_patients')).toEqual([]);
    expect(new Set(h.calls.filter((c) => c.cmd === 'get_patient').map((c) => c.args.id))).toEqual(new Set(['p1', 'p3']));
  });
});

const noLedger = { invoices: [], total: 0, summary: { invoices: 0, drafts: 0, pending: 0, paid: 0, currencies: [] } };
const billing = {
  get_invoices: () => noLedger,
  get_deleted_patient_invoices: () => noLedger,
};
const wholeRegister = (h: FakeHost) => h.calls.filter((c) => c.cmd === 'get_all_patients' && (c.args.page as { limit?: number } | undefined)?.limit !== PICKER_LIMIT);

describe('billing, dental chart and documents pickers read the register a page at a time', () => {
  it('the billing filter shows the patient of the address by name, searches on the system side, and filters the ledger', async () => {
    const h = renderAt('/billing?patient=p3', <BillingPage />, billing);
    const user = userEvent.setup();
    const button = await screen.findByRole('button', { name: `${en['billing.filterPatient']}: Marta Ibáñez` });
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'get_invoices' && JSON.stringify(c.args).includes('p3'))).toBe(true));
    await user.click(button);
    await user.type(await screen.findByRole('searchbox', { name: en['dental.searchPatients'] }), 'DIAZ');
    await waitFor(() => expect(options()).toEqual([en['billing.filterAllPatients'], 'Rosa Díaz']));
    await user.keyboard('{ArrowDown}{Enter}');
    expect(await screen.findByRole('button', { name: `${en['billing.filterPatient']}: Rosa Díaz` })).toBeTruthy();
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'get_invoices' && JSON.stringify(c.args).includes('p4'))).toBe(true));
    expect(wholeRegister(h)).toEqual([]);
  });

  it('the billing filter drops a patient that does not exist', async () => {
    const h = renderAt('/billing?patient=gone', <BillingPage />, billing);
    expect(await screen.findByRole('button', { name: `${en['billing.filterPatient']}: ${en['billing.filterAllPatients']}` })).toBeTruthy();
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'get_patient' && c.args.id === 'gone')).toBe(true));
    await waitFor(() => {
      const last = h.calls.filter((c) => c.cmd === 'get_invoices').at(-1);
      expect(JSON.stringify(last?.args)).not.toContain('gone');
    });
  });

  it('the invoice form opens on the filtered patient and searches for another, in Spanish', async () => {
    localStorage.setItem('language', 'es');
    const h = renderAt('/billing?patient=p1', <BillingPage />, { ...billing, get_pending_billing: () => [] });
    const user = userEvent.setup();
    await screen.findByRole('button', { name: `${es['billing.filterPatient']}: Lucía Paredes` });
    await user.click(screen.getAllByRole('button', { name: es['billing.newInvoice'] })[0]!);
    const dialog = await screen.findByRole('dialog', { name: es['billing.createInvoice'] });
    const picker = within(dialog).getByRole('button', { name: `${es['billing.patientRequiredLabel']}: Lucía Paredes` });
    await user.click(picker);
    await user.type(within(dialog).getByRole('searchbox', { name: es['dental.searchPatients'] }), 'ana alv');
    await waitFor(() => expect(within(dialog).queryAllByRole('option').map((o) => o.textContent)).toEqual(['Ana Álvarez']));
    await user.keyboard('{Enter}');
    expect(await within(dialog).findByRole('button', { name: `${es['billing.patientRequiredLabel']}: Ana Álvarez` })).toBeTruthy();
    // The form is still open: the Escape and Enter of the picker stay in it.
    expect(screen.getByRole('dialog', { name: es['billing.createInvoice'] })).toBeTruthy();
    expect(h.calls.filter((c) => c.cmd === 'get_all_patients').map((c) => c.args.query ?? '')).toContain('ana alv');
    expect(wholeRegister(h)).toEqual([]);
  });

  it('the dental chart picker puts the charted patients first and finds the others by searching', async () => {
    const h = renderAt('/odontogram?patient=p4', <OdontogramPage />, { get_patients_with_odontograms: () => ['p3', 'p2'] });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: `${en['dental.selectPatient']}: Rosa Díaz` }));
    const groups = () => screen.getAllByRole('presentation').filter((li) => li.classList.contains('patient-select-group')).map((li) => li.textContent);
    await waitFor(() =>
      expect(options()).toEqual([en['dental.selectPatient'], 'Ana Álvarez', 'Marta Ibáñez', 'Lucía Paredes', 'Rosa Díaz']),
    );
    expect(groups()).toEqual([en['dental.groupCharted'], en['dental.groupUncharted']]);
    await user.type(screen.getByRole('searchbox', { name: en['dental.searchPatients'] }), 'a');
    await user.type(screen.getByRole('searchbox', { name: en['dental.searchPatients'] }), 'r');
    // "ar": the charted patients matched here (accents aside), then the system's matches not charted.
    await waitFor(() => expect(options()).toEqual([en['dental.selectPatient'], 'Ana Álvarez', 'Marta Ibáñez', 'Lucía Paredes']));
    expect(groups()).toEqual([en['dental.groupCharted'], en['dental.groupUncharted']]);
    await user.click(screen.getByRole('option', { name: 'Lucía Paredes' }));
    expect(await screen.findByRole('button', { name: `${en['dental.selectPatient']}: Lucía Paredes` })).toBeTruthy();
    expect(new Set(h.calls.filter((c) => c.cmd === 'get_patient').map((c) => c.args.id))).toEqual(new Set(['p2', 'p3', 'p4', 'p1']));
    expect(wholeRegister(h)).toEqual([]);
  });

  it('the documents page reads only the patients its page names, and the upload picker searches', async () => {
    const doc = (id: string, patient: string | null) => ({
      id,
      patient_id: patient,
      filename: `${id}.pdf`,
      original_filename: `${id}.pdf`,
      file_path: `${id}.pdf`,
      file_type: 'pdf',
      file_size: 10,
      mime_type: null,
      category: 'general',
      description: null,
      uploaded_at: '2024-05-01 13:45:07',
      attachment_id: `a-${id}`,
      sha256: 'f'.repeat(64),
    });
    const h = renderAt('/documents', <DocumentsPage />, {
      get_documents: () => ({ documents: [doc('d1', 'p2'), doc('d2', null), doc('d3', 'p2')], total: 3 }),
    });
    const user = userEvent.setup();
    expect((await screen.findAllByText(`${en['documents.patient']}: Ana Álvarez`)).length).toBe(2);
    expect(h.calls.filter((c) => c.cmd === 'get_patient').map((c) => c.args.id)).toEqual(['p2']);
    await user.click(screen.getAllByRole('button', { name: en['documents.addDocument'] })[0]!);
    const dialog = await screen.findByRole('dialog');
    await user.click(within(dialog).getByRole('button', { name: `${en['documents.assignToPatientOptional']}: ${en['documents.noPatientAssigned']}` }));
    await user.type(within(dialog).getByRole('searchbox', { name: en['dental.searchPatients'] }), 'iba');
    await waitFor(() => expect(options()).toEqual([en['documents.noPatientAssigned'], 'Marta Ibáñez']));
    await user.click(within(dialog).getByRole('option', { name: 'Marta Ibáñez' }));
    expect(within(dialog).getByRole('button', { name: `${en['documents.assignToPatientOptional']}: Marta Ibáñez` })).toBeTruthy();
    expect(wholeRegister(h)).toEqual([]);
  });
});

describe('the booking form picker', () => {
  const staffRoom = {
    get_users: () => [{ id: 'u1', username: 'drlopez' }],
    org_member_mirror_list: () => [],
    list_operatories: () => [],
    get_appointments_by_date: () => [],
    get_appointments: () => [],
    check_appointment_conflicts: () => [],
    get_my_pending_assignments: () => [],
  };
  const booking = [
    { id: 'p1', first_name: 'Ana', last_name: 'Ruiz', is_active: 1 },
    { id: 'p2', first_name: 'Ana', last_name: 'Mora', is_active: 0 },
    { id: 'p3', first_name: 'Luis', last_name: 'Peña', is_active: 1 },
  ];

  it('offers only active patients, searched on the system side, and never reads the register', async () => {
    const h = renderAt('/appointments?action=new&patient=p3', <AppointmentsPage />, { ...staffRoom, ...patientRegister(booking) });
    const user = userEvent.setup();
    const dialog = await screen.findByRole('dialog');
    const picker = within(dialog).getByRole('button', { name: new RegExp(`^${en['appointments.patient']}`) });
    await waitFor(() => expect(picker.textContent).toBe('Luis Peña'));
    await user.click(picker);
    await user.type(within(dialog).getByRole('searchbox', { name: en['dental.searchPatients'] }), 'ana');
    await waitFor(() => expect(options()).toEqual([en['appointments.selectPatient'], 'Ana Ruiz']));
    await user.keyboard('{ArrowDown}{Enter}');
    await waitFor(() => expect(picker.textContent).toBe('Ana Ruiz'));
    expect(h.calls.some((c) => c.cmd === 'search_patients' && c.args.query === 'ana')).toBe(true);
    expect(h.calls.filter((c) => c.cmd === 'get_all_patients')).toEqual([]);
  });

  it('does not keep a patient of the address who is no longer active or does not exist', async () => {
    for (const id of ['p2', 'gone']) {
      const h = renderAt(`/appointments?action=new&patient=${id}`, <AppointmentsPage />, { ...staffRoom, ...patientRegister(booking) });
      const dialog = await screen.findByRole('dialog');
      await waitFor(() => expect(h.calls.some((c) => c.cmd === 'get_patient' && c.args.id === id)).toBe(true));
      const picker = within(dialog).getByRole('button', { name: new RegExp(`^${en['appointments.patient']}`) });
      await waitFor(() => expect(picker.textContent).toBe(en['appointments.selectPatient']));
      cleanup();
      host?.remove();
      host = null;
    }
  });
});
