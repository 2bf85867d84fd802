// The patient pickers of the records and chart pages against a stand-in host: they ask the system
// for one page of matches at a time (never the whole register), an answer overtaken by later typing
// is dropped, and the trends picker offers only the patients with something to draw.
import type { ReactElement } from 'react';
import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { RecordsPage } from '../src/pages/records/RecordsPage';
import { GrowthPage } from '../src/pages/growth/GrowthPage';
import { ClinicalTrendsPage } from '../src/pages/trends/ClinicalTrendsPage';
import { PICKER_LIMIT } from '../src/shared/PatientSelect';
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
