import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { assignableRoles, deviceRevokeProblem, invitationRefusalKey, pendingInvitations } from '../src/pages/organizations/orgCloud';
import { OrganizationsPage } from '../src/pages/organizations/OrganizationsPage';
import { PlatformError } from '../src/lib/cloud';
import { AuthProvider } from '../src/shell/auth/AuthProvider';
import { AuthSession } from '../src/shell/auth/session';
import { AccessProvider } from '../src/shell/providers/AccessProvider';
import { BrandingProvider } from '../src/shell/providers/BrandingProvider';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { OrganizationProvider, useOrganizations, type OrganizationValue } from '../src/shell/providers/OrganizationProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { appHost, org } from './appHost';
import { failWithKind, type CommandHandler, type FakeHost } from './fakeHost';
import { HostError } from '../src/shell/bridge';

const en = readCatalogue('en');
const fillText = (text: string, values: Record<string, string>) => text.replace(/\{(\w+)\}/g, (_m, k: string) => values[k] ?? '');

describe('who may act on whom', () => {
  it.each([
    ['owner', 'u1', { userId: 'u2', role: 'admin' }, ['admin', 'member', 'readonly']],
    ['owner', 'u1', { userId: 'u9', role: 'owner' }, []],
    ['admin', 'u1', { userId: 'u1', role: 'admin' }, ['admin', 'member', 'readonly']],
    ['admin', 'u1', { userId: 'u2', role: 'admin' }, []],
    ['admin', 'u1', { userId: 'u2', role: 'readonly' }, ['member', 'readonly']],
    ['member', 'u1', { userId: 'u2', role: 'readonly' }, []],
    [null, 'u1', { userId: 'u2', role: 'member' }, []],
  ] as const)('%s %s acting on %o', (viewer, id, target, roles) => {
    expect(assignableRoles(viewer, id, target)).toEqual(roles);
  });

  it('reads device revocation failures and invitation refusals', () => {
    // By the failure's kind; the text is only shown for a failure of no kind told apart here.
    expect(deviceRevokeProblem(new HostError('Open this screen on the hosting device.', 'wrong_device')).kind).toBe('notHost');
    expect(deviceRevokeProblem(new HostError('This computer has no security key yet.', 'not_ready')).kind).toBe('noKey');
    expect(deviceRevokeProblem(new HostError('Only an owner or administrator of this practice can revoke or restore a device.', 'denied')).kind).toBe('notAdmin');
    expect(deviceRevokeProblem(new HostError('Only an owner or administrator of this practice can revoke or restore a device.')).kind).toBe('other');
    expect(deviceRevokeProblem(new HostError('  Disk full... ', 'io'))).toEqual({ kind: 'other', reason: 'Disk full' });
    expect(invitationRefusalKey(new PlatformError('sendInvitation', 409, 'CONFLICT', 'User is already a member of this organization'))).toBe('orgPage.alreadyMember');
    expect(invitationRefusalKey(new PlatformError('sendInvitation', 409, 'CONFLICT', 'An invitation has already been sent to this email'))).toBe('orgPage.alreadyInvited');
    expect(invitationRefusalKey(new PlatformError('sendInvitation', 402, 'SEAT_LIMIT', 'No seats left'))).toBeNull();
    expect(pendingInvitations([
      { id: '1', email: 'a@x', role: 'member', status: 'pending', expiresAt: null },
      { id: '2', email: 'b@x', role: 'member', status: 'accepted', expiresAt: null },
      { id: '3', email: 'c@x', role: 'admin', status: 'pending_owner_approval', expiresAt: null },
    ]).map((i) => i.id)).toEqual(['1', '3']);
  });
});

interface CloudState {
  members: Array<{ userId: string; role: string; user: { email: string; firstName: string; lastName: string } }>;
  invitations: Array<{ id: string; email: string; role: string; status: string; expiresAt: string }>;
  extrasFail?: boolean;
  left?: boolean;
}

