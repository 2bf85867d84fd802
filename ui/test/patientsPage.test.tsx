import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { PatientsPage, SEARCH_DELAY_MS, patientChange } from '../src/pages/patients/PatientsPage';
import { emit } from '../src/shell/bridge';
import { createInput, emptyForm, formFromPatient, mergeRemote, updateInput, type Patient } from '../src/pages/patients/patientForm';
import {
  identifierCategory,
  identifierGroups,
  identifierLabel,
  legacyTaxId,
  readIdentifiers,
} from '../src/pages/patients/patientIdentifierTypes';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, failWith, type FakeHost } from './fakeHost';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
const es = readCatalogue('es');

// A stored patient as the system answers it: every field present, null where nothing was given.
function stored(fields: Partial<Patient> & Pick<Patient, 'id' | 'first_name' | 'last_name'>): Patient {
  const blank = Object.fromEntries(
    ['email', 'phone', 'date_of_birth', 'gender', 'address', 'city', 'postal_code', 'country', 'id_type', 'id_number',
     'identifiers', 'fiscal_rfc', 'fiscal_name', 'fiscal_postal_code', 'fiscal_regimen', 'fiscal_uso_cfdi', 'blood_type',
     'allergies', 'emergency_contact_name', 'emergency_contact_phone', 'insurance_provider', 'insurance_number',
     'is_active', 'notes'].map((k) => [k, null]),
  );
  return { ...blank, created_at: '2025-01-01T00:00:00+00:00', updated_at: '2025-01-01T00:00:00+00:00', ...fields } as Patient;
}

const ana: Patient = stored({
  id: 'p-ana',
  first_name: 'Ana',
  last_name: 'Ruiz',
  email: 'ana@correo.mx',
  phone: '5512345678',
  date_of_birth: '1990-03-04',
  gender: 'Female',
  city: 'Puebla',
  is_active: 1,
  identifiers: '[{"type":"CURP","value":"RUAA900304MPLZNN01"}]',
});
const luis: Patient = stored({ id: 'p-luis', first_name: 'Luis', last_name: 'Soto', is_active: 0, phone: '', email: null });

describe('identifier types', () => {
  it('labels, categories and groups', () => {
    expect(identifierLabel('RFC', 'en')).toBe('RFC (Mexico, SAT)');
    expect(identifierLabel('RFC', 'es')).toBe('RFC (México, SAT)');
    expect(identifierLabel('INE', 'fr')).toBe('Credencial INE/IFE (México)');
    expect(identifierLabel('XYZ', 'en')).toBe('XYZ');
    expect(identifierCategory('NSS')).toBe('health');
    expect(identifierCategory('nss')).toBeUndefined();
    expect(identifierGroups().map((g) => [g.category, g.types.length])).toEqual([
      ['tax', 12],
      ['government', 8],
      ['health', 2],
      ['other', 1],
    ]);
  });

  it.each([
    ['a stored list', { identifiers: '[{"type":"CURP","value":"X"},{"type":1,"value":"bad"},"loose"]' }, [{ type: 'CURP', value: 'X' }]],
    ['no list, id_number with a blank type', { identifiers: null, id_type: ' ', id_number: '123' }, [{ type: 'OTHER', value: '123' }]],
    ['text that is not a list', { identifiers: '{', id_type: ' RFC ', id_number: 'ABC' }, [{ type: 'RFC', value: 'ABC' }]],
    ['nothing', { identifiers: '', id_number: '  ' }, []],
  ])('reads %s', (_name, patient, expected) => {
    expect(readIdentifiers(patient)).toEqual(expected);
  });

  it('keeps at most ten stored entries', () => {
    const many = JSON.stringify(Array.from({ length: 12 }, (_, i) => ({ type: 'OTHER', value: String(i) })));
    expect(readIdentifiers({ identifiers: many })).toHaveLength(10);
  });

  it('takes the first filled tax identifier as the primary pair', () => {
    expect(legacyTaxId([{ type: 'CURP', value: 'C1' }, { type: 'RFC', value: ' R1 ' }])).toEqual({ id_type: 'RFC', id_number: 'R1' });
    expect(legacyTaxId([{ type: 'RFC', value: ' ' }, { type: 'PASSPORT', value: 'P' }])).toEqual({ id_type: '', id_number: '' });
  });
});

