// The search dialog while a member types: nothing says "no results" before the search for the text
// in the field has answered, the live region speaks once per finished search, and the quick buttons
// open the forms their names promise.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { GlobalSearchDialog } from '../src/shell/search/SearchDialogs';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { fakeHost, type FakeHost } from './fakeHost';

const en = readCatalogue('en');

function Where() {
  const l = useLocation();
  return <span data-testid="where">{`${l.pathname}${l.search}`}</span>;
}

function mount(onClose = () => undefined) {
  return render(
    <MemoryRouter initialEntries={['/']}>
      <LanguageProvider>
        <Routes>
          <Route path="*" element={<><GlobalSearchDialog onClose={onClose} /><Where /></>} />
        </Routes>
      </LanguageProvider>
    </MemoryRouter>,
  );
}

describe('the search dialog', () => {
  let host: FakeHost;
  // Each source answers after `delay` ms, patients named after the query.
  let delay = 150;
  const later = <T,>(value: T) => new Promise<T>((resolve) => setTimeout(() => resolve(value), delay));
  beforeEach(() => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    localStorage.setItem('language', 'en');
    host = fakeHost({
      search_patients: (a) => later(String(a.query).startsWith('mar') ? [{ id: 'p1', first_name: 'Mara', last_name: 'Soto' }] : []),
      get_appointments: () => later([]),
      get_records: () => later([]),
      get_invoices: () => later([]),
      get_inventory_items: () => later([]),
      get_services: () => later([]),
    });
  });
  afterEach(() => {
    host.remove();
    vi.useRealTimers();
    localStorage.clear();
  });

  const noResults = (q: string) => en['search.noResults']!.replace('{query}', q);
  const status = () => screen.getAllByRole('status').map((s) => s.textContent ?? '');

  it('says nothing about missing results until the search of the typed text has answered', async () => {
    mount();
    const field = screen.getByRole('combobox');
    const seen = new Set<string>();
    const spoken: string[] = [];
    const look = () => {
      for (const s of status()) if (s && spoken.at(-1) !== s) spoken.push(s);
      seen.add(document.body.textContent ?? '');
    };
    // "m", "ma", "mar", each 120 ms apart: faster than the 200 ms pause, then the answers come.
    for (const text of ['m', 'ma', 'mar']) {
      fireEvent.change(field, { target: { value: text } });
      for (let i = 0; i < 12; i++) {
        await act(async () => vi.advanceTimersByTimeAsync(10));
        look();
      }
    }
    for (let i = 0; i < 60; i++) {
      await act(async () => vi.advanceTimersByTimeAsync(10));
      look();
    }
    expect(screen.getByRole('option').textContent).toContain('Mara Soto');
    for (const q of ['m', 'ma', 'mar']) expect([...seen].some((text) => text.includes(noResults(q))), q).toBe(false);
    // Only the finished search is spoken.
    expect(spoken).toEqual(['1 result']);
  });

  it('speaks "no results" once the search of the text answered none', async () => {
    mount();
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'zzq' } });
    await act(async () => vi.advanceTimersByTimeAsync(150));
    expect(document.body.textContent).not.toContain(noResults('zzq'));
    await act(async () => vi.advanceTimersByTimeAsync(400));
    expect(status()).toContain(noResults('zzq'));
    expect(document.body.textContent).toContain(noResults('zzq'));
  });

  it('opens the forms its quick buttons name', async () => {
    for (const [button, where] of [
      [en['quickActions.newPatient'], '/patients?action=new'],
      [en['quickActions.newAppointment'], '/appointments?action=new'],
      [en['search.newInvoice'], '/billing?action=new'],
    ] as const) {
      const closed = vi.fn();
      const view = mount(closed);
      fireEvent.click(screen.getByRole('button', { name: button }));
      expect(screen.getByTestId('where').textContent).toBe(where);
      expect(closed).toHaveBeenCalled();
      view.unmount();
    }
  });
});
