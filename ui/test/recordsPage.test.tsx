// The records page and its note editor against a stand-in host: a structured note written from a
// template sends its summary and values, an edited structured note sends only what changed, a note
// whose template is gone cannot be saved with its values, and the trends page draws only numbers.
import type { ReactElement } from 'react';
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { RecordsPage } from '../src/pages/records/RecordsPage';
import { ClinicalTrendsPage } from '../src/pages/trends/ClinicalTrendsPage';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, type FakeHost } from './fakeHost';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
});

const vitals = {
  id: 'sys-vitals',
  specialty: null,
  name: 'recordTemplate.vitals',
  description: '',
  fields: '[{"key":"temp","label":"recordField.temp","type":"number","unit":"C"},{"key":"bp","label":"recordField.bp","type":"text"}]',
  is_system: 1,
  is_active: 1,
  sort_order: 0,
};
const patient = { id: 'p1', first_name: 'Lucía', last_name: 'Paredes', gender: 'female', date_of_birth: '2024-01-15' };
const note = (over: Record<string, unknown>) => ({
  id: 'n1',
  patient_id: 'p1',
  appointment_id: null,
  record_type: 'notes',
  title: 'Vital signs',
  content: 'x',
  template_id: 'sys-vitals',
  field_values: '{"temp":37}',
  created_at: '2024-05-01T10:00:00+00:00',
  updated_at: '2024-05-01T10:00:00+00:00',
  ...over,
});

