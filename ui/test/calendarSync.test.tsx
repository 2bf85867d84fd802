import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CalendarStatus } from '../src/api/calendar';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { calendarChoices, calendarFailure, connectedCalendarName, isTimeZone, providerToConnect } from '../src/pages/settings/calendarSync';
import { resolveTabId, SettingsPage } from '../src/pages/settings/SettingsPage';
import { AuthProvider } from '../src/shell/auth/AuthProvider';
import { AuthSession } from '../src/shell/auth/session';
import { AccessProvider } from '../src/shell/providers/AccessProvider';
import { BrandingProvider } from '../src/shell/providers/BrandingProvider';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { OrganizationProvider } from '../src/shell/providers/OrganizationProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { appHost } from './appHost';
import { failWith, type CommandHandler, type FakeHost } from './fakeHost';

const en = readCatalogue('en') as Record<string, string>;

const NEVER_CONNECTED: CalendarStatus = {
  connected: false, enabled: false, provider: 'microsoft', available_providers: ['google'],
  provider_setup: [
    { provider: 'microsoft', stored_client_id: '', configured: false, connected: false },
    { provider: 'google', stored_client_id: '', configured: true, connected: false },
  ],
  calendar_id: null, calendar_name: null, detail_level: 'busy', tz: 'America/Mexico_City', pending_count: 0, error_count: 0,
  needs_reconnect: false, drain_status: null, last_error: null, language: 'en',
};
const CONNECTED: CalendarStatus = {
  ...NEVER_CONNECTED, connected: true, enabled: true, provider: 'google',
  provider_setup: [NEVER_CONNECTED.provider_setup[0]!, { provider: 'google', stored_client_id: '', configured: true, connected: true }],
  pending_count: 3, error_count: 1, last_error: 'calendar error: 400 Bad Request: x',
};

describe('calendar section rules', () => {
  it.each([
    [null, { provider: 'microsoft', available_providers: ['google'] }, 'google'],
    [null, { provider: 'google', available_providers: ['microsoft', 'google'] }, 'google'],
    ['microsoft', { provider: 'google', available_providers: ['microsoft', 'google'] }, 'microsoft'],
    ['yahoo', { provider: 'microsoft', available_providers: ['microsoft', 'google'] }, 'microsoft'],
    [null, { provider: '', available_providers: [] }, 'microsoft'],
    [null, null, 'microsoft'],
  ])('connects %s with %j as %s', (chosen, status, want) => {
    expect(providerToConnect(chosen, status)).toBe(want);
  });

  it.each([
    ['CALENDAR_SETUP_REQUIRED: no microsoft client id is configured on this device.', 'setupRequired'],
    ['CALENDAR_RECONNECT_REQUIRED: not connected on this device.', 'reconnectRequired'],
    ['CALENDAR_RATE_LIMITED: retry in 30s', 'rateLimited'],
    ['CALENDAR_ALREADY_CONNECTED: disconnect microsoft before connecting another calendar.', 'alreadyConnected'],
    ['CALENDAR_CLIENT_ID_LOCKED: disconnect the calendar before changing its client id.', 'clientIdLocked'],
    ['CALENDAR_KEYCHAIN_UNAVAILABLE: the credential store could not be read', 'keychainUnavailable'],
    ['calendar sign-in returned an error: access_denied', 'other'],
    [' CALENDAR_RATE_LIMITED', 'other'],
  ])('reads %s as %s', (raw, kind) => {
    expect(calendarFailure(raw)).toBe(kind);
  });

  it('takes only known time zones and keeps a chosen calendar the account no longer lists', () => {
    expect([isTimeZone('America/Mexico_City'), isTimeZone('UTC'), isTimeZone('Mars/Olympus'), isTimeZone(''), isTimeZone('Europe/Madrid ')]).toEqual([true, true, false, false, false]);
    const listed = [{ id: 'a', name: 'Work', is_default: true }];
    expect(calendarChoices({ calendar_id: 'gone', calendar_name: 'Old team' }, listed)).toEqual([{ id: 'gone', name: 'Old team', is_default: false }, ...listed]);
    expect(calendarChoices({ calendar_id: 'gone', calendar_name: null }, listed)[0]!.name).toBe('gone');
    expect(calendarChoices({ calendar_id: 'a', calendar_name: null }, listed)).toEqual(listed);
    expect(connectedCalendarName({ calendar_id: 'a', calendar_name: null }, listed)).toBe('Work');
    expect(connectedCalendarName({ calendar_id: 'a', calendar_name: 'Mine' }, listed)).toBe('Mine');
  });

  it('opens the connections tab from its aliases', () => {
    expect(['connections', 'devices', 'integrations'].map(resolveTabId)).toEqual(['connections', 'connections', 'connections']);
  });
});