/** The organization at the cloud as the page reaches it through qv_api_request. */
function cloudFor(state: CloudState, orgRole: string): CommandHandler {
  const ok = (data: unknown, status = 200) => ({ status, body: JSON.stringify({ success: true, data }) });
  return (args) => {
    const req = args.req as { url: string; method: string; body: string | null };
    const body = req.body ? (JSON.parse(req.body) as Record<string, string>) : {};
    if (req.url.startsWith('/organizations?appId=')) return ok({ organizations: state.left ? [] : [{ ...org('a', 'Sonrisa'), role: orgRole }] });
    if (req.url.startsWith('/organizations/a/members?')) return ok({ members: state.members, total: state.members.length, totalPages: 1 });
    if (req.url === '/organizations/a/seats') return state.extrasFail ? { status: 500, body: '{}' } : ok({ currentMembers: state.members.length });
    if (req.url === '/organizations/a/invitations' && req.method === 'GET') return ok({ invitations: state.invitations });
    if (req.url === '/organizations/a/invitations' && req.method === 'POST') {
      if (state.invitations.some((i) => i.email === body.email)) return { status: 409, body: JSON.stringify({ success: false, error: { code: 'CONFLICT', message: 'An invitation has already been sent to this email' } }) };
      const inv = { id: `inv${state.invitations.length + 1}`, email: body.email, role: body.role, status: 'pending', expiresAt: '2027-01-05T12:00:00Z' };
      state.invitations.push(inv);
      return ok({ invitation: inv }, 201);
    }
    const cancel = /^\/organizations\/a\/invitations\/(.+)$/.exec(req.url);
    if (cancel && req.method === 'DELETE') {
      state.invitations = state.invitations.filter((i) => i.id !== cancel[1]);
      return { status: 200, body: '{"success":true}' };
    }
    const role = /^\/organizations\/a\/members\/(.+)\/role$/.exec(req.url);
    if (role && req.method === 'PUT') {
      const m = state.members.find((x) => x.userId === role[1]);
      if (m) m.role = body.role;
      return ok({ member: m });
    }
    const removed = /^\/organizations\/a\/members\/([^/]+)$/.exec(req.url);
    if (removed && req.method === 'DELETE') {
      state.members = state.members.filter((x) => x.userId !== removed[1]);
      return { status: 200, body: '{"success":true}' };
    }
    if (req.url === '/organizations/a/leave') {
      state.left = true;
      return { status: 200, body: '{"success":true}' };
    }
    return ok({});
  };
}