describe('patient form records', () => {
  it('sends empty texts as null on create and keeps only typed, filled identifiers', () => {
    const form = { ...emptyForm(), first_name: 'Ana', last_name: 'Ruiz' };
    const input = createInput(form, [
      { type: 'CURP', value: ' C1 ' },
      { type: 'RFC', value: 'R1' },
      { type: 'NSS', value: '  ' },
    ]);
    expect(input.email).toBeNull();
    expect(input.country).toBeNull();
    expect(input.identifiers).toBe('[{"type":"CURP","value":"C1"},{"type":"RFC","value":"R1"}]');
    expect([input.id_type, input.id_number]).toEqual(['RFC', 'R1']);
  });

  it('sends only the changed fields on update, keeping an emptied text as ""', () => {
    const snapshot = { form: formFromPatient(ana), identifiers: readIdentifiers(ana) };
    expect(updateInput(snapshot, snapshot.form, snapshot.identifiers)).toEqual({});
    expect(updateInput(snapshot, { ...snapshot.form, email: '', is_active: 0 }, snapshot.identifiers)).toEqual({ email: '', is_active: 0 });
    expect(updateInput(snapshot, snapshot.form, [...snapshot.identifiers, { type: 'RFC', value: 'RUAA900304AB1' }])).toEqual({
      identifiers: '[{"type":"CURP","value":"RUAA900304MPLZNN01"},{"type":"RFC","value":"RUAA900304AB1"}]',
      id_type: 'RFC',
      id_number: 'RUAA900304AB1',
    });
  });

  it('merges a remote change into an open form', () => {
    const snapshot = { form: formFromPatient(ana), identifiers: readIdentifiers(ana) };
    const editing = { form: { ...snapshot.form, email: 'nuevo@correo.mx' }, identifiers: snapshot.identifiers };

    const phoneOnly = mergeRemote(snapshot, editing, { ...ana, phone: '5599999999' });
    expect([phoneOnly.form.phone, phoneOnly.form.email, phoneOnly.changed, phoneOnly.conflict]).toEqual([
      '5599999999',
      'nuevo@correo.mx',
      true,
      false,
    ]);
    expect(phoneOnly.snapshot.form.phone).toBe('5599999999');

    const both = mergeRemote(snapshot, editing, { ...ana, phone: '5599999999', email: 'otro@correo.mx' });
    expect([both.form.email, both.conflict]).toEqual(['nuevo@correo.mx', true]);
    expect(updateInput(both.snapshot, both.form, both.identifiers)).toEqual({ email: 'nuevo@correo.mx' });
  });

  it.each([
    ['a number typed before its type is chosen', { type: '', value: 'DIRR900101AB1' }],
    ['a type chosen before its number is typed', { type: 'RFC', value: '' }],
  ])('keeps an identifier row with %s when the identifiers change elsewhere', (_name, row) => {
    const snapshot = { form: formFromPatient(ana), identifiers: readIdentifiers(ana) };
    const rows = [...snapshot.identifiers, row];
    const m = mergeRemote(snapshot, { form: snapshot.form, identifiers: rows }, { ...ana, identifiers: '[{"type":"NSS","value":"12345678901"}]' });
    expect([m.identifiers, m.changed, m.conflict]).toEqual([rows, true, true]);
  });
});

function page(answer: Patient[], total = answer.length) {
  return { patients: answer, total };
}

let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
  vi.useRealTimers();
});

