import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { StaffMember, UserInfo } from '../src/api/staff';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { organizationNameProblem, OrganizationsPage } from '../src/pages/organizations/OrganizationsPage';
import { OFFERED_PERMISSIONS, togglePermission } from '../src/pages/organizations/RolesManager';
import { changedFields, createInput, formForPerson, mergeRoster, personMatches, positionKey, type CloudMember, type Person } from '../src/pages/organizations/roster';
import { brandingPatch, formFromBranding, selectedPreset } from '../src/pages/settings/brandingForm';
import { filterLogs } from '../src/pages/settings/LogsTab';
import { resolveTabId, SettingsPage } from '../src/pages/settings/SettingsPage';
import { AuthProvider } from '../src/shell/auth/AuthProvider';
import { AuthSession } from '../src/shell/auth/session';
import { AccessProvider } from '../src/shell/providers/AccessProvider';
import { BrandingProvider, COLOUR_PRESETS } from '../src/shell/providers/BrandingProvider';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { OrganizationProvider } from '../src/shell/providers/OrganizationProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { appHost } from './appHost';
import type { CommandHandler, FakeHost } from './fakeHost';

const en = readCatalogue('en');

function staffRow(fields: Partial<StaffMember> & Pick<StaffMember, 'id' | 'first_name' | 'last_name'>): StaffMember {
  return {
    email: null, phone: null, role: 'assistant', specialty: null, license_number: null, hire_date: null, hourly_rate: null,
    is_active: 1, notes: null, created_at: '2026-01-01 00:00:00', updated_at: '2026-01-01 00:00:00', ...fields,
  } as StaffMember;
}
function login(fields: Partial<UserInfo> & Pick<UserInfo, 'id' | 'username'>): UserInfo {
  return { email: null, staff_id: null, role: 'user', permissions: [], is_active: true, last_login: null, ...fields };
}
const member = (userId: string, email: string, role = 'member', firstName = '', lastName = ''): CloudMember => ({ userId, role, user: { email, firstName, lastName } });

describe('roster merge', () => {
  it('links logins by staff id and members by e-mail, then lists what is left, owners first', () => {
    const staff = [
      staffRow({ id: 's1', first_name: 'Ana', last_name: 'Ruiz', email: ' ANA@clinic.test ', phone: '555' }),
      staffRow({ id: 's2', first_name: 'Luis', last_name: 'Paz', is_active: 0 }),
      staffRow({ id: 's3', first_name: '', last_name: '', email: null }),
    ];
    const logins = [
      login({ id: 'l1', username: 'luis', staff_id: 's2', email: 'luis@clinic.test' }),
      login({ id: 'l2', username: 'eva', email: 'ana@clinic.test', is_active: false }),
      login({ id: 'l3', username: 'solo' }),
    ];
    const members = [member('u-ana', 'ana@clinic.test'), member('u-luis', 'LUIS@clinic.test'), member('u-own', 'o@x.test', 'owner', 'Olga', 'Mar'), member('u-x', '')];
    const people = mergeRoster(staff, logins, members);
    expect(people.map((p) => [p.key, p.name, p.isActive, p.member?.userId ?? null, p.login?.id ?? null])).toEqual([
      ['member:u-own', 'Olga Mar', true, 'u-own', null],
      ['staff:s1', 'Ana Ruiz', true, 'u-ana', null],
      ['staff:s2', 'Luis Paz', false, 'u-luis', 'l1'],
      ['staff:s3', '', true, null, null],
      ['login:l2', 'eva', false, 'u-ana', 'l2'],
      ['login:l3', 'solo', true, null, 'l3'],
      ['member:u-x', '', true, 'u-x', null],
    ]);
    expect(people[2].email).toBe('luis@clinic.test');
    expect(personMatches(people[1], 'RUIZ')).toBe(true);
    expect(personMatches(people[1], 'clinic.TEST')).toBe(true);
    expect(personMatches(people[1], 'paz')).toBe(false);
  });

  it('labels offered positions and shows custom ones as stored', () => {
    expect(positionKey(' Doctor ')).toBe('staff.roleDoctor');
    expect(positionKey('admin')).toBe('staff.roleAdmin');
    expect(positionKey('hygienist')).toBeNull();
    for (const p of ['doctor', 'nurse', 'assistant', 'receptionist', 'technician', 'therapist', 'admin']) expect(en[positionKey(p) as string]).toBeTruthy();
  });
});

