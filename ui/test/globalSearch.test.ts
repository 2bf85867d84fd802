import { describe, expect, it } from 'vitest';
import type { Language } from '../src/i18n/catalogue';
import { lookup } from '../src/i18n/lookup';
import { APPOINTMENT_STATUS, APPOINTMENT_TYPE, INVOICE_STATUS, RECORD_TYPE } from '../src/lib/labels';
import {
  codesWithLabel,
  MOST_RESULTS,
  runSearch,
  showsFailure,
  type SearchSources,
} from '../src/shell/search/globalSearch';
import { filterQuickActions, QUICK_ACTIONS, toggledTheme, visibleQuickActions } from '../src/shell/search/quickActions';
import { searchShortcut } from '../src/shell/search/shortcuts';
import type { Appointment, Invoice, Patient } from '../src/shell/generated/commands';

const texts = (language: Language) => (k: string, f?: string) => lookup(language, k, f);

describe('labels turned into codes', () => {
  it('sends the codes whose label in the interface language holds the query, case ignored, accents kept', () => {
    const cases: Array<[Language, Readonly<Record<string, string>>, string, string[]]> = [
      ['en', APPOINTMENT_STATUS, 'comp', ['completed']],
      ['es', APPOINTMENT_STATUS, 'comp', ['completed']],
      ['es', APPOINTMENT_STATUS, 'ADA', ['scheduled', 'confirmed', 'completed', 'cancelled']],
      ['en', APPOINTMENT_STATUS, 'programada', []],
      ['en', APPOINTMENT_TYPE, 'follow', ['follow-up', 'follow_up']],
      ['es', APPOINTMENT_TYPE, 'revisión', ['checkup', 'check_up']],
      ['es', APPOINTMENT_TYPE, 'revision', []],
      ['en', INVOICE_STATUS, 'paid', ['partial', 'paid']],
      ['es', INVOICE_STATUS, 'pag', ['partial', 'paid']],
      ['en', RECORD_TYPE, 'lab res', ['lab']],
      ['es', RECORD_TYPE, 'labor', ['lab']],
      ['en', RECORD_TYPE, 'zzz', []],
    ];
    for (const [language, map, query, codes] of cases) {
      expect(codesWithLabel(map, texts(language), query), `${language} ${query}`).toEqual(codes);
    }
  });
});

const patient = (id: string, first: string, last: string): Patient =>
  ({ id, first_name: first, last_name: last, email: null, phone: null }) as unknown as Patient;
const appointment = (id: string): Appointment =>
  ({ id, patient_id: 'p1', date: '2024-03-05', start_time: '09:30', status: 'completed', appointment_type: 'consultation' }) as unknown as Appointment;

/** Sources answering from fixed lists, recording who was asked with what. */
function recordingSources(failing: string[] = []) {
  const calls: Array<[string, unknown[]]> = [];
  const answer = <T>(name: string, rows: T[]) => async (...args: unknown[]) => {
    calls.push([name, args]);
    if (failing.includes(name)) throw new Error('no database');
    return rows;
  };
  const sources: SearchSources = {
    patients: answer('patients', [patient('p1', 'Ana', 'Ruiz')]),
    appointments: answer('appointments', Array.from({ length: 5 }, (_, i) => ({ appointment: appointment(`a${i}`), patient_name: i ? 'Ana Ruiz' : null }))),
    records: answer('records', []),
    invoices: answer('invoices', [{ invoice: { id: 'i1', invoice_number: 'INV-1', total: 10, status: 'paid' } as unknown as Invoice }] as never[]),
    inventory: answer('inventory', []),
    services: answer('services', []),
  };
  return { calls, sources };
}

describe('the search sources', () => {
  it('never asks a source the member may not see, and always asks services', async () => {
    const { calls, sources } = recordingSources();
    const held = new Set(['patients:view', 'appointments:view', 'records:view', 'inventory:view']);
    const outcome = await runSearch('pa', sources, { t: texts('en'), language: 'en', hasPermission: (p) => held.has(p) });
    expect(calls.map(([name]) => name).sort()).toEqual(['appointments', 'inventory', 'patients', 'records', 'services']);
    expect(outcome.results.some((r) => r.type === 'invoice')).toBe(false);
    expect(outcome.failed).toBe(false);
  });

  it('sends each source the query, its codes in the interface language and its cap', async () => {
    const { calls, sources } = recordingSources();
    await runSearch('pag', sources, { t: texts('es'), language: 'es', hasPermission: () => true });
    const args = Object.fromEntries(calls);
    expect(args.invoices).toEqual(['pag', ['partial', 'paid'], 5]);
    expect(args.appointments).toEqual(['pag', [], [], 5]);
    expect(args.patients).toEqual(['pag', MOST_RESULTS]);
    expect(args.services).toEqual(['pag', 5]);
  });

  it('lists what was found when a source failed, and shows the failure only when nothing was found', async () => {
    const failing = recordingSources(['patients']);
    const found = await runSearch('ana', failing.sources, { t: texts('en'), language: 'en', hasPermission: () => true });
    expect(found.failed).toBe(true);
    expect(found.results.map((r) => r.type)).toEqual(['appointment', 'appointment', 'appointment', 'appointment', 'appointment', 'invoice']);
    expect(showsFailure(found)).toBe(false);
    expect(found.results[0]!.title).toBe('Unknown - Consultation');
    expect(found.results[1]!.subtitle).toBe('03/05/2024 at 9:30 AM (Completed)');

    const allFailing = recordingSources(['patients', 'appointments', 'invoices']);
    const none = await runSearch('ana', allFailing.sources, { t: texts('en'), language: 'en', hasPermission: () => true });
    expect(none.results).toEqual([]);
    expect(showsFailure(none)).toBe(true);
    expect(showsFailure({ results: [], failed: false })).toBe(false);
  });

  it('keeps at most fifteen results, patients first', async () => {
    const { sources } = recordingSources();
    sources.patients = async () => Array.from({ length: 12 }, (_, i) => patient(`p${i}`, 'Ana', `R${i}`));
    const outcome = await runSearch('a', sources, { t: texts('es'), language: 'es', hasPermission: () => true });
    expect(outcome.results).toHaveLength(15);
    expect(outcome.results.filter((r) => r.type === 'patient')).toHaveLength(12);
    expect(outcome.results[0]).toMatchObject({ title: 'Ana R0', subtitle: 'Paciente', href: '/patients/p0' });
  });
});