function renderPage(handlers: Parameters<typeof fakeHost>[0], path = '/patients') {
  host = fakeHost({ get_my_permissions: () => null, ...handlers });
  render(
    <MemoryRouter initialEntries={[path]}>
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <PatientsPage />
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  return host;
}

const calls = (h: FakeHost, cmd: string) => h.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('PatientsPage', () => {
  it('loads the first page of active patients and pages on the system side', async () => {
    const h = renderPage({
      get_patients: (args) => {
        const offset = (args.page as { offset: number }).offset;
        return page(offset === 0 ? [ana] : [luis], 30);
      },
    });
    // The name opens the patient's chart.
    expect(await screen.findByText('Ana Ruiz')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Ana Ruiz' }).getAttribute('href')).toBe('/patients/p-ana');
    const row = screen.getByText('Ana Ruiz').closest('tr') as HTMLElement;
    expect(within(row).getByText('ana@correo.mx')).toBeTruthy();
    expect(within(row).getByText('Puebla')).toBeTruthy();
    expect(within(row).getByText('03/04/1990')).toBeTruthy();
    expect(screen.getByText('30 patients')).toBeTruthy();
    expect(calls(h, 'get_patients')).toEqual([{ page: { offset: 0, limit: 25 } }]);

    const pager = screen.getByRole('navigation', { name: 'Patient pages' });
    expect(within(pager).getByText('Page 1 of 2')).toBeTruthy();
    await userEvent.click(within(pager).getByRole('button', { name: 'Next' }));
    expect(await screen.findByText('Luis Soto')).toBeTruthy();
    expect(screen.getByText('Inactive')).toBeTruthy();
    // Moving forward continues after the shown page's last row; the offset still names the page.
    expect(calls(h, 'get_patients').at(-1)).toEqual({
      page: { offset: 25, limit: 25 },
      after: { last_name: 'Ruiz', first_name: 'Ana', id: 'p-ana', updated_at: '2025-01-01T00:00:00+00:00' },
    });

    // Another source starts again from its first page.
    h.on('get_all_patients', () => page([ana, luis]));
    await userEvent.click(screen.getByRole('checkbox', { name: 'Show inactive' }));
    await waitFor(() => expect(calls(h, 'get_all_patients')).toEqual([{ page: { offset: 0, limit: 25 } }]));
  });

  it('continues after the last row when moving forward, and by offset otherwise', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const mara = stored({ id: 'p-mara', first_name: 'Mara', last_name: 'Vela', updated_at: '2025-02-02T00:00:00+00:00' });
    const byOffset = [[ana], [luis], [mara]];
    const answer = (args: Record<string, unknown>) => page(byOffset[(args.page as { offset: number }).offset / 25] ?? [], 60);
    const h = renderPage({ get_patients: answer, search_patients: answer, get_archived_patients: answer });
    await act(() => vi.advanceTimersByTimeAsync(0));
    const pager = () => within(screen.getByRole('navigation', { name: 'Patient pages' }));
    const key = (p: Patient) => ({ last_name: p.last_name, first_name: p.first_name, id: p.id, updated_at: p.updated_at });

    fireEvent.click(pager().getByRole('button', { name: 'Next' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(pager().getByRole('button', { name: 'Next' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('Mara Vela')).toBeTruthy();
    fireEvent.click(pager().getByRole('button', { name: 'Previous' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('Luis Soto')).toBeTruthy();
    expect(calls(h, 'get_patients')).toEqual([
      { page: { offset: 0, limit: 25 } },
      { page: { offset: 25, limit: 25 }, after: key(ana) },
      { page: { offset: 50, limit: 25 }, after: key(luis) },
      { page: { offset: 25, limit: 25 } },
    ]);

    // A search pages forward the same way, with its text.
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'a' } });
    await act(() => vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS));
    fireEvent.click(pager().getByRole('button', { name: 'Next' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(calls(h, 'search_patients')).toEqual([
      { query: 'a', page: { offset: 0, limit: 25 } },
      { query: 'a', page: { offset: 25, limit: 25 }, after: key(ana) },
    ]);
    // The archived list's key leads with the row's change time.
    fireEvent.click(screen.getByRole('checkbox', { name: 'Removed patients' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(pager().getByRole('button', { name: 'Next' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(calls(h, 'get_archived_patients').at(-1)).toEqual({ query: 'a', page: { offset: 25, limit: 25 }, after: key(ana) });
  });

  it('turns a page by offset while the page before it is still loading', async () => {
    let release: ((v: unknown) => void) | null = null;
    const h = renderPage({
      get_patients: (args) => {
        const offset = (args.page as { offset: number }).offset;
        if (offset === 25) return new Promise((resolve) => (release = resolve));
        return page(offset === 0 ? [ana] : [luis], 60);
      },
    });
    expect(await screen.findByText('Ana Ruiz')).toBeTruthy();
    const pager = within(screen.getByRole('navigation', { name: 'Patient pages' }));
    fireEvent.click(pager.getByRole('button', { name: 'Next' }));
    await waitFor(() => expect(calls(h, 'get_patients')).toHaveLength(2));
    // The rows shown are still the first page's: its last row is no key for the third page.
    fireEvent.click(pager.getByRole('button', { name: 'Next' }));
    await waitFor(() => expect(calls(h, 'get_patients')).toHaveLength(3));
    expect(calls(h, 'get_patients')[2]).toEqual({ page: { offset: 50, limit: 25 } });
    await act(async () => release?.(page([luis], 60)));
    expect(await screen.findByText('Luis Soto')).toBeTruthy();
  });

  it('stays on the page turned to right after the list opened', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const h = renderPage({ get_patients: (args) => page((args.page as { offset: number }).offset === 0 ? [ana] : [luis], 30) });
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(within(screen.getByRole('navigation', { name: 'Patient pages' })).getByRole('button', { name: 'Next' }));
    await act(() => vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS));
    expect(screen.getByText('Luis Soto')).toBeTruthy();
    expect(calls(h, 'get_patients').map((a) => (a.page as { offset: number }).offset)).toEqual([0, 25]);
  });

  it('debounces the search, sends it as typed and drops a stale answer', async () => {
    let release: ((v: unknown) => void) | null = null;
    const h = renderPage({
      get_patients: () => page([ana, luis]),
      search_patients: (args) =>
        args.query === 'Ru'
          ? new Promise((resolve) => {
              release = resolve;
            })
          : page([ana]),
    });
    await screen.findByText('Ana Ruiz');
    const box = screen.getByRole('searchbox', { name: 'Search patients' });
    await userEvent.type(box, 'Ru');
    await waitFor(() => expect(calls(h, 'search_patients')).toHaveLength(1));
    expect(calls(h, 'search_patients')[0]).toEqual({ query: 'Ru', page: { offset: 0, limit: 25 } });
    await userEvent.type(box, 'i');
    await waitFor(() => expect(calls(h, 'search_patients')).toHaveLength(2));
    await waitFor(() => expect(screen.queryByText('Luis Soto')).toBeNull());
    await act(async () => release?.(page([luis])));
    expect(screen.queryByText('Luis Soto')).toBeNull();
    expect(screen.getByText('Ana Ruiz')).toBeTruthy();
  });

  it('switches to the removed list, which only offers Restore', async () => {
    const h = renderPage({
      get_patients: () => page([ana]),
      get_archived_patients: () => page([luis]),
      restore_patient: () => false,
    });
    await screen.findByText('Ana Ruiz');
    await userEvent.click(screen.getByRole('checkbox', { name: 'Removed patients' }));
    expect(await screen.findByText('Luis Soto')).toBeTruthy();
    expect((screen.getByRole('checkbox', { name: 'Show inactive' }) as HTMLInputElement).disabled).toBe(true);
    expect(screen.getByText(/These patients were removed from the practice/)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Edit' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Delete' })).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Restore' }));
    const dialog = await screen.findByRole('alertdialog');
    expect(within(dialog).getByText(/Restore Luis Soto\? The chart returns/)).toBeTruthy();
    await userEvent.click(within(dialog).getByRole('button', { name: 'Restore' }));
    expect(await screen.findByText('That patient is no longer in the removed list.')).toBeTruthy();
    expect(calls(h, 'restore_patient')).toEqual([{ id: 'p-luis' }]);
  });

  it('registers a patient with a CURP and an RFC, refusing an untyped identifier first', async () => {
    const h = renderPage({
      get_patients: () => page([]),
      create_patient: (args) => ({ ...(args.input as object), id: 'p-new', is_active: 1 }),
    });
    await userEvent.click(await screen.findByRole('button', { name: 'Add Patient' }));
    const dialog = screen.getByRole('dialog', { name: 'New Patient' });
    await userEvent.type(within(dialog).getByLabelText(/First Name/), 'Rosa');
    await userEvent.type(within(dialog).getByLabelText(/Last Name/), 'Díaz');
    await userEvent.click(within(dialog).getByRole('button', { name: '+ Add ID' }));
    await userEvent.type(within(dialog).getByRole('textbox', { name: 'ID number' }), 'DIRR900101MDFZSS09');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Create' }));
    expect(await screen.findByText('Choose an ID type for each identifier you fill in.')).toBeTruthy();
    expect(calls(h, 'create_patient')).toHaveLength(0);

    await userEvent.selectOptions(within(dialog).getByRole('combobox', { name: 'ID type' }), 'CURP');
    await userEvent.click(within(dialog).getByRole('button', { name: '+ Add ID' }));
    const types = within(dialog).getAllByRole('combobox', { name: 'ID type' });
    await userEvent.selectOptions(types[1], 'RFC');
    await userEvent.type(within(dialog).getAllByRole('textbox', { name: 'ID number' })[1], ' DIRR900101AB1 ');
    expect(within(dialog).getByText('2/10')).toBeTruthy();
    await userEvent.click(within(dialog).getByRole('button', { name: 'Create' }));

    await waitFor(() => expect(calls(h, 'create_patient')).toHaveLength(1));
    const input = calls(h, 'create_patient')[0].input as Record<string, unknown>;
    expect(input).toMatchObject({
      first_name: 'Rosa',
      last_name: 'Díaz',
      email: null,
      id_type: 'RFC',
      id_number: 'DIRR900101AB1',
      identifiers: '[{"type":"CURP","value":"DIRR900101MDFZSS09"},{"type":"RFC","value":"DIRR900101AB1"}]',
    });
    expect(await screen.findByText('Rosa Díaz has been added')).toBeTruthy();
    expect(screen.queryByRole('dialog', { name: 'New Patient' })).toBeNull();
  });

  it('checks the form rules before saving', async () => {
    const h = renderPage({ get_patients: () => page([]), create_patient: () => ana });
    await userEvent.click(await screen.findByRole('button', { name: 'Add Patient' }));
    const dialog = screen.getByRole('dialog', { name: 'New Patient' });
    await userEvent.type(within(dialog).getByLabelText(/First Name/), 'A');
    await userEvent.type(within(dialog).getByLabelText(/^Email/), 'no-at-sign');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Create' }));
    expect(await screen.findByText('Please fix the errors in the form')).toBeTruthy();
    expect(within(dialog).getByText('Invalid format')).toBeTruthy();
    expect(calls(h, 'create_patient')).toHaveLength(0);
  });

  it('saves an untouched edit as an empty input and shows a failure without closing', async () => {
    const h = renderPage({ get_patients: () => page([ana]), update_patient: () => ({ ...ana }) });
    await screen.findByText('Ana Ruiz');
    await userEvent.click(screen.getByRole('button', { name: 'Edit' }));
    const dialog = screen.getByRole('dialog', { name: 'Edit Patient' });
    expect((within(dialog).getByRole('checkbox', { name: 'Active patient' }) as HTMLInputElement).checked).toBe(true);
    await userEvent.click(within(dialog).getByRole('button', { name: 'Update' }));
    await waitFor(() => expect(calls(h, 'update_patient')).toEqual([{ id: 'p-ana', input: {} }]));

    h.on('update_patient', failWith('Patient not found'));
    await userEvent.click(screen.getByRole('button', { name: 'Edit' }));
    const again = screen.getByRole('dialog', { name: 'Edit Patient' });
    fireEvent.change(within(again).getByLabelText(/^City/), { target: { value: '' } });
    await userEvent.click(within(again).getByRole('button', { name: 'Update' }));
    expect(await screen.findByText('Failed to save patient')).toBeTruthy();
    expect(calls(h, 'update_patient').at(-1)).toEqual({ id: 'p-ana', input: { city: '' } });
    expect(screen.getByRole('dialog', { name: 'Edit Patient' })).toBeTruthy();
  });

  it('shows a failed load with its message and retries', async () => {
    let fail = true;
    renderPage({ get_patients: () => (fail ? Promise.reject('disk I/O error') : page([ana])) });
    expect(await screen.findByText('Failed to load patients: disk I/O error')).toBeTruthy();
    fail = false;
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByText('Ana Ruiz')).toBeTruthy();
  });

  it('opens the form named by the link once the list has loaded', async () => {
    const h = renderPage({ get_patients: () => page([ana]), get_patient: () => null }, '/patients?edit=p-gone');
    expect(await screen.findByText('That patient could not be opened for editing.')).toBeTruthy();
    expect(calls(h, 'get_patient')).toEqual([{ id: 'p-gone' }]);
  });

  it('brings a change from another workstation into the open form', async () => {
    let stored: Patient = { ...ana };
    const h = renderPage({ get_patients: () => page([stored]), get_patient: () => stored, update_patient: (args) => ({ ...stored, ...(args.input as object) }) });
    await screen.findByText('Ana Ruiz');
    await userEvent.click(screen.getByRole('button', { name: 'Edit' }));
    const dialog = screen.getByRole('dialog', { name: 'Edit Patient' });
    const email = within(dialog).getByLabelText(/^Email/) as HTMLInputElement;
    await userEvent.clear(email);
    await userEvent.type(email, 'rosa@correo.mx');

    stored = { ...stored, phone: '5599999999' };
    await act(async () => emit('sync://data-updated', { entityType: 'appointment', entityId: 'x' }));
    await act(async () => emit('sync://data-updated', { entityType: 'patient', entityId: 'p-ana' }));
    await waitFor(() => expect((within(dialog).getByLabelText(/^Phone/) as HTMLInputElement).value).toBe('5599999999'));
    expect(within(dialog).getByText(/Another workstation updated this patient/)).toBeTruthy();
    expect(within(dialog).queryByText(/Some fields you edited were also changed there/)).toBeNull();

    stored = { ...stored, email: 'otra@correo.mx' };
    await act(async () => emit('sync://data-updated', JSON.stringify({ entityTypes: ['patient'] })));
    expect(await within(dialog).findByText(/Some fields you edited were also changed there/)).toBeTruthy();
    expect(email.value).toBe('rosa@correo.mx');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Update' }));
    await waitFor(() => expect(calls(h, 'update_patient')).toEqual([{ id: 'p-ana', input: { email: 'rosa@correo.mx' } }]));
    expect(calls(h, 'get_patient')).toHaveLength(2);
  });

  it('keeps an ID number typed into a new row when another workstation changes the identifiers', async () => {
    let stored: Patient = { ...ana };
    renderPage({ get_patients: () => page([stored]), get_patient: () => stored });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: 'Edit' }));
    const dialog = screen.getByRole('dialog', { name: 'Edit Patient' });
    await user.click(within(dialog).getByRole('button', { name: '+ Add ID' }));
    await user.type(within(dialog).getAllByRole('textbox', { name: 'ID number' })[1]!, 'RUAA900304AB1');
    stored = { ...stored, identifiers: '[{"type":"CURP","value":"RUAA900304MPLZNN01"},{"type":"NSS","value":"12345678901"}]' };
    await act(async () => emit('sync://data-updated', { entityType: 'patient', entityId: 'p-ana' }));
    expect(await within(dialog).findByText(/Some fields you edited were also changed there/)).toBeTruthy();
    const numbers = within(dialog).getAllByRole('textbox', { name: 'ID number' }).map((el) => (el as HTMLInputElement).value);
    expect(numbers).toEqual(['RUAA900304MPLZNN01', 'RUAA900304AB1']);
  });

  it('keeps a form opened while the linked patient was still being read', async () => {
    let answer: (p: Patient) => void = () => undefined;
    const h = renderPage({ get_patients: () => page([]), get_patient: () => new Promise((resolve) => (answer = resolve)) }, '/patients?edit=p-ana');
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: 'Add Patient' }));
    await user.type(within(screen.getByRole('dialog', { name: 'New Patient' })).getByLabelText(/First Name/), 'Rosa');
    await waitFor(() => expect(calls(h, 'get_patient')).toEqual([{ id: 'p-ana' }]));
    await act(async () => answer(ana));
    const dialog = screen.getByRole('dialog', { name: 'New Patient' });
    expect((within(dialog).getByLabelText(/First Name/) as HTMLInputElement).value).toBe('Rosa');
  });

  it.each([
    [{ entityType: 'patient', entityId: 'p1' }, { id: 'p1' }],
    [{ entityType: 'patients' }, { id: null }],
    [{ entityTypes: ['staff', 'patient'], changeCount: 2, currentVersion: 9 }, { id: null }],
    [{ entityType: 'staff', entityId: 'p1' }, null],
    [{ entityTypes: [], changeCount: 0, currentVersion: 9 }, null],
  ])('reads the replicated change %j', (payload, expected) => {
    expect(patientChange(payload)).toEqual(expected);
  });

  it('speaks Spanish throughout the list and the form', async () => {
    localStorage.setItem('language', 'es');
    renderPage({ get_patients: () => page([ana, luis], 30) });
    await screen.findByText('Ana Ruiz');
    await userEvent.click(screen.getAllByRole('button', { name: 'Editar' })[0]!);
    const dialog = screen.getByRole('dialog', { name: 'Editar paciente' });
    within(dialog).getByRole('group', { name: /Identificación/ });
    const english = new Set(
      Object.entries(en as Record<string, string>)
        .filter(([k, v]) => (es as Record<string, string>)[k] !== v)
        .map(([, v]) => v.trim()),
    );
    const shown: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.textContent?.trim()) shown.push(n.textContent.trim());
    for (const el of document.querySelectorAll('[placeholder],[aria-label],[title],optgroup[label]'))
      for (const a of ['placeholder', 'aria-label', 'title', 'label']) if (el.getAttribute(a)) shown.push(el.getAttribute(a)!.trim());
    expect(shown.filter((t) => english.has(t))).toEqual([]);
    expect(within(dialog).getByRole('option', { name: 'CURP (México)' })).toBeTruthy();
    expect(screen.getByText('04/03/1990')).toBeTruthy();
  });
});
