import { fakeHost, type CommandHandler, type FakeHost } from './fakeHost';

export const account = (id = 'u1') => ({ id, email: `${id}@clinic.test`, firstName: 'Ana', lastName: 'Ruiz', systemRole: 'doctor', preferredLanguage: null });
export const tokens = (n: number, id = 'u1') => ({ accessToken: `at-${n}`, refreshToken: `rt-${n}`, user: account(id) });
export const org = (id: string, name = `Clinic ${id}`) => ({
  id, name, slug: name.toLowerCase().replace(/\s+/g, '-'), ownerId: 'u1', businessName: null, role: 'owner', memberCount: 1,
  createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z', nameUpdatedAt: null,
});

export interface AppHostOptions {
  remembered?: boolean;
  setupComplete?: boolean;
  organizations?: ReturnType<typeof org>[];
  handlers?: Record<string, CommandHandler>;
}

/** The system as the page meets it at start: every command the shell screens call, answered. */
export function appHost(o: AppHostOptions = {}): FakeHost & { state: { setupComplete: boolean } } {
  const state = { setupComplete: o.setupComplete ?? true };
  const orgs = o.organizations ?? [];
  const cloud: CommandHandler = (args) => {
    const req = args.req as { url: string; method: string; body: string | null };
    if (req.url.startsWith('/organizations?appId=kalvoro')) return { status: 200, body: JSON.stringify({ success: true, data: { organizations: orgs } }) };
    if (/\/members\?/.test(req.url)) return { status: 200, body: JSON.stringify({ success: true, data: { members: [], total: 0, totalPages: 1 } }) };
    if (req.url === '/auth/login') {
      const body = JSON.parse(req.body ?? '{}') as { password?: string };
      if (body.password !== 'Secret123') return { status: 401, body: JSON.stringify({ success: false, error: { code: 'INVALID_CREDENTIALS', message: 'bad' } }) };
      return { status: 200, body: JSON.stringify({ success: true, data: tokens(1) }) };
    }
    return { status: 200, body: JSON.stringify({ success: true, data: {} }) };
  };
  const host = fakeHost({
    get_startup_error: () => null,
    get_startup_warning: () => null,
    get_tryout_folder: () => null,
    is_setup_complete: () => state.setupComplete,
    load_remembered_session: () => (o.remembered ? { refresh_token: 'rt-0', user_json: JSON.stringify(account()) } : null),
    auth_refresh: () => tokens(1),
    auth_me: () => account(),
    register: () => tokens(1),
    save_remembered_session: () => null,
    clear_remembered_session: () => null,
    set_active_actor: () => null,
    trace_frontend: () => null,
    sso_handoff_available: () => true,
    'plugin:deep-link|get_current': () => null,
    'plugin:app|version': () => '1.0.22',
    'plugin:updater|check': () => null,
    qv_api_request: cloud,
    switch_organization_database: () => null,
    org_member_mirror_set: () => null,
    apply_remote_org_name: () => false,
    get_branding: () => null,
    save_branding: () => null,
    get_practice_profile: () => null,
    save_practice_profile: () => null,
    get_member_specialty: () => ({ specialties: [] }),
    set_member_specialty: () => null,
    set_member_license: () => null,
    get_my_permissions: () => null,
    get_patients: () => ({ patients: [], total: 0 }),
    // LAN sync starts for the selected organization and finds no other device.
    local_sync_start: () => null,
    local_sync_stop: () => null,
    local_sync_status: () => ({
      mode: 'Local', status: 'Discovering', is_leader: false, peer_count: 0, leader_device_id: null, device_id: 'lan-self',
      last_error: null, admission_refusals: [], removal_refusals: [],
    }),
    local_sync_get_peers: () => [],
    local_sync_stuck_changes: () => ({ notDelivered: [], notSavedHere: [], catchUpNotBuilt: false, changesNotPrepared: false }),
    chat_provision_device_identity: () => null,
    create_sample_data: () => null,
    save_app_logs: () => null,
    load_app_logs: () => [],
    ...o.handlers,
  });
  return Object.assign(host, { state });
}