describe('organization name', () => {
  it.each([
    ['', 'organization.nameRequired'],
    ['   ', 'organization.nameRequired'],
    [' A ', 'organization.nameTooShort'],
    ['Ñu', null],
    ['x'.repeat(255), null],
    ['x'.repeat(256), 'organization.nameTooLong'],
  ])('%j gives %s', (name, problem) => {
    expect(organizationNameProblem(name)).toBe(problem);
  });
});

describe('person editor form', () => {
  const person = (fields: Partial<Person>): Person => ({ key: 'k', name: '', email: '', phone: '', staff: null, login: null, member: null, isActive: true, ...fields });

  it('splits a member name at white space when there is no staff row', () => {
    const f = formForPerson(person({ name: ' María  de la  Luz ', email: 'm@x.test' }));
    expect([f.first_name, f.last_name, f.email, f.role, f.hourly_rate]).toEqual(['María', 'de la Luz', 'm@x.test', 'assistant', '0']);
    expect(createInput({ ...f, hourly_rate: '', phone: ' ' }, 'en')).toEqual({
      first_name: 'María', last_name: 'de la Luz', email: 'm@x.test', phone: null, role: 'assistant', specialty: null,
      license_number: null, hire_date: null, hourly_rate: null, notes: null,
    });
    expect(createInput({ ...f, hourly_rate: '12,50' }, 'es').hourly_rate).toBe(12.5);
    // A rate that is no number is never sent as none.
    expect(() => createInput({ ...f, hourly_rate: 'abc' }, 'en')).toThrow('not a number');
  });

  it('sends only the fields that changed; empty texts and a zero rate as nothing', () => {
    const s = staffRow({ id: 's1', first_name: 'Ana', last_name: 'Ruiz', phone: '1', hourly_rate: 25, role: '' });
    const opened = formForPerson(person({ staff: s }));
    expect(opened.role).toBe('assistant');
    expect(changedFields(opened, { ...opened }, 'en')).toEqual({});
    expect(changedFields(opened, { ...opened, phone: '2' }, 'en')).toEqual({ phone: '2' });
    expect(changedFields(opened, { ...opened, phone: '' }, 'en')).toEqual({ phone: null });
    expect(changedFields(opened, { ...opened, hourly_rate: '0' }, 'en')).toEqual({ hourly_rate: null });
    expect(changedFields(opened, { ...opened, hourly_rate: '25.0', notes: 'x' }, 'en')).toEqual({ notes: 'x' });
  });
});

describe('roles form', () => {
  it('offers the catalogue of permissions, each with its label, and toggles at the end', () => {
    expect(OFFERED_PERMISSIONS).toHaveLength(24);
    for (const p of OFFERED_PERMISSIONS) expect(en[`permissions.${p}`]).toBeTruthy();
    expect(OFFERED_PERMISSIONS).not.toContain('staff:view');
    expect(OFFERED_PERMISSIONS).not.toContain('settings:view');
    expect(togglePermission(['a', 'b'], 'c')).toEqual(['a', 'b', 'c']);
    expect(togglePermission(['a', 'b', 'c'], 'b')).toEqual(['a', 'c']);
  });
});