describe('organizations page with the cloud', () => {
  let host: FakeHost;
  let holder: OrganizationValue;
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => {
    host?.remove();
    vi.restoreAllMocks();
  });

  function Probe() {
    holder = useOrganizations();
    return null;
  }

  const requests = () => host.calls.filter((c) => c.cmd === 'qv_api_request').map((c) => c.args.req as { url: string; method: string; body: string | null });

  async function mount(state: CloudState, orgRole: string, handlers: Record<string, CommandHandler> = {}) {
    host = appHost({
      remembered: true,
      organizations: [org('a', 'Sonrisa')],
      handlers: { qv_api_request: cloudFor(state, orgRole), get_my_permissions: () => null, get_staff_members: () => [], get_users: () => [], get_all_roles: () => [], list_member_specialties: () => [], ...handlers },
    });
    const session = new AuthSession();
    await session.start();
    await act(async () => {
      render(
        <MemoryRouter>
          <LanguageProvider>
            <ToastProvider>
              <ConfirmDialogProvider>
                <BrandingProvider>
                  <AuthProvider session={session}>
                    <OrganizationProvider>
                      <Probe />
                      <AccessProvider userId="u1">
                        <OrganizationsPage />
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
    await act(async () => {
      await holder.fetchOrganizations();
    });
  }

  const people = () => [
    { userId: 'u1', role: 'owner', user: { email: 'u1@clinic.test', firstName: 'Ana', lastName: 'Ruiz' } },
    { userId: 'u2', role: 'member', user: { email: 'luis@clinic.test', firstName: 'Luis', lastName: 'Paz' } },
  ];

  it('shows seats and pending invitations, invites, refuses a second invitation and cancels one', async () => {
    const state: CloudState = { members: people(), invitations: [{ id: 'inv0', email: 'old@clinic.test', role: 'readonly', status: 'accepted', expiresAt: '2027-01-01T12:00:00Z' }] };
    await mount(state, 'owner');
    const user = userEvent.setup();
    expect(await screen.findByText('Luis Paz')).toBeTruthy();
    expect(screen.getByRole('heading', { name: en['orgPage.members'] })).toBeTruthy();
    expect(screen.queryByRole('button', { name: en['orgPage.leave'] })).toBeNull();
    host.on('plugin:shell|open', () => null);
    await user.click(screen.getByRole('button', { name: en['orgPage.transferOrClose'] }));
    await waitFor(() => expect(host.calls.filter((c) => c.cmd === 'plugin:shell|open').map((c) => c.args.path)).toEqual(['https://talmerin.com/organizations']));
    expect(screen.queryByRole('heading', { name: en['orgPage.pendingInvitations'] })).toBeNull();

    await user.click(screen.getAllByRole('button', { name: en['orgPage.inviteMember'] })[0]);
    let dialog = await screen.findByRole('dialog', { name: en['orgPage.inviteMember'] });
    await user.type(within(dialog).getByLabelText(new RegExp(en['orgPage.emailAddress'])), 'U1@Clinic.test');
    await user.click(within(dialog).getByRole('button', { name: en['orgPage.sendInvitation'] }));
    expect(await screen.findByText(en['orgPage.inviteSelf'])).toBeTruthy();
    await user.clear(within(dialog).getByLabelText(new RegExp(en['orgPage.emailAddress'])));
    await user.type(within(dialog).getByLabelText(new RegExp(en['orgPage.emailAddress'])), ' Nora@Clinic.test ');
    await user.selectOptions(within(dialog).getByLabelText(en['orgPage.role']), 'readonly');
    await user.click(within(dialog).getByRole('button', { name: en['orgPage.sendInvitation'] }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    const posted = requests().filter((r) => r.method === 'POST' && r.url === '/organizations/a/invitations');
    expect(posted.map((r) => JSON.parse(r.body ?? 'null'))).toEqual([{ email: 'nora@clinic.test', role: 'readonly' }]);
    expect(await screen.findByRole('heading', { name: en['orgPage.pendingInvitations'] })).toBeTruthy();
    expect(screen.getByText(new RegExp(`nora@clinic\\.test · ${en['organization.role.readonly']} · Expires`))).toBeTruthy();

    await user.click(screen.getAllByRole('button', { name: en['orgPage.inviteMember'] })[0]);
    dialog = await screen.findByRole('dialog', { name: en['orgPage.inviteMember'] });
    await user.type(within(dialog).getByLabelText(new RegExp(en['orgPage.emailAddress'])), 'nora@clinic.test');
    await user.click(within(dialog).getByRole('button', { name: en['orgPage.sendInvitation'] }));
    expect(await screen.findByText(en['orgPage.alreadyInvited'])).toBeTruthy();
    await user.click(within(dialog).getByRole('button', { name: en['common.cancel'] }));

    const invites = screen.getByRole('heading', { name: en['orgPage.pendingInvitations'] }).closest('section') as HTMLElement;
    await user.click(within(invites).getByRole('button', { name: en['common.cancel'] }));
    await user.click(await screen.findByRole('button', { name: en['orgPage.yes'] }));
    expect(await screen.findByText(fillText(en['orgPage.invitationCancelled'], { email: 'nora@clinic.test' }))).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole('heading', { name: en['orgPage.pendingInvitations'] })).toBeNull());
  });

  it('changes a member\'s role, removes them and warns when their devices stay in sync', async () => {
    const state: CloudState = { members: people(), invitations: [] };
    await mount(state, 'owner', { local_sync_revoke_devices_for_user: failWithKind('This computer has no security key yet, so the other computers could not confirm a revocation made here. Finish setting up this computer\'s encryption, then try again.', 'not_ready') });
    const user = userEvent.setup();
    await screen.findByText('Luis Paz');
    expect(screen.queryByRole('combobox', { name: fillText(en['orgPage.memberRole'], { name: 'Ana Ruiz' }) })).toBeNull();
    await user.selectOptions(screen.getByRole('combobox', { name: fillText(en['orgPage.memberRole'], { name: 'Luis Paz' }) }), 'admin');
    expect(await screen.findByText(fillText(en['orgPage.roleChanged'], { name: 'Luis Paz', role: en['organization.role.admin'] }))).toBeTruthy();
    expect(state.members[1].role).toBe('admin');

    const row = screen.getByText('Luis Paz').closest('tr') as HTMLElement;
    await user.click(within(row).getByRole('button', { name: en['orgPage.remove'] }));
    const confirm = await screen.findByRole('alertdialog');
    await user.click(within(confirm).getByRole('button', { name: en['orgPage.remove'] }));
    expect(await screen.findByText(fillText(en['orgPage.removed'], { name: 'Luis Paz' }))).toBeTruthy();
    expect(await screen.findByText(en['orgPage.devicesNoKey'])).toBeTruthy();
    expect(host.calls.filter((c) => c.cmd === 'local_sync_revoke_devices_for_user').map((c) => c.args)).toEqual([{ userId: 'u2' }]);
    await waitFor(() => expect(screen.queryByText('Luis Paz')).toBeNull());
  });

  it('puts the old role back when the cloud refuses the change', async () => {
    const state: CloudState = { members: people(), invitations: [] };
    const cloud = cloudFor(state, 'owner');
    await mount(state, 'owner', {
      qv_api_request: (args, env) => ((args.req as { url: string }).url.endsWith('/role') ? { status: 403, body: JSON.stringify({ success: false, error: { code: 'FORBIDDEN', message: 'no' } }) } : cloud(args, env)),
    });
    const user = userEvent.setup();
    await screen.findByText('Luis Paz');
    const select = screen.getByRole('combobox', { name: fillText(en['orgPage.memberRole'], { name: 'Luis Paz' }) }) as HTMLSelectElement;
    await user.selectOptions(select, 'readonly');
    expect(await screen.findByText(en['common.errForbidden'])).toBeTruthy();
    await waitFor(() => expect(select.value).toBe('member'));
  });

  it('lets a member leave and says when the seats could not be read', async () => {
    const state: CloudState = { members: people(), invitations: [], extrasFail: true };
    await mount(state, 'member');
    const user = userEvent.setup();
    await screen.findByText('Luis Paz');
    expect(screen.getByText(en['orgPage.extrasFailed'])).toBeTruthy();
    expect(screen.queryByRole('combobox')).toBeNull();
    await user.click(screen.getByRole('button', { name: en['orgPage.leave'] }));
    const confirm = await screen.findByRole('alertdialog');
    expect(within(confirm).getByText(fillText(en['orgPage.leaveConfirm'], { org: 'Sonrisa' }))).toBeTruthy();
    await user.click(within(confirm).getByRole('button', { name: en['orgPage.leave'] }));
    expect(await screen.findByText(fillText(en['orgPage.left'], { org: 'Sonrisa' }))).toBeTruthy();
    expect(state.left).toBe(true);
  });
});