function renderAt(path: string, page: ReactElement, handlers: Parameters<typeof fakeHost>[0]) {
  host = fakeHost({
    get_my_permissions: () => null,
    get_patient: (args) => (args.id === patient.id ? patient : null),
    get_all_patients: () => ({ patients: [patient], total: 1 }),
    list_record_templates: () => [vitals],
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

describe('the records page', () => {
  it('speaks of every patient, not of one, when all patients are chosen and nothing is recorded', async () => {
    renderAt('/records', <RecordsPage />, { get_records: () => ({ records: [], total: 0 }) });
    expect(await screen.findByText(en['records.noRecordsDescAll']!)).toBeTruthy();
    expect(screen.queryByText(en['records.noRecordsDesc']!)).toBeNull();
  });

  it('writes a note from a template with its summary and values', async () => {
    const created: Array<Record<string, unknown>> = [];
    const h = renderAt('/records?patient=p1', <RecordsPage />, {
      get_records_by_patient: () => ({ records: [], total: 0 }),
      create_record: (args) => {
        created.push(args.input as Record<string, unknown>);
        return note({});
      },
    });
    const user = userEvent.setup();
    await user.click((await screen.findAllByRole('button', { name: en['records.addNote'] }))[0]!);
    const dialog = await screen.findByRole('dialog');
    await waitFor(() => expect(within(dialog).getByRole('option', { name: en['recordTemplate.vitals'] })).toBeTruthy());
    await user.selectOptions(within(dialog).getByLabelText(en['records.noteFormat']), 'sys-vitals');
    expect((within(dialog).getByLabelText(new RegExp(`^${en['records.recordTitle']}`)) as HTMLInputElement).value).toBe(en['recordTemplate.vitals']);
    await user.type(within(dialog).getByLabelText(en['recordField.temp']), '38.5');
    await user.click(within(dialog).getByRole('button', { name: en['common.save'] }));
    await waitFor(() => expect(created).toHaveLength(1));
    expect(created[0]).toEqual({
      patient_id: 'p1',
      appointment_id: null,
      record_type: 'notes',
      title: en['recordTemplate.vitals'],
      content: `${en['recordField.temp']}: 38.5 C`,
      template_id: 'sys-vitals',
      field_values: '{"temp":38.5}',
    });
    expect(h.calls.filter((c) => c.cmd === 'get_records_by_patient').length).toBeGreaterThan(1);
  });

  it('sends only the title of an edited structured note, and refuses values whose template is gone', async () => {
    const updates: Array<Record<string, unknown>> = [];
    renderAt('/records?patient=p1', <RecordsPage />, {
      get_records_by_patient: () => ({ records: [note({}), note({ id: 'n2', template_id: 'gone', title: 'Old form' })], total: 2 }),
      get_record: (args) => (args.id === 'n1' ? note({}) : note({ id: 'n2', template_id: 'gone', title: 'Old form' })),
      update_record: (args) => {
        updates.push(args);
        return note({});
      },
    });
    const user = userEvent.setup();
    // Both cards, not just any collapsed button: under load the page's other buttons come first.
    const cards = () => [...document.querySelectorAll<HTMLButtonElement>('.visit-summary')];
    await waitFor(() => expect(cards()).toHaveLength(2));
    const edit = async (index: number) => {
      const summaries = cards();
      if (summaries[index]!.getAttribute('aria-expanded') !== 'true') await user.click(summaries[index]!);
      await user.click(screen.getByRole('button', { name: en['common.edit'] }));
      return screen.findByRole('dialog');
    };
    // The cards are newest first; both notes share a time, so the first card holds n1.
    let dialog = await edit(0);
    const title = within(dialog).getByLabelText(new RegExp(`^${en['records.recordTitle']}`));
    await waitFor(() => expect((title as HTMLInputElement).value).toBe('Vital signs'));
    await user.clear(title);
    await user.type(title, 'Vitals, morning');
    await user.click(within(dialog).getByRole('button', { name: en['common.save'] }));
    await waitFor(() => expect(updates).toEqual([{ id: 'n1', input: { title: 'Vitals, morning' } }]));

    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    dialog = await edit(1);
    await waitFor(() => expect((within(dialog).getByLabelText(new RegExp(`^${en['records.recordTitle']}`)) as HTMLInputElement).value).toBe('Old form'));
    await user.click(within(dialog).getByRole('button', { name: en['common.save'] }));
    expect(await screen.findByText(en['records.templateMissingNoSave'])).toBeTruthy();
    expect(updates).toHaveLength(1);
  });
});

describe('the records timeline', () => {
  const visit = (id: string, date: string, status: string) => ({
    appointment_id: id, patient_id: 'p1', patient_name: 'Lucía Paredes', appointment_date: date, appointment_time: '10:00', status,
    appointment_type: 'consultation', notes: null, cancellation_reason: null, services: [], materials_used: [], treatment_plans: [], prescriptions: [], invoices: [], records: [],
  });

  it('lists a completed visit without a note as a visit, and counts in the plural only what is plural', async () => {
    renderAt('/records?patient=p1', <RecordsPage />, {
      get_records_by_patient: () => ({ records: [], total: 0 }),
      list_appointment_history: () => [visit('a1', '2024-05-02', 'completed')],
    });
    expect(await screen.findByText('1 visit · 0 notes')).toBeTruthy();
    expect(screen.queryByText(en['records.empty']!)).toBeNull();
    expect(screen.getByText(en['records.nothingRecorded']!)).toBeTruthy();
  });

  it('puts the notes of a visit on it, and tells an upcoming visit with nothing yet', async () => {
    renderAt('/records?patient=p1', <RecordsPage />, {
      get_records_by_patient: () => ({ records: [note({ appointment_id: 'a1' })], total: 1 }),
      list_appointment_history: () => [visit('a2', '2024-06-01', 'scheduled'), visit('a1', '2024-05-02', 'completed')],
    });
    expect(await screen.findByText('2 visits · 1 note')).toBeTruthy();
    const cards = [...document.querySelectorAll('.visit-summary')].map((c) => c.textContent);
    expect(cards).toHaveLength(2);
    expect(cards[0]).toContain(en['records.upcomingNothingRecorded']);
    expect(cards[1]).toContain('1 note');
  });

  it('still shows the notes to a member who may not read the schedule', async () => {
    renderAt('/records?patient=p1', <RecordsPage />, {
      get_records_by_patient: () => ({ records: [note({})], total: 1 }),
      list_appointment_history: () => {
        throw 'PERMISSION_DENIED: appointments:view';
      },
    });
    expect(await screen.findByText('1 visit · 1 note')).toBeTruthy();
  });

  it('says why a structured note with a title only is not saved, instead of nothing', async () => {
    const created: unknown[] = [];
    renderAt('/records?patient=p1', <RecordsPage />, {
      get_records_by_patient: () => ({ records: [], total: 0 }),
      list_appointment_history: () => [],
      create_record: (args) => {
        created.push(args);
        return note({});
      },
    });
    const user = userEvent.setup();
    await user.click((await screen.findAllByRole('button', { name: en['records.addNote'] }))[0]!);
    const dialog = await screen.findByRole('dialog');
    await waitFor(() => expect(within(dialog).getByRole('option', { name: en['recordTemplate.vitals'] })).toBeTruthy());
    await user.selectOptions(within(dialog).getByLabelText(en['records.noteFormat']), 'sys-vitals');
    await user.click(within(dialog).getByRole('button', { name: en['common.save'] }));
    expect(await within(dialog).findByText(en['records.structuredEmpty']!)).toBeTruthy();
    expect(document.activeElement).toBe(within(dialog).getByLabelText(en['recordField.temp']));
    expect(created).toEqual([]);
    await user.type(within(dialog).getByLabelText(en['recordField.temp']), '37');
    expect(within(dialog).queryByText(en['records.structuredEmpty']!)).toBeNull();
  });
});

describe('the trends page', () => {
  it('charts the numbers of a template field and skips what is no number', async () => {
    renderAt('/trends?patient=p1', <ClinicalTrendsPage />, {
      get_patients_with_trendable_values: () => ['p1'],
      get_records_by_patient: () => [
        note({ id: 'a', field_values: '{"temp":"n/a"}', created_at: '2024-05-03T10:00:00+00:00' }),
        note({ id: 'b', field_values: '{"temp":38}', created_at: '2024-05-02T10:00:00+00:00' }),
        note({ id: 'c', field_values: '{"temp":" 37.5 "}', created_at: '2024-05-01T10:00:00+00:00' }),
      ],
    });
    const chart = await screen.findByRole('img', { name: `${en['recordField.temp']} ${en['trend.overTime']}` });
    expect(chart.querySelectorAll('circle')).toHaveLength(2);
    expect(chart.querySelector('polyline')?.getAttribute('points')).toBe('8,72 312,8');
    const rows = within(screen.getByRole('region', { name: en['recordField.temp'] })).getAllByRole('row');
    expect(rows.slice(1).map((r) => r.textContent)).toEqual([expect.stringContaining('38 C'), expect.stringContaining('37.5 C')]);
  });
});