describe('settings tabs and branding form', () => {
  it.each([
    ['profile', 'profile'],
    ['appearance', 'preferences'],
    ['language', 'preferences'],
    ['billing', 'billing'],
    ['logs', 'logs'],
    ['nonsense', null],
    ['', null],
    [null, null],
  ])('resolves %s to %s', (asked, tab) => {
    expect(resolveTabId(asked)).toBe(tab);
  });

  it('builds a patch of the normalised differences only', () => {
    const stored = formFromBranding({ practice_name: 'Sonrisa', default_currency: 'mxn', default_tax_rate: 16, tax_rounding: 'up' });
    expect(stored.primary_color).toBe('#0066CC');
    expect(stored.tax_base).toBe('pre_discount');
    expect(brandingPatch(stored, { ...stored }, 'Sonrisa', 'en')).toEqual({});
    expect(brandingPatch(stored, { ...stored, default_currency: ' MXN ' }, 'Sonrisa', 'en')).toEqual({});
    expect(brandingPatch(stored, { ...stored, default_tax_rate: '' }, 'Sonrisa', 'en')).toEqual({ default_tax_rate: null });
    expect(brandingPatch(stored, { ...stored, default_tax_rate: '16.0' }, 'Sonrisa', 'es')).toEqual({});
    expect(brandingPatch(stored, { ...stored, default_tax_rate: '8,5' }, 'Sonrisa', 'es')).toEqual({ default_tax_rate: 8.5 });
    // Text that is no rate is never stored as none (the field and the save refuse it first).
    expect(() => brandingPatch(stored, { ...stored, default_tax_rate: '8,5' }, 'Sonrisa', 'en')).toThrow('not a number');
    expect(brandingPatch(stored, { ...stored, invoice_thank_you: '  Gracias ' }, 'Sonrisa', 'en')).toEqual({ invoice_thank_you: 'Gracias' });
    expect(brandingPatch(stored, { ...stored, card_colors: { ...stored.card_colors, today: '#000000' } }, 'Sonrisa', 'en')).toEqual({
      card_colors: { ...stored.card_colors, today: '#000000' },
    });
    expect(brandingPatch(stored, { ...stored }, 'Sonrisa Norte', 'en')).toEqual({ practice_name: 'Sonrisa Norte' });
  });

  it('marks the preset whose two colours match', () => {
    const f = formFromBranding({ primary_color: '#0D9488', secondary_color: '#0f766e' });
    expect(selectedPreset(COLOUR_PRESETS, f)).toBe('medical');
    expect(selectedPreset(COLOUR_PRESETS, { ...f, primary_color: '#000000' })).toBeNull();
  });

  it('filters the log by level and text, newest first', () => {
    const entries = [
      { timestamp: '2026-01-01T00:00:01Z', level: 'info', message: 'Opened' },
      { timestamp: '2026-01-01T00:00:03Z', level: 'error', message: 'Sync failed' },
      { timestamp: '2026-01-01T00:00:02Z', level: 'info', message: 'sync started' },
    ];
    expect(filterLogs(entries, 'all', 'SYNC').map((e) => e.message)).toEqual(['Sync failed', 'sync started']);
    expect(filterLogs(entries, 'info', '').map((e) => e.message)).toEqual(['sync started', 'Opened']);
  });
});

