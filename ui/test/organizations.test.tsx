import { act, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { AuthProvider } from '../src/shell/auth/AuthProvider';
import { AuthSession } from '../src/shell/auth/session';
import { BrandingProvider } from '../src/shell/providers/BrandingProvider';
import { OrganizationProvider, useOrganizations, type OrganizationValue } from '../src/shell/providers/OrganizationProvider';
import { appHost, org } from './appHost';
import type { CommandHandler, FakeHost } from './fakeHost';

describe('organization holder', () => {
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

  async function mount(handlers: Record<string, CommandHandler>) {
    host = appHost({ remembered: true, organizations: [org('a', 'Sonrisa')], handlers });
    const session = new AuthSession();
    await session.start();
    render(
      <LanguageProvider>
        <BrandingProvider>
          <AuthProvider session={session}>
            <OrganizationProvider>
              <Probe />
            </OrganizationProvider>
          </AuthProvider>
        </BrandingProvider>
      </LanguageProvider>,
    );
    await act(async () => {
      await holder.fetchOrganizations();
    });
    expect(holder.selectedOrg?.id).toBe('a');
  }

  const cloudWith = (rename: (body: unknown) => { status: number; body: string } | Promise<never>, list = [org('a', 'Sonrisa')]): CommandHandler => (args) => {
    const req = args.req as { url: string; method: string; body: string | null };
    if (req.url.startsWith('/organizations?appId=')) return { status: 200, body: JSON.stringify({ success: true, data: { organizations: list } }) };
    if (req.url.endsWith('/name')) return rename(JSON.parse(req.body ?? 'null'));
    return { status: 200, body: JSON.stringify({ success: true, data: { members: [], total: 0 } }) };
  };

  it('takes the cloud\'s answer on a successful rename and clears what was pending', async () => {
    await mount({
      qv_api_request: cloudWith(() => ({ status: 200, body: JSON.stringify({ success: true, data: { name: 'Sonrisa Norte', nameUpdatedAt: '2026-12-17T10:00:00Z' } }) })),
      org_name_clear_pending: () => null,
      org_sync_failed_clear: () => null,
      org_name_get_state: () => null,
    });
    let ok = false;
    await act(async () => {
      ok = await holder.renameOrganization('a', '  Sonrisa norte ');
    });
    expect(ok).toBe(true);
    expect(holder.selectedOrg).toMatchObject({ name: 'Sonrisa Norte', nameUpdatedAt: '2026-12-17T10:00:00Z' });
    expect(host.calls.find((c) => c.cmd === 'save_branding')!.args).toEqual({ branding: { practice_name: 'Sonrisa Norte' } });
    expect(host.calls.find((c) => c.cmd === 'org_name_clear_pending')!.args).toEqual({ orgId: 'a' });
    expect(host.calls.find((c) => c.cmd === 'org_sync_failed_clear')!.args).toEqual({ userId: 'u1', orgId: 'a' });
  });

  it('restores the old name and drops the push when the cloud refuses it', async () => {
    await mount({
      qv_api_request: cloudWith(() => ({ status: 403, body: '' })),
      org_name_clear_pending: () => null,
      org_sync_failed_notify: () => null,
      org_name_get_state: () => null,
    });
    let ok = true;
    await act(async () => {
      ok = await holder.renameOrganization('a', 'Otro');
    });
    expect(ok).toBe(false);
    expect(holder.selectedOrg?.name).toBe('Sonrisa');
    expect(holder.orgNamePushPending).toBe(false);
    expect(holder.error).toBe('You no longer have permission to rename this organization.');
    expect(host.calls.some((c) => c.cmd === 'org_name_set_pending')).toBe(false);
    expect(host.calls.find((c) => c.cmd === 'org_sync_failed_notify')!.args).toMatchObject({ userId: 'u1', orgId: 'a', forbidden: true });
  });

  it('keeps a name that cannot reach the cloud pending and tells the member from the fifth failure on', async () => {
    let attempts = 0;
    await mount({
      qv_api_request: cloudWith(() => Promise.reject('network error: failed to connect')),
      org_name_get_state: () => ({ pending: attempts > 0, attempts, shadow_name: 'Otro', saved_at: '2026-12-17T10:00:00Z' }),
      org_name_set_pending: (a) => {
        attempts = a.attempts as number;
        return null;
      },
      org_sync_failed_notify: () => null,
    });
    const notified: number[] = [];
    for (let i = 1; i <= 6; i++) {
      await act(async () => {
        await holder.renameOrganization('a', `Otro ${i}`);
      });
      if (host.calls.filter((c) => c.cmd === 'org_sync_failed_notify').length > notified.length) notified.push(i);
      expect(holder.selectedOrg?.name).toBe('Sonrisa');
    }
    expect(attempts).toBe(6);
    expect(notified).toEqual([5, 6]);
    expect(holder.orgNamePushPending).toBe(true);
    expect(host.calls.filter((c) => c.cmd === 'org_name_set_pending').at(-1)!.args).toMatchObject({ orgId: 'a', shadowName: 'Otro 6', attempts: 6 });
  });

  it('closes an organization the account left and says so', async () => {
    let list = [org('a', 'Sonrisa')];
    await mount({ qv_api_request: (args) => cloudWith(() => ({ status: 500, body: '' }), list)(args, {}) });
    list = [org('b')];
    await act(async () => {
      expect(await holder.revalidateOrganizations()).toBe(true);
    });
    await waitFor(() => expect(holder.accessEndedOrgName).toBe('Sonrisa'));
    expect(holder.selectedOrg).toBeNull();
    expect(localStorage.getItem('kalvoro_selected_org')).toBeNull();
    expect(host.calls.filter((c) => c.cmd === 'switch_organization_database').at(-1)!.args).toEqual({ organizationId: null });
  });
});