describe('calendar section', () => {
  let host: FakeHost;
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => {
    host?.remove();
    vi.restoreAllMocks();
  });

  async function mount(handlers: Record<string, CommandHandler>) {
    host = appHost({
      remembered: true,
      handlers: {
        calendar_list_calendars: () => [{ id: 'primary', name: 'Ana', is_default: true }, { id: 'team', name: 'Team', is_default: false }],
        calendar_set_config: () => null,
        ...handlers,
      },
    });
    const session = new AuthSession();
    await session.start();
    await act(async () => {
      render(
        <MemoryRouter initialEntries={['/settings?tab=connections']}>
          <LanguageProvider>
            <ToastProvider>
              <ConfirmDialogProvider>
                <BrandingProvider>
                  <AuthProvider session={session}>
                    <OrganizationProvider>
                      <AccessProvider userId="u1">
                        <SettingsPage />
                      </AccessProvider>
                    </OrganizationProvider>
                  </AuthProvider>
                </BrandingProvider>
              </ConfirmDialogProvider>
            </ToastProvider>
          </LanguageProvider>
        </MemoryRouter>,
      );
    });
  }
  const calls = (cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

  it('says so when no provider can be used, with the own application open', async () => {
    await mount({ calendar_status: () => ({ ...NEVER_CONNECTED, available_providers: [], provider_setup: NEVER_CONNECTED.provider_setup.map((p) => ({ ...p, configured: false })) }) });
    expect(await screen.findByText(en['calendarSync.notSetUp']!)).toBeTruthy();
    const own = screen.getByText(en['calendarSync.ownApp']!).closest('details')!;
    expect(own.open).toBe(true);
    expect(within(own).getByLabelText(en['calendarSync.providerMicrosoft']!)).toBeTruthy();
  });

  it('connects the one available provider, and shows each coded refusal in its own words', async () => {
    let status = NEVER_CONNECTED;
    const connect = vi.fn<CommandHandler>(() => {
      status = CONNECTED;
      return { username: 'ana@clinic.test', provider: 'google' };
    });
    await mount({ calendar_status: () => status, calendar_connect: connect });
    expect(await screen.findByText('Calendar provider: Google Calendar')).toBeTruthy();
    const user = userEvent.setup();
    host.on('calendar_connect', failWith('CALENDAR_ALREADY_CONNECTED: disconnect microsoft before connecting another calendar.'));
    await user.click(screen.getByRole('button', { name: en['calendarSync.connect'] }));
    expect(await screen.findByText(en['calendarSync.alreadyConnected']!)).toBeTruthy();
    host.on('calendar_connect', failWith('CALENDAR_KEYCHAIN_UNAVAILABLE: the credential store could not be read, so an existing calendar connection cannot be ruled out.'));
    await user.click(screen.getByRole('button', { name: en['calendarSync.connect'] }));
    expect(await screen.findByText(en['calendarSync.keychainUnavailable']!)).toBeTruthy();
    expect(en['calendarSync.keychainUnavailable']).not.toMatch(/Windows/);
    host.on('calendar_connect', connect);
    await user.click(screen.getByRole('button', { name: en['calendarSync.connect'] }));
    await waitFor(() => expect(connect).toHaveBeenCalled());
    expect(calls('calendar_connect').at(-1)).toEqual({ provider: 'google' });
    expect(await screen.findByText(en['calendarSync.lastErrorRetry']!)).toBeTruthy();
    expect(screen.queryByText(en['calendarSync.alreadyConnected']!)).toBeNull();
  });

  it.each([
    ['rate_limited', 'calendar rate limited, retry after 30s', 'calendarSync.rateLimited'],
    [null, 'CALENDAR_RATE_LIMITED: retry in 30s', 'calendarSync.lastErrorRetry'],
  ] as const)('with the drain %s, the last error %s reads as %s: by the state, not the words', async (drain, lastError, key) => {
    await mount({ calendar_status: () => ({ ...CONNECTED, drain_status: drain, last_error: lastError }) });
    expect((await screen.findByTitle(lastError)).textContent).toBe(en[key]);
  });

  it('writes the events in the interface language: stored before connecting and whenever it differs', async () => {
    localStorage.setItem('language', 'es');
    let status: CalendarStatus = NEVER_CONNECTED;
    await mount({
      calendar_status: () => status,
      calendar_connect: () => {
        status = { ...CONNECTED, language: 'es' };
        return { username: 'ana@clinic.test', provider: 'google' };
      },
    });
    const es = readCatalogue('es') as Record<string, string>;
    await userEvent.click(await screen.findByRole('button', { name: es['calendarSync.connect'] }));
    await waitFor(() => expect(calls('calendar_connect')).toHaveLength(1));
    const order = host.calls.map((c) => c.cmd).filter((c) => c === 'calendar_set_config' || c === 'calendar_connect');
    expect(order.slice(0, 2)).toEqual(['calendar_set_config', 'calendar_connect']);
    expect(calls('calendar_set_config')[0]).toEqual({ input: {}, language: 'es' });
    localStorage.removeItem('language');
  });

  it('tells a connected calendar stored in another language the interface language', async () => {
    localStorage.setItem('language', 'es');
    await mount({ calendar_status: () => ({ ...CONNECTED, language: 'en' }) });
    await waitFor(() => expect(calls('calendar_set_config')).toEqual([{ input: {}, language: 'es' }]));
    localStorage.removeItem('language');
  });

  it('sets the calendar, the detail with its warning and a time zone only when it is one', async () => {
    await mount({ calendar_status: () => CONNECTED });
    const user = userEvent.setup();
    const calendar = await screen.findByLabelText(en['calendarSync.calendar']!);
    expect(within(calendar).getByRole('option', { name: en['calendarSync.selectCalendar'] })).toBeTruthy();
    await user.selectOptions(calendar, 'team');
    await waitFor(() => expect(calls('calendar_set_config')).toEqual([{ input: { calendar_id: 'team', calendar_name: 'Team' } }]));
    expect(screen.getByText('Team', { selector: 'dd' })).toBeTruthy();

    expect(screen.queryByText(en['calendarSync.fullWarningGoogle']!)).toBeNull();
    await user.selectOptions(screen.getByLabelText(en['calendarSync.detail']!), 'full');
    expect(await screen.findByText(en['calendarSync.fullWarningGoogle']!)).toBeTruthy();
    expect(calls('calendar_set_config').at(-1)).toEqual({ input: { detail_level: 'full' } });

    const tz = screen.getByLabelText(en['calendarSync.timeZone']!) as HTMLInputElement;
    await user.clear(tz);
    await user.type(tz, 'Mars/Olympus{Enter}');
    expect(await screen.findByText(en['calendarSync.tzInvalid']!)).toBeTruthy();
    expect(tz.getAttribute('aria-invalid')).toBe('true');
    const sent = calls('calendar_set_config').length;
    await user.clear(tz);
    await user.type(tz, '  Europe/Madrid  ');
    expect(screen.queryByText(en['calendarSync.tzInvalid']!)).toBeNull();
    await user.tab();
    await waitFor(() => expect(calls('calendar_set_config').at(-1)).toEqual({ input: { tz: 'Europe/Madrid' } }));
    expect(calls('calendar_set_config')).toHaveLength(sent + 1);
    await user.click(tz);
    await user.tab();
    // Unchanged: nothing sent.
    expect(calls('calendar_set_config')).toHaveLength(sent + 1);
  });

  it('reloads on a reconnect refusal of "Sync now" without an error, and disconnects after the confirmation', async () => {
    await mount({ calendar_status: () => CONNECTED, calendar_sync_now: failWith('CALENDAR_RECONNECT_REQUIRED: the calendar provider rejected the access token.'), calendar_disconnect: () => null });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: en['calendarSync.syncNow'] }));
    await waitFor(() => expect(calls('calendar_status').length).toBeGreaterThanOrEqual(2));
    expect(screen.queryByText(/CALENDAR_RECONNECT_REQUIRED/)).toBeNull();

    await user.click(screen.getByRole('button', { name: en['calendarSync.disconnect'] }));
    const dialog = await screen.findByRole('alertdialog');
    expect(within(dialog).getByText(en['calendarSync.disconnectMessage']!)).toBeTruthy();
    await user.click(within(dialog).getByRole('button', { name: en['calendarSync.disconnect'] }));
    await waitFor(() => expect(calls('calendar_disconnect')).toHaveLength(1));
  });

  it('saves a client id draft, else the stored one, and says the provider can be connected', async () => {
    await mount({ calendar_status: () => NEVER_CONNECTED, calendar_set_client_id: () => null });
    const user = userEvent.setup();
    await user.click(await screen.findByText(en['calendarSync.ownApp']!));
    const field = screen.getByLabelText(en['calendarSync.providerMicrosoft']!);
    await user.type(field, 'ms-app');
    const row = field.closest('.calendar-client-id') as HTMLElement;
    await user.click(within(row).getByRole('button', { name: en['calendarSync.save'] }));
    await waitFor(() => expect(calls('calendar_set_client_id')).toEqual([{ provider: 'microsoft', clientId: 'ms-app' }]));
    expect(await screen.findByText(en['calendarSync.clientIdSaved']!)).toBeTruthy();
  });
});
