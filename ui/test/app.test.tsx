import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/shell/App';
import { visibleNavigation } from '../src/shell/navigation';
import { appHost, org, tokens } from './appHost';
import type { FakeHost } from './fakeHost';

const cmds = (host: FakeHost, cmd: string) => host.calls.filter((c) => c.cmd === cmd);

describe('screen sequence', () => {
  let host: FakeHost | null = null;
  beforeEach(() => {
    window.history.replaceState(null, '', '/');
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
  });
  afterEach(() => {
    host?.remove();
    host = null;
    vi.useRealTimers();
    vi.restoreAllMocks();
    sessionStorage.clear();
  });

  it('shows the sign-in page without the desktop shell', async () => {
    render(<App />);
    expect(await screen.findByRole('heading', { name: 'Welcome' })).toBeTruthy();
    expect(window.location.pathname).toBe('/login');
  });

  it('says on the sign-in page that a try-out keeps nothing, and where it keeps it meanwhile', async () => {
    host = appHost({ handlers: { get_tryout_folder: () => '/tmp/kalvoro-tryout-Ab12Cd' } });
    render(<App />);
    expect(await screen.findByRole('heading', { name: 'Welcome' })).toBeTruthy();
    const banner = await screen.findByTestId('tryout-banner');
    expect(banner.getAttribute('role')).toBe('status');
    expect(banner.textContent).toContain('Try-out: nothing you enter here is kept.');
    expect(banner.textContent).toContain('(/tmp/kalvoro-tryout-Ab12Cd)');
  });

  it('shows no try-out notice on the real data folder', async () => {
    host = appHost();
    render(<App />);
    expect(await screen.findByRole('heading', { name: 'Welcome' })).toBeTruthy();
    await waitFor(() => expect(cmds(host!, 'get_tryout_folder')).toHaveLength(1));
    expect(screen.queryByTestId('tryout-banner')).toBeNull();
  });

  it('shows the start-up failure even when nobody is signed in', async () => {
    host = appHost({ handlers: { get_startup_error: () => ({ error: 'Database initialization timed out after 60 seconds.', kind: 'timeout' }), has_database_recovery: () => false, find_database_backup: () => null } });
    render(<App />);
    expect(await screen.findByRole('heading', { name: 'Kalvoro failed to start' })).toBeTruthy();
    expect(screen.getByText('Database initialization timed out after 60 seconds.')).toBeTruthy();
    expect(screen.queryByRole('heading', { name: 'Welcome' })).toBeNull();
  });

  it('picks the start-up failure screen by the kind the host gives beside the text', async () => {
    host = appHost({ handlers: { get_startup_error: () => ({ error: 'Schema v120 is past this build.', kind: 'too_new' }), has_database_recovery: () => true, find_database_backup: () => null } });
    render(<App />);
    expect(await screen.findByRole('heading', { name: 'Your data is safe; this app copy is too old' })).toBeTruthy();
    expect(screen.getByText('Schema v120 is past this build.')).toBeTruthy();
  });

  it('restores a remembered member, sets the practice up and lands on the dashboard', async () => {
    host = appHost({ remembered: true, setupComplete: false, organizations: [org('o1', 'Sonrisa')] });
    const h = host as ReturnType<typeof appHost>;
    const user = userEvent.setup();
    render(<App />);
    const name = await screen.findByLabelText('Practice Name *');
    expect(cmds(host, 'switch_organization_database').map((c) => c.args)).toEqual([{ organizationId: 'o1' }]);
    const cont = () => screen.getByRole('button', { name: 'Continue' });
    expect((cont() as HTMLButtonElement).disabled).toBe(true);
    await user.type(name, '   ');
    expect((cont() as HTMLButtonElement).disabled).toBe(true);
    await user.clear(name);
    await user.type(name, 'Sonrisa Dental');
    await user.selectOptions(screen.getByLabelText('Practice type'), 'dental');
    await user.click(cont());
    expect(await screen.findByRole('heading', { name: 'Brand Colors' })).toBeTruthy();
    expect(cmds(host, 'save_practice_profile')[0]!.args).toEqual({ specialties: ['dental'], toothNumbering: 'fdi' });
    expect(cmds(host, 'set_member_specialty')[0]!.args).toEqual({ userId: 'u1', specialties: ['dental'] });
    await user.click(cont());
    const email = await screen.findByLabelText('Email (optional)');
    expect((email as HTMLInputElement).value).toBe('u1@clinic.test');
    // Typed values meet the fields' limits: no address without an at sign, no negative tax rate.
    await user.clear(email);
    await user.type(email, 'not-an-email');
    await user.type(screen.getByLabelText('Tax rate (%)'), '-5');
    await user.click(cont());
    expect(await screen.findByText('Enter a valid email address')).toBeTruthy();
    expect(screen.getByText('Minimum value is 0')).toBeTruthy();
    expect(cmds(host, 'save_branding')).toEqual([]);
    await user.clear(email);
    await user.type(email, 'front@sonrisa.mx');
    await user.clear(screen.getByLabelText('Tax rate (%)'));
    await user.type(screen.getByLabelText('Tax rate (%)'), '16');
    await user.click(cont());
    await screen.findByRole('heading', { name: 'Load sample data?' });
    const saved = cmds(host, 'save_branding')[0]!.args.branding as Record<string, unknown>;
    expect(saved).toMatchObject({ practice_name: 'Sonrisa Dental', email: 'front@sonrisa.mx', default_tax_rate: 16, primary_color: '#2563eb' });
    h.state.setupComplete = true;
    await user.click(screen.getByRole('button', { name: 'Skip' }));
    expect(await screen.findByTestId('dashboard')).toBeTruthy();
    const dialog = await screen.findByRole('dialog', { name: 'Welcome, Ana!' });
    // Only steps the program can take are listed.
    expect(await within(dialog).findByText('Add your first patient')).toBeTruthy();
    expect(within(dialog).queryByText('Add your services and prices')).toBeNull();
    await user.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(localStorage.getItem('kalvoro_welcome_shown')).toBe('true');
    // Only pages that exist appear in the navigation.
    const nav = screen.getByRole('navigation', { name: 'Main navigation' });
    // The stand-in host answers every member with an empty specialty list, which is what the frame holds.
    const built = visibleNavigation({ hasSpecialty: () => false, canView: () => true });
    expect(within(nav).getAllByRole('link').map((a) => a.getAttribute('href'))).toEqual(['/', ...built.categories.flatMap((c) => c.items.map((i) => i.path))]);
    for (const link of within(nav).getAllByRole('link')) expect(link.querySelector('.nav-icon svg[data-icon]')).not.toBeNull();
  });

  it('shows the sign-in page on restart when the member chose not to be remembered', async () => {
    host = appHost({ remembered: true });
    localStorage.setItem('kalvoro_remember', '0');
    render(<App />);
    expect(await screen.findByRole('heading', { name: 'Welcome' })).toBeTruthy();
    expect(cmds(host, 'load_remembered_session')).toHaveLength(0);
  });

  it.each([
    { name: 'one organization never shows the picker', orgs: ['a'], stored: null, picker: false, switched: 'a', storedAfter: 'a' },
    { name: 'three organizations and no stored choice show the picker', orgs: ['a', 'b', 'c'], stored: null, picker: true, switched: undefined, storedAfter: null },
    { name: 'a stored id no longer listed is dropped for the personal database', orgs: ['a', 'b', 'c'], stored: 'gone', picker: true, switched: null, storedAfter: null },
    { name: 'a stored id still listed is opened', orgs: ['a', 'b', 'c'], stored: 'b', picker: false, switched: 'b', storedAfter: 'b' },
  ])('$name', async ({ orgs, stored, picker, switched, storedAfter }) => {
    host = appHost({ remembered: true, organizations: orgs.map((id) => org(id)) });
    if (stored) localStorage.setItem('kalvoro_selected_org', stored);
    localStorage.setItem('kalvoro_welcome_shown', 'true');
    render(<App />);
    if (picker) expect(await screen.findByRole('heading', { name: 'Select Organization' })).toBeTruthy();
    else expect(await screen.findByTestId('dashboard')).toBeTruthy();
    const switches = cmds(host, 'switch_organization_database').map((c) => c.args.organizationId);
    expect(switches[0]).toBe(switched);
    expect(localStorage.getItem('kalvoro_selected_org')).toBe(storedAfter);
  });

  it('shows the encryption set-up before a practice shared with other members, once per sign-in and organization', async () => {
    host = appHost({
      remembered: true,
      organizations: [{ ...org('shared'), memberCount: 3 }],
      handlers: { crypto_bootstrap_status: () => ({ bootstrapped: true }) },
    });
    localStorage.setItem('kalvoro_welcome_shown', 'true');
    render(<App />);
    expect(await screen.findByTestId('dashboard')).toBeTruthy();
    expect(cmds(host, 'crypto_bootstrap_status')).toHaveLength(1);
  });

  it('keeps a practice of one member free of the encryption set-up', async () => {
    host = appHost({ remembered: true, organizations: [org('solo')] });
    localStorage.setItem('kalvoro_welcome_shown', 'true');
    render(<App />);
    expect(await screen.findByTestId('dashboard')).toBeTruthy();
    expect(cmds(host, 'crypto_bootstrap_status')).toHaveLength(0);
  });

  it('starts LAN sync for the selected organization and shows a connected peer in the header and the status bar', async () => {
    host = appHost({
      remembered: true,
      organizations: [org('solo')],
      handlers: {
        local_sync_status: () => ({
          mode: 'Local', status: 'Connected', is_leader: false, peer_count: 1, leader_device_id: 'lan-2', device_id: 'lan-self',
          last_error: null, admission_refusals: [], removal_refusals: [],
        }),
        local_sync_get_peers: () => [{ device_id: 'lan-2', device_name: 'Reception', ip_address: '10.0.0.2', is_leader: true }],
        local_sync_get_pending_changes: () => [],
      },
    });
    localStorage.setItem('kalvoro_welcome_shown', 'true');
    render(<App />);
    expect(await screen.findByTestId('dashboard')).toBeTruthy();
    await waitFor(() => expect(cmds(host!, 'local_sync_start')).toHaveLength(1));
    expect(cmds(host, 'local_sync_start')[0]!.args).toMatchObject({ organizationId: 'solo', userId: 'u1', userDisplayName: 'Ana', deviceName: null });
    const header = document.querySelector<HTMLElement>('.app-header')!;
    expect(await within(header).findByRole('button', { name: 'Sync: Connected (2)' }, { timeout: 4_000 })).toBeTruthy();
    const bar = document.querySelector<HTMLElement>('footer[aria-label="App status"]')!;
    // The devices in sync, this one included, as the header counts them.
    expect(within(bar).getByRole('status').textContent).toBe('Sync: connected (2)');
  });

  it('holds the application behind the set-up while this device has no sync key', async () => {
    host = appHost({
      remembered: true,
      organizations: [{ ...org('shared'), memberCount: 2 }],
      handlers: { crypto_bootstrap_status: () => ({ bootstrapped: false }), crypto_consume_pending_envelopes: () => ({ pending: 0, installedMaster: false }) },
    });
    localStorage.setItem('kalvoro_welcome_shown', 'true');
    render(<App />);
    expect(await screen.findByRole('heading', { name: 'Set up end-to-end encryption' })).toBeTruthy();
    expect(await screen.findByText('Looking for keys sent by a trusted device...')).toBeTruthy();
    expect(screen.queryByTestId('dashboard')).toBeNull();
  });

  it('opens the chosen organization from the picker and keeps the member signed in', async () => {
    host = appHost({ remembered: true, organizations: [org('a'), org('b')] });
    localStorage.setItem('kalvoro_welcome_shown', 'true');
    const user = userEvent.setup();
    render(<App />);
    await screen.findByRole('heading', { name: 'Select Organization' });
    await user.click(screen.getByLabelText(/Clinic b/));
    await user.click(screen.getByRole('button', { name: 'Continue' }));
    expect(await screen.findByTestId('dashboard')).toBeTruthy();
    expect(cmds(host, 'switch_organization_database').at(-1)!.args).toEqual({ organizationId: 'b' });
    expect(localStorage.getItem('kalvoro_selected_org')).toBe('b');
  });

  it('signs in with a password, runs the post-login set-up and signs out again', async () => {
    host = appHost({ organizations: [] });
    localStorage.setItem('kalvoro_welcome_shown', 'true');
    const user = userEvent.setup();
    render(<App />);
    await user.type(await screen.findByLabelText('Email'), 'u1@clinic.test');
    await user.type(screen.getByLabelText('Password'), 'Wrong1234');
    await user.click(screen.getByRole('button', { name: 'Sign In' }));
    expect(await screen.findByText('The email or password is incorrect.')).toBeTruthy();
    await user.clear(screen.getByLabelText('Password'));
    await user.type(screen.getByLabelText('Password'), 'Secret123');
    await user.click(screen.getByRole('button', { name: 'Sign In' }));
    expect(await screen.findByTestId('dashboard')).toBeTruthy();
    expect(cmds(host, 'save_remembered_session').at(-1)!.args).toMatchObject({ refreshToken: 'rt-1' });
    expect(cmds(host, 'switch_organization_database').map((c) => c.args)).toEqual([{ organizationId: null }]);
    expect(sessionStorage.getItem('kalvoro_fresh_login')).toBeNull();
    expect(cmds(host, 'set_active_actor').at(-1)!.args).toEqual({ userId: 'u1' });
    // The chat dock belongs to the signed-in frame and reads the rooms at once.
    expect(screen.getByRole('complementary', { name: 'Messages' })).toBeTruthy();
    await waitFor(() => expect(cmds(host!, 'chat_list_rooms').length).toBeGreaterThan(0));
    await user.click(screen.getByRole('button', { name: /Ana/ }));
    await user.click(screen.getByRole('menuitem', { name: 'Log out' }));
    expect(await screen.findByRole('heading', { name: 'Welcome' })).toBeTruthy();
    expect(cmds(host, 'clear_remembered_session').at(-1)!.args).toEqual({ signOut: true });
    expect(cmds(host, 'set_active_actor').at(-1)!.args).toEqual({ userId: null });
    expect(screen.queryByRole('complementary', { name: 'Messages' })).toBeNull();
  });

  it('keeps what is typed on the sign-in page while signing out closes the practice database', async () => {
    host = appHost({ remembered: true, organizations: [] });
    localStorage.setItem('kalvoro_welcome_shown', 'true');
    const user = userEvent.setup();
    render(<App />);
    expect(await screen.findByTestId('dashboard')).toBeTruthy();
    // From the sign-out on, the set-up check answers only when the test says so.
    let answer: () => void = () => undefined;
    host.on('is_setup_complete', () => new Promise((resolve) => (answer = () => resolve(true))));
    await user.click(screen.getByRole('button', { name: /Ana/ }));
    await user.click(screen.getByRole('menuitem', { name: 'Log out' }));
    await user.type(await screen.findByLabelText('Email'), 'u1@clinic.test');
    await waitFor(() => expect(cmds(host!, 'switch_organization_database').at(-1)!.args).toEqual({ organizationId: null }));
    await act(async () => answer());
    expect((screen.getByLabelText('Email') as HTMLInputElement).value).toBe('u1@clinic.test');
    expect(screen.getByRole('heading', { name: 'Welcome' })).toBeTruthy();
  });

  it('gives up on a sign-in after 30 seconds and signs out a late answer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    let answer: (v: unknown) => void = () => undefined;
    host = appHost({
      handlers: {
        qv_api_request: () =>
          new Promise((resolve) => {
            answer = resolve;
          }),
      },
    });
    render(<App />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'u1@clinic.test' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'Secret123' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign In' }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(31_000);
    });
    expect(screen.getByText('Request timed out. Please check your internet connection.')).toBeTruthy();
    await act(async () => {
      answer({ status: 200, body: JSON.stringify({ success: true, data: tokens(1) }) });
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(screen.getByRole('heading', { name: 'Welcome' })).toBeTruthy();
    expect(cmds(host, 'clear_remembered_session').some((c) => c.args.signOut === true)).toBe(true);
  });
});