describe('pages', () => {
  let host: FakeHost;
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => {
    host?.remove();
    vi.restoreAllMocks();
  });

  async function mount(page: React.ReactNode, handlers: Record<string, CommandHandler>, path = '/') {
    host = appHost({ remembered: true, handlers });
    const session = new AuthSession();
    await session.start();
    await act(async () => {
      render(
        <MemoryRouter initialEntries={[path]}>
          <LanguageProvider>
            <ToastProvider>
              <ConfirmDialogProvider>
                <BrandingProvider>
                  <AuthProvider session={session}>
                    <OrganizationProvider>
                      <AccessProvider userId="u1">{page}</AccessProvider>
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

  it('shows the roster read-only to a member without staff:manage', async () => {
    await mount(<OrganizationsPage />, {
      get_my_permissions: () => ['patients:view'],
      get_staff_members: () => [staffRow({ id: 's1', first_name: 'Ana', last_name: 'Ruiz', role: 'nurse' })],
      get_users: () => [],
      get_all_roles: () => [],
    });
    expect(await screen.findByText('Ana Ruiz')).toBeTruthy();
    expect(screen.getByText(en['organization.readOnly'])).toBeTruthy();
    expect(screen.queryByRole('button', { name: en['organization.addPerson'] })).toBeNull();
    expect(screen.queryByRole('button', { name: en['common.edit'] })).toBeNull();
    expect(screen.getByText(en['staff.roleNurse'])).toBeTruthy();
  });

  it('adds a person and deactivates a staff row for a member who manages staff', async () => {
    const rows = [staffRow({ id: 's1', first_name: 'Ana', last_name: 'Ruiz' })];
    await mount(<OrganizationsPage />, {
      get_my_permissions: () => null,
      get_staff_members: () => rows,
      get_users: () => [],
      get_all_roles: () => [{ id: 'role-admin', name: 'admin', description: null, permissions: ['all'], color: '#111111', is_system: true, is_active: true }],
      create_staff_member: (args) => {
        const input = args.input as StaffMember;
        const row = staffRow({ ...input, id: 's2' });
        rows.push(row);
        return row;
      },
      update_staff_member: (args) => ({ ...rows[0], ...(args.input as object) }),
    });
    const user = userEvent.setup();
    await screen.findByText('Ana Ruiz');
    expect(screen.getByText(en['settings.allPermissions'])).toBeTruthy();
    await user.click(screen.getByRole('button', { name: en['organization.addPerson'] }));
    const dialog = await screen.findByRole('dialog');
    await user.type(within(dialog).getByLabelText(new RegExp(en['staff.firstName'])), 'Luis');
    await user.type(within(dialog).getByLabelText(new RegExp(en['staff.lastName'])), 'Paz');
    await user.selectOptions(within(dialog).getByLabelText(en['organization.position']), 'receptionist');
    await user.click(within(dialog).getByRole('button', { name: en['common.save'] }));
    await waitFor(() => expect(calls('create_staff_member')).toHaveLength(1));
    expect(calls('create_staff_member')[0]).toEqual({
      input: { first_name: 'Luis', last_name: 'Paz', email: null, phone: null, role: 'receptionist', specialty: null, license_number: null, hire_date: null, hourly_rate: null, notes: null },
    });
    expect(await screen.findByText('Luis Paz')).toBeTruthy();

    const anaRow = screen.getByText('Ana Ruiz').closest('tr') as HTMLElement;
    await user.click(within(anaRow).getByRole('button', { name: en['staff.deactivate'] }));
    await waitFor(() => expect(calls('update_staff_member')).toEqual([{ id: 's1', input: { is_active: 0 } }]));
  });

  it('opens the tab a link names and saves only the changed invoice defaults', async () => {
    await mount(<SettingsPage />, {
      get_branding: () => ({ practice_name: 'Sonrisa', default_tax_rate: 16, default_currency: 'MXN' }),
      save_branding: () => null,
      load_app_logs: () => [],
    }, '/settings?tab=billing');
    const rate = await screen.findByLabelText(en['branding.defaultTaxRate']);
    await waitFor(() => expect((rate as HTMLInputElement).value).toBe('16'));
    const user = userEvent.setup();
    for (const [typed, message] of [
      ['8,5', 'Use a point for decimals: 8.5'],
      ['-5', 'Minimum value is 0'],
      ['150', 'Maximum value is 100'],
    ]) {
      await user.clear(rate);
      await user.type(rate, typed);
      await user.click(screen.getAllByRole('button', { name: en['branding.saveChanges'] })[0]);
      await waitFor(() => expect(rate.closest('.field')?.querySelector('.form-error')?.textContent).toBe(message));
    }
    expect(calls('save_branding')).toEqual([]);
    await user.clear(rate);
    await user.type(rate, '8');
    await user.click(screen.getAllByRole('button', { name: en['branding.saveChanges'] })[0]);
    await waitFor(() => expect(calls('save_branding')).toEqual([{ branding: { default_tax_rate: 8 } }]));
    expect(screen.getByRole('navigation', { name: en['settings.title'] })).toBeTruthy();
    expect(screen.getByRole('button', { name: en['settings.billing'], current: 'page' })).toBeTruthy();
  });

  it('shows the member\'s specialty and puts the old one back when storing the new one fails', async () => {
    let fail = true;
    await mount(<SettingsPage />, {
      get_member_specialty: () => ({ specialties: '["general","pediatrics"]', license_number: null }),
      set_member_specialty: () => {
        if (fail) throw 'database is locked';
        return null;
      },
      save_practice_profile: () => null,
    }, '/settings?tab=nonsense');
    const select = (await screen.findByLabelText(en['settings.yourSpecialty'])) as HTMLSelectElement;
    await waitFor(() => expect(select.value).toBe('pediatrics'));
    const user = userEvent.setup();
    await user.selectOptions(select, 'dental');
    await waitFor(() => expect(calls('set_member_specialty')).toHaveLength(1));
    await waitFor(() => expect(select.value).toBe('pediatrics'));
    fail = false;
    await user.selectOptions(select, 'general');
    await waitFor(() => expect(calls('set_member_specialty')[1]).toEqual({ userId: 'u1', specialties: [] }));
    expect(calls('save_practice_profile')).toEqual([{ specialties: [] }]);
    expect(await screen.findByText(en['common.saved'])).toBeTruthy();
  });
});
