// The appointments page against a stand-in host, as its tests set it up: the page in the providers
// it sits in (a single view of it can be rendered in the same providers), over a host that answers what every view of the page reads (rights not narrowed, the
// patient register with Ana Ruiz, no members, no chairs) and then the test's own commands, which
// replace those where they share a name. Importing this module removes the host after each test.
import { render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter } from 'react-router';
import { afterEach } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import AppointmentsPage from '../src/pages/appointments/AppointmentsPage';
import { localToday } from '../src/pages/appointments/schedule';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, type CommandHandler, type FakeHost, patientRegister } from './fakeHost';

let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
});

const today = localToday();

/** A stored appointment as the page reads it: today 09:00-09:30, a consultation of Ana Ruiz (p1) with nobody assigned. */
export const appointmentRow = (over: Record<string, unknown> = {}) => ({
  id: 'a1',
  patient_id: 'p1',
  date: today,
  start_time: '09:00',
  end_time: '09:30',
  status: 'scheduled',
  appointment_type: 'consultation',
  service_id: null,
  service_fee: null,
  notes: null,
  cancellation_reason: null,
  staff_id: null,
  assignment_status: null,
  assigned_by: null,
  assigned_at: null,
  created_at: 'x',
  updated_at: 'x',
  recurrence_pattern: null,
  recurrence_parent_id: null,
  reminder_minutes_before: 1440,
  ...over,
});

export interface RenderOptions {
  /** Wraps the view in the confirmation dialog's provider, for the flows that ask before acting. */
  confirm?: boolean;
  /** Renders the view in a router at this address. */
  route?: string;
}

/** Renders a view in the language and toast providers over a host answering only `handlers`, and returns the host. */
export function renderOverHost(ui: ReactNode, handlers: Record<string, CommandHandler>, options: RenderOptions = {}): FakeHost {
  host = fakeHost(handlers);
  const view = (
    <LanguageProvider>
      <ToastProvider>{options.confirm ? <ConfirmDialogProvider>{ui}</ConfirmDialogProvider> : ui}</ToastProvider>
    </LanguageProvider>
  );
  render(options.route ? <MemoryRouter initialEntries={[options.route]}>{view}</MemoryRouter> : view);
  return host;
}

export type AppointmentsPageOptions = Pick<RenderOptions, 'confirm'>;

/** Renders the appointments page at /appointments and returns the host answering it. */
export function renderAppointmentsPage(handlers: Record<string, CommandHandler>, options: AppointmentsPageOptions = {}): FakeHost {
  return renderOverHost(
    <AppointmentsPage />,
    {
      get_my_permissions: () => null,
      ...patientRegister([{ id: 'p1', first_name: 'Ana', last_name: 'Ruiz', is_active: 1 }]),
      get_users: () => [],
      org_member_mirror_list: () => [],
      list_operatories: () => [],
      ...handlers,
    },
    { ...options, route: '/appointments' },
  );
}