describe('the command list', () => {
  const everything = { canView: () => true, hasPermission: () => true, available: () => true };
  const ids = (f: Parameters<typeof visibleQuickActions>[0]) => visibleQuickActions(f).map((a) => a.id);

  it('holds the 22 entries, each navigation entry on the path its id names', () => {
    expect(QUICK_ACTIONS).toHaveLength(22);
    for (const a of QUICK_ACTIONS.filter((x) => x.category === 'navigation'))
      expect(a.path).toBe(a.id === 'nav-dashboard' ? '/' : `/${a.id.slice(4)}`);
  });

  it('shows the specialty pages only to their practices', () => {
    const general = ids({ ...everything, hasSpecialty: (s) => s === 'general' });
    expect(general).not.toContain('nav-odontogram');
    expect(general).not.toContain('nav-growth');
    expect(general).not.toContain('nav-physio-progress');
    expect(general).toHaveLength(19);
    const dental = ids({ ...everything, hasSpecialty: (s) => s === 'dental' });
    expect(dental).toContain('nav-odontogram');
    expect(dental).not.toContain('nav-growth');
    expect(ids({ ...everything, hasSpecialty: (s) => s === 'pediatrics' || s === 'physiotherapy' })).toEqual(
      expect.arrayContaining(['nav-growth', 'nav-physio-progress']),
    );
  });

  it('follows the route rule for places and the rights for actions', () => {
    const front = ids({
      hasSpecialty: (s) => s === 'dental',
      canView: (path) => ['/', '/patients', '/appointments', '/services', '/settings', '/organizations', '/notifications'].includes(path),
      hasPermission: (p) => p === 'appointments:create',
      available: () => true,
    });
    expect(front).toEqual([
      'nav-dashboard', 'nav-patients', 'nav-appointments', 'nav-services', 'nav-organizations', 'nav-notifications', 'nav-settings',
      'action-new-appointment', 'settings-appearance',
    ]);
  });

  it('filters by title, description or category in lower case', () => {
    const shown = visibleQuickActions({ ...everything, hasSpecialty: () => false });
    const cases: Array<[Language, string, string[]]> = [
      ['en', '', shown.map((a) => a.id)],
      ['en', 'DARK', ['settings-appearance']],
      ['en', 'settings', ['nav-settings', 'settings-appearance']],
      ['en', 'action', ['action-new-patient', 'action-new-appointment']],
      ['en', 'xyzzy', []],
      ['es', 'factur', ['nav-billing']],
    ];
    for (const [language, query, want] of cases)
      expect(filterQuickActions(shown, query, texts(language)).map((a) => a.id), `${language} ${query}`).toEqual(want);
    expect(toggledTheme(true)).toBe('light');
    expect(toggledTheme(false)).toBe('dark');
  });
});

describe('the shortcuts', () => {
  it('answer the key events the desktop window sends', () => {
    const key = (k: string, code: string, mods: Partial<{ ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }>) => ({
      key: k, code, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods,
    });
    const cases: Array<[ReturnType<typeof key>, string | null]> = [
      [key('k', 'KeyK', { ctrlKey: true }), 'search'],
      [key('K', 'KeyK', { ctrlKey: true, shiftKey: true }), null],
      [key('P', 'KeyP', { ctrlKey: true, shiftKey: true }), 'actions'],
      [key('p', 'KeyP', { ctrlKey: true }), null],
      [key('k', 'KeyK', {}), null],
      [key('k', 'KeyK', { ctrlKey: true, altKey: true }), null],
      [key('л', 'KeyK', { ctrlKey: true }), 'search'],
      [key('k', 'KeyK', { metaKey: true }), 'search'],
    ];
    for (const [ev, want] of cases) expect(searchShortcut(ev), JSON.stringify(ev)).toBe(want);
  });
});
