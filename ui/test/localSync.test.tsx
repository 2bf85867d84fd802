import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as api from '../src/api/localSync';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { fill } from '../src/i18n/lookup';
import { classifyTrouble, cleanPeerText, flushRetryDelay, parseSyncVersion, troubleKey, troubleText } from '../src/lib/syncState';
import { emit } from '../src/shell/bridge';
import { useIdleReport } from '../src/shell/hooks/idleReport';
import { indicatorState, placeAbove, SyncIndicator, SyncStatusText } from '../src/shell/frame/SyncStatus';
import { SyncHolder, SYNC_VERSION_KEY, useSync, useSyncedData, type SyncedData, type SyncValue } from '../src/shell/providers/SyncProvider';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { failWith, fakeHost, type CommandHandler, type FakeHost } from './fakeHost';
import { peer, status } from './syncFixtures';

const en = readCatalogue('en') as Record<string, string>;
const es = readCatalogue('es') as Record<string, string>;

describe('trouble kinds of the last sync error', () => {
  it.each([
    ['', null],
    ['   ', null],
    [null, null],
    ['ADMISSION_REFUSED:revoked', 'settings.devices.trouble.admission.revoked'],
    ['leader said: ADMISSION_REFUSED:revoked (device lan-2)', 'settings.devices.trouble.admission.revoked'],
    ['ADMISSION_REFUSED:not_admitted', 'settings.devices.trouble.admission.notAdmitted'],
    ['ADMISSION_REFUSED:key_proof_failed', 'settings.devices.trouble.admission.keyProofFailed'],
    ['ADMISSION_REFUSED:identity_not_verified', 'settings.devices.trouble.admission.identityNotVerified'],
    ['ADMISSION_REFUSED:key_not_trusted', 'settings.devices.trouble.admission.keyNotTrusted'],
    ['ADMISSION_REFUSED:not_active_member', 'settings.devices.trouble.admission.notActiveMember'],
    ['ADMISSION_REFUSED:clock_out_of_step', 'settings.devices.trouble.admission.clockOutOfStep'],
    // The host told its clock: the text says how far apart, and which way.
    [
      "ADMISSION_REFUSED:clock_out_of_step: the device hosting sync did not let this device in (this device's clock is 400 s ahead of the host's)",
      'settings.devices.trouble.admission.clockOutOfStepAhead',
    ],
    [
      "ADMISSION_REFUSED:clock_out_of_step: the device hosting sync did not let this device in (this device's clock is 330 s behind the host's)",
      'settings.devices.trouble.admission.clockOutOfStepBehind',
    ],
    ['ADMISSION_REFUSED:banned_forever', 'settings.devices.trouble.admission.refused'],
    // Only lower-case letters and underscores make the reason.
    ['ADMISSION_REFUSED:Revoked', 'settings.devices.trouble.unknown'],
    // The admission rule comes first even when another rule's words are there too.
    ['could not reach the sync leader: ADMISSION_REFUSED:revoked', 'settings.devices.trouble.admission.revoked'],
    ['This device Could Not Start Its Sync Server on port 47001', 'settings.devices.trouble.serverBlocked'],
    ['could not reach the sync leader at 192.168.1.5', 'settings.devices.trouble.leaderUnreachable'],
    // A clash of the practice's rows is told by its kind, not by its words.
    ['SNAPSHOT_ROW_CLASH: patients/p1', 'settings.devices.trouble.unknown'],
    ['Could not import the practice data: disk full', 'settings.devices.trouble.bootstrapFailed'],
    ['could not assemble the practice data', 'settings.devices.trouble.bootstrapFailed'],
    ['socket closed', 'settings.devices.trouble.unknown'],
  ])('%j gives %s', (error, key) => {
    const trouble = classifyTrouble(error);
    expect(trouble ? troubleKey(trouble) : null).toBe(key);
    if (key) expect(en[key]).toBeTruthy();
  });

  it.each([
    ['This device could not import the practice data it received, so it is still empty: SNAPSHOT_ROW_CLASH: x', 'clash', 'settings.devices.trouble.bootstrapClash'],
    ['Rows of patients clash', 'clash', 'settings.devices.trouble.bootstrapClash'],
    ['This device could not import the practice data it received, so it is still empty: SNAPSHOT_ROW_CLASH: x', 'failed', 'settings.devices.trouble.bootstrapFailed'],
    ['', 'clash', null],
  ])('%j of kind %s gives %s', (error, kind, key) => {
    const trouble = classifyTrouble(error, kind);
    expect(trouble ? troubleKey(trouble) : null).toBe(key);
  });
});

describe('a clock refusal', () => {
  it('names the difference in both languages', () => {
    const trouble = classifyTrouble(
      "ADMISSION_REFUSED:clock_out_of_step: the device hosting sync did not let this device in (this device's clock is 400 s ahead of the host's)",
    )!;
    expect(trouble).toEqual({ kind: 'admission', reason: 'clockOutOfStep', clock: { seconds: 400, ahead: true } });
    expect(troubleText((k) => en[k]!, fill, trouble)).toContain('400 seconds ahead');
    expect(troubleText((k) => es[k]!, fill, trouble)).toContain('400 segundos adelantado');
  });
});

describe('texts a peer chose for itself', () => {
  it.each([
    ['Front desk', 'Front desk'],
    ['  Front\u0000\u0007desk\n\n', 'Front desk'],
    ['Dr\u202eevil\u202c PC', 'Dr evil PC'],
    ['\u001b[31mred\u001b[0m', '[31mred [0m'],
    ['tab\tand\u0085next', 'tab and next'],
    ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
    [null, ''],
  ])('%j shows as %j', (raw, shown) => {
    expect(cleanPeerText(raw)).toBe(shown);
  });
});

describe('small rules', () => {
  it('waits 1, 2, 4, 8 and 15 seconds between retried flushes', () => {
    expect([0, 1, 2, 3, 4].map(flushRetryDelay)).toEqual([1_000, 2_000, 4_000, 8_000, 15_000]);
  });

  it.each([
    ['42', 42],
    [' 7 ', 7],
    ['-3', 0],
    ['1.5', 0],
    ['abc', 0],
    ['99999999999999999999', 0],
    [null, 0],
  ])('reads the kept version %j as %d', (text, n) => {
    expect(parseSyncVersion(text)).toBe(n);
  });

  it('places the tooltip above only with little room below and enough above', () => {
    expect(placeAbove({ top: 700, bottom: 730 }, 800)).toBe(true);
    expect(placeAbove({ top: 10, bottom: 40 }, 100)).toBe(false);
    expect(placeAbove({ top: 10, bottom: 40 }, 800)).toBe(false);
  });
});

describe('the sync holder', () => {
  let host: FakeHost;
  let holder: SyncValue;
  let synced: SyncedData;
  const calls = (cmd: string) => host.calls.filter((c) => c.cmd === cmd);

  function Probe({ entity = 'patient', onRemote }: { entity?: string; onRemote?: (c: unknown) => void }) {
    holder = useSync();
    synced = useSyncedData(entity, onRemote);
    return null;
  }

  function mount(handlers: Record<string, CommandHandler>, props: { organizationId?: string | null; userId?: string } = {}) {
    host = fakeHost({
      local_sync_start: () => null,
      local_sync_stop: () => null,
      local_sync_status: () => status(),
      local_sync_get_peers: () => [],
      local_sync_stuck_changes: () => ({ notDelivered: [], notSavedHere: [], catchUpNotBuilt: false, changesNotPrepared: false }),
      local_sync_get_pending_changes: () => [],
      chat_provision_device_identity: () => null,
      mark_changes_synced: () => null,
      ...handlers,
    });
    const tree = (organizationId: string | null, userId: string, onRemote?: (c: unknown) => void) => (
      <LanguageProvider>
        <SyncHolder organizationId={organizationId} organizationName="Sonrisa" user={{ id: userId, firstName: ' Ana ', email: 'ana@clinic.test' }} token="at-1">
          <Probe onRemote={onRemote} />
          <SyncIndicator />
          <SyncStatusText />
        </SyncHolder>
      </LanguageProvider>
    );
    const view = render(tree(props.organizationId === undefined ? 'org-1' : props.organizationId, props.userId ?? 'u1'));
    return { ...view, again: (organizationId: string | null, userId: string, onRemote?: (c: unknown) => void) => view.rerender(tree(organizationId, userId, onRemote)) };
  }

  const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'debug').mockImplementation(() => undefined);
  });
  afterEach(() => {
    // The holder stops sync as it unmounts, which the host must still answer.
    cleanup();
    vi.useRealTimers();
    vi.restoreAllMocks();
    host.remove();
  });

  it('starts for the organization with the kept LAN id, then takes the id the system reports', async () => {
    mount({});
    await advance(0);
    expect(calls('local_sync_start')[0]!.args).toEqual({
      deviceId: expect.any(String), organizationId: 'org-1', deviceName: null, userId: 'u1', userDisplayName: 'Ana',
    });
    expect(holder.sync.deviceId).toBe('lan-self');
    expect(holder.sync.localStatus).toBe('Discovering');
    expect(calls('chat_provision_device_identity')[0]!.args).toEqual({ accessToken: 'at-1', deviceId: 'lan-self', organizationId: 'org-1' });
    // Nothing of it is kept in the webview's storage.
    expect(Object.keys(localStorage)).toEqual([]);
  });

  it('asks for the device identity again after a failure, with growing pauses, until it is given', async () => {
    let refusals = 3;
    mount({ chat_provision_device_identity: () => (refusals-- > 0 ? Promise.reject('cloud out of reach') : null) });
    await advance(0);
    expect(calls('chat_provision_device_identity')).toHaveLength(1);
    await advance(9_999);
    expect(calls('chat_provision_device_identity')).toHaveLength(1);
    await advance(1);
    expect(calls('chat_provision_device_identity')).toHaveLength(2);
    await advance(30_000);
    expect(calls('chat_provision_device_identity')).toHaveLength(3);
    await advance(60_000);
    expect(calls('chat_provision_device_identity')).toHaveLength(4);
    // Given at last: no more asks until the daily one.
    await advance(3_600_000);
    expect(calls('chat_provision_device_identity')).toHaveLength(4);
  });

  it('tries a failed start again when the member or the organization changes, and stops the old one', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let fail = true;
    const view = mount({ local_sync_start: () => (fail ? Promise.reject('port busy') : null) });
    await advance(0);
    expect(console.warn).toHaveBeenCalledWith('[LocalSync] Auto-start failed', expect.anything());
    expect(holder.sync.localStatus).toBe('Stopped');
    fail = false;
    view.again('org-1', 'u2');
    await advance(0);
    expect(calls('local_sync_start')).toHaveLength(2);
    expect(holder.sync.localStatus).toBe('Discovering');
    view.again('org-2', 'u2');
    await advance(0);
    expect(calls('local_sync_stop')).toHaveLength(1);
    expect(calls('local_sync_start').map((c) => c.args.organizationId)).toEqual(['org-1', 'org-1', 'org-2']);
    view.again(null, 'u2');
    await advance(0);
    expect(calls('local_sync_stop')).toHaveLength(2);
    expect(holder.sync.localStatus).toBe('Stopped');
  });

  it('retries a change that fails to send at 1, 2, 4, 8 and 15 seconds, then leaves it to the 15-second flush', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const flushedAt: number[] = [];
    mount({
      local_sync_get_peers: () => [peer('lan-2')],
      local_sync_get_pending_changes: () => {
        flushedAt.push(Date.now());
        return [
          { id: 'c1', entity_type: 'patient', entity_id: 'p1', operation: 'update', data: '{}', sync_version: 3, device_id: 'lan-self', created_at: '' },
          { id: 'c2', entity_type: 'patient', entity_id: 'p2', operation: 'update', data: '{}', sync_version: 1, device_id: 'lan-self', created_at: '' },
        ];
      },
      local_sync_send_change: (args) => {
        if ((args.input as { entity_id: string }).entity_id === 'p2') throw 'peer closed';
        return null;
      },
    });
    await advance(0);
    await advance(2_000);
    expect(holder.sync.localPeers).toHaveLength(1);
    const first = flushedAt[0]!;
    await advance(44_000);
    expect(flushedAt.map((t) => t - first)).toEqual([0, 1_000, 3_000, 7_000, 15_000, 30_000]);
    const undelivered = warn.mock.calls.filter((c) => String(c[0]).includes('still undelivered'));
    expect(undelivered).toEqual([
      ['[LocalSync] 1 change(s) still undelivered after retrying; they remain in the changelog for the next reconnection'],
    ]);
    // Only what went through is marked, each time.
    expect(calls('mark_changes_synced').every((c) => JSON.stringify(c.args.changeIds) === '["c1"]')).toBe(true);
    expect(calls('local_sync_send_change')[0]!.args).toEqual({
      input: { entity_type: 'patient', entity_id: 'p1', operation: 'update', data: '{}', sync_version: 3 },
      deviceId: 'lan-self',
    });
    await advance(1_000);
    expect(flushedAt.map((t) => t - first).slice(6)).toEqual([45_000]);
  });

  it('cancels the pending retries when the peers go away', async () => {
    let peers = [peer('lan-2')];
    let flushes = 0;
    mount({
      local_sync_get_peers: () => peers,
      local_sync_get_pending_changes: () => {
        flushes += 1;
        return [{ id: 'c2', entity_type: 'patient', entity_id: 'p2', operation: 'update', data: '{}', sync_version: 1, device_id: '', created_at: '' }];
      },
      local_sync_send_change: failWith('peer closed'),
    });
    await advance(0);
    await advance(2_000);
    await advance(1_000);
    expect(flushes).toBe(2);
    peers = [];
    await advance(1_000);
    expect(holder.sync.localPeers).toEqual([]);
    await advance(60_000);
    expect(flushes).toBe(2);
  });

  it('shows "Sync error" after five failed polls in a row, and not after four', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let failing = false;
    mount({ local_sync_status: () => (failing ? Promise.reject('coordinator gone') : status({ last_error: 'old' })) });
    await advance(0);
    failing = true;
    await advance(8_000);
    expect(screen.queryByText(en['status.syncError']!)).toBeNull();
    await advance(2_000);
    expect(screen.getByText(en['status.syncError']!)).toBeTruthy();
    expect(holder.sync.localStatus).toBe('Error');
    expect(holder.sync.lastLocalError).toBeNull();
    expect(screen.getByRole('button', { name: `${en['sync.title']}: ${en['sync.status.error']}` })).toBeTruthy();
  });

  it.each([
    ['ADMISSION_REFUSED:revoked', 'settings.devices.state.Revoked'],
    ['ADMISSION_REFUSED:not_admitted - this device is not on the list', 'settings.devices.state.Refused'],
  ])('turns the header red and says so in the status bar when the host turns this device away (%s)', async (error, key) => {
    mount({ local_sync_status: () => status({ last_error: error }), local_sync_get_peers: () => [peer('lan-2')] });
    await advance(0);
    await advance(2_000);
    expect(holder.sync.localPeers).toHaveLength(1);
    expect(indicatorState(holder.sync)).toBe('error');
    expect(screen.getByRole('button', { name: `${en['sync.title']}: ${en['sync.status.error']}` })).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe(en[key]);
    expect(screen.queryByText(en['status.syncConnected']!, { exact: false })).toBeNull();
  });

  it('does not poll while the window is hidden and polls at once when it shows again', async () => {
    mount({});
    await advance(0);
    const hidden = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    const before = calls('local_sync_status').length;
    await advance(10_000);
    expect(calls('local_sync_status').length).toBe(before);
    hidden.mockReturnValue('visible');
    await act(async () => {
      document.dispatchEvent(new Event('visibilitychange'));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(calls('local_sync_status').length).toBe(before + 1);
  });

  it('keeps the last stuck report when reading it fails, saying so once', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let failing = false;
    mount({
      local_sync_stuck_changes: () =>
        failing ? Promise.reject('busy') : { notDelivered: [{ entityType: 'patient', records: 2 }], notSavedHere: [], catchUpNotBuilt: true, changesNotPrepared: false },
    });
    await advance(0);
    await advance(2_000);
    expect(holder.sync.stuckChanges.notDelivered).toEqual([{ entityType: 'patient', records: 2 }]);
    failing = true;
    await advance(6_000);
    expect(holder.sync.stuckChanges.catchUpNotBuilt).toBe(true);
    expect(warn.mock.calls.filter((c) => c[0] === '[SyncContext] could not read the stuck sync changes')).toHaveLength(1);
    expect(indicatorState(holder.sync)).toBe('error');
  });

  it('records a change, sends it at once with peers, and marks only that row', async () => {
    mount({
      local_sync_get_peers: () => [peer('lan-2')],
      get_entity_sync_version: () => 4,
      record_sync_change: () => ({ id: 'row-9' }),
      local_sync_send_change: () => null,
    });
    await advance(0);
    await advance(2_000);
    await act(async () => synced.recordChange('update', 'p1', { id: 'p1', first_name: 'Ana' }));
    const input = { entity_type: 'patient', entity_id: 'p1', operation: 'update', data: '{"id":"p1","first_name":"Ana"}', sync_version: 4 };
    expect(calls('record_sync_change').at(-1)!.args).toEqual({ input });
    expect(calls('local_sync_send_change').at(-1)!.args).toEqual({ input, deviceId: 'lan-self' });
    expect(calls('mark_changes_synced').at(-1)!.args).toEqual({ changeIds: ['row-9'] });
  });

  it('keeps a change whose send fails in the change log', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    mount({
      local_sync_get_peers: () => [peer('lan-2')],
      get_entity_sync_version: () => 1,
      record_sync_change: () => ({ id: 'row-1' }),
      local_sync_send_change: failWith('peer closed'),
    });
    await advance(0);
    await advance(2_000);
    const marked = calls('mark_changes_synced').length;
    await act(async () => synced.recordChange('create', 'p1', { id: 'p1' }));
    expect(calls('mark_changes_synced')).toHaveLength(marked);
    expect(warn).toHaveBeenCalledWith('[SyncedData] Local sync send failed; change kept in the changelog for retry:', expect.anything());
  });

  it('turns the indicator red with the changelog text until a later write records', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let recordFails = true;
    mount({
      local_sync_get_peers: () => [peer('lan-2')],
      get_entity_sync_version: () => 1,
      record_sync_change: () => (recordFails ? Promise.reject('database is locked') : { id: 'row-2' }),
      local_sync_send_change: () => null,
    });
    await advance(0);
    await advance(2_000);
    const connected = `${en['sync.title']}: ${en['sync.status.connected']} (2)`;
    expect(screen.getByRole('button', { name: connected })).toBeTruthy();
    await act(async () => synced.recordChange('update', 'p1', {}));
    expect(console.error).toHaveBeenCalledWith('[SyncedData] Failed to record change:', expect.anything());
    const red = screen.getByRole('button', { name: `${en['sync.title']}: ${en['sync.status.error']}` });
    fireEvent.focus(red);
    expect(screen.getByRole('tooltip').textContent).toContain(en['sync.changelogWriteFailed']);
    fireEvent.blur(red);
    recordFails = false;
    await act(async () => synced.recordChange('update', 'p1', {}));
    expect(screen.getByRole('button', { name: connected })).toBeTruthy();
  });

  it('lists the state, mode, devices, role, trouble and stuck records in the tooltip', async () => {
    mount({
      local_sync_status: () => status({ status: 'Leader', is_leader: true, last_error: 'x ADMISSION_REFUSED:clock_out_of_step' }),
      local_sync_get_peers: () => [peer('lan-2'), peer('lan-3')],
    });
    await advance(0);
    await advance(2_000);
    act(() => emit('sync://version-updated', { version: 12, appliedChanges: 3 }));
    const button = screen.getByRole('button', { name: `${en['sync.title']}: ${en['sync.status.connected']} (3)` });
    fireEvent.click(button);
    const tip = screen.getByRole('tooltip').textContent!;
    expect(tip).toContain(en['sync.mode.local']);
    expect(tip).toContain('3 online');
    expect(tip).toContain(en['sync.leader']);
    expect(tip).toContain('12');
    expect(tip).toContain(en['settings.devices.trouble.admission.clockOutOfStep']);
    expect(localStorage.getItem(SYNC_VERSION_KEY)).toBe('12');
    expect(screen.getByRole('status').textContent).toBe(`${en['status.syncLeader']} (3)`);
  });

  it('counts a device this host turned away (revoked) neither in the header nor in the status bar', async () => {
    mount({
      local_sync_status: () =>
        status({
          status: 'Leader',
          is_leader: true,
          admission_refusals: [{ deviceId: 'lan-3', reason: 'revoked', refusedAt: '2026-12-29T10:00:00+00:00' }],
        }),
      local_sync_get_peers: () => [peer('lan-2'), peer('lan-3')],
    });
    await advance(0);
    await advance(2_000);
    screen.getByRole('button', { name: `${en['sync.title']}: ${en['sync.status.connected']} (2)` });
    expect(screen.getByRole('status').textContent).toBe(`${en['status.syncLeader']} (2)`);
  });

  it('relays the system events to the listeners and as window events, one batch event per entity type', async () => {
    const remote: unknown[] = [];
    const view = mount({});
    await advance(0);
    view.again('org-1', 'u1', (c) => remote.push(c));
    const batches: unknown[] = [];
    const onBatch = (e: Event) => batches.push((e as CustomEvent).detail);
    window.addEventListener('sync:batch-complete', onBatch);
    const data: unknown[] = [];
    const off = holder.onLocalDataUpdated((p) => data.push(p));
    act(() => {
      emit('sync://data-updated', { entityType: 'patient', entityId: 'p1', operation: 'update', fromDevice: 'lan-2' });
      emit('sync://data-updated', JSON.stringify({ entityType: 'invoice', entityId: 'i1', operation: 'create' }));
      emit('sync://batch-complete', { changeCount: 4, entityTypes: ['patient', 'appointment'], currentVersion: 20 });
    });
    off();
    window.removeEventListener('sync:batch-complete', onBatch);
    expect(data).toHaveLength(2);
    expect(remote).toEqual([{ entityType: 'patient', entityId: 'p1', operation: 'update' }]);
    expect(batches).toEqual([
      { entityType: 'patient', changeCount: 4, currentVersion: 20 },
      { entityType: 'appointment', changeCount: 4, currentVersion: 20 },
    ]);
  });

  it('answers a locally valid invite without asking the host', async () => {
    mount({ local_sync_validate_invite_local: () => ({ id: 'i', code: 'ABCD-EFGH' }), local_sync_validate_invite_server: failWith('unreachable') });
    await advance(0);
    await expect(holder.validateInvite('ABCD-EFGH')).resolves.toEqual({
      valid: true, organization_id: 'org-1', organization_name: 'Sonrisa', online_devices: [], error: null,
    });
    expect(calls('local_sync_validate_invite_server')).toHaveLength(0);
  });

  it('counts a role other than admin or not_admin as unknown', async () => {
    let role: unknown = 'owner';
    mount({ local_sync_device_management_role: () => role });
    await advance(0);
    await expect(holder.getDeviceManagementRole()).resolves.toBe('unknown');
    role = 'not_admin';
    await expect(holder.getDeviceManagementRole()).resolves.toBe('not_admin');
    host.on('local_sync_device_management_role', failWith('not found'));
    await expect(holder.getDeviceManagementRole()).resolves.toBe('unknown');
  });
});

describe('lists and numbers as the system sends them', () => {
  let host: FakeHost;
  afterEach(() => host.remove());

  // Each reader keeps the well-formed entries in order and leaves out the rest.
  const cases: Array<{ name: string; cmd: string; read: () => Promise<unknown>; answer: unknown; expected: unknown }> = [
    {
      name: 'authorized devices',
      cmd: 'local_sync_list_authorized_devices',
      read: api.listAuthorizedDevices,
      answer: [
        { device_id: 'd1', used_at: '2026-01-01', revoked_at: null },
        null,
        'd2',
        ['d3'],
        { device_id: 7 },
        { device_id: 'd4', used_at: 5, revoked_at: '2026-02-02', extra: true },
      ],
      expected: [
        { device_id: 'd1', used_at: '2026-01-01', revoked_at: null },
        { device_id: 'd4', used_at: null, revoked_at: '2026-02-02' },
      ],
    },
    { name: 'authorized devices, not a list', cmd: 'local_sync_list_authorized_devices', read: api.listAuthorizedDevices, answer: { device_id: 'd1' }, expected: [] },
    {
      name: 'device key holds',
      cmd: 'device_key_holds',
      read: api.deviceKeyHolds,
      answer: [{ deviceId: 'd1', label: 'Front desk', scope: 'org', reason: 'revoked' }, { deviceId: null }, { deviceId: 'd2' }, 3],
      expected: [
        { deviceId: 'd1', label: 'Front desk', scope: 'org', reason: 'revoked' },
        { deviceId: 'd2', label: null, scope: '', reason: '' },
      ],
    },
    { name: 'device key holds, null', cmd: 'device_key_holds', read: api.deviceKeyHolds, answer: null, expected: [] },
    {
      name: 'stuck changes',
      cmd: 'local_sync_stuck_changes',
      read: api.stuckChanges,
      answer: {
        notDelivered: [{ entityType: 'patient', records: 3 }, { entityType: '', records: 2 }, { entityType: 'invoice', records: 0 }, [], { entityType: 'visit', records: 'x' }],
        notSavedHere: 'many',
        catchUpNotBuilt: 'yes',
        changesNotPrepared: true,
      },
      expected: { notDelivered: [{ entityType: 'patient', records: 3 }], notSavedHere: [], catchUpNotBuilt: false, changesNotPrepared: true },
    },
    { name: 'stuck changes, not an object', cmd: 'local_sync_stuck_changes', read: api.stuckChanges, answer: [1], expected: api.NO_STUCK_CHANGES },
    { name: 'a sync version', cmd: 'get_entity_sync_version', read: () => api.entitySyncVersion('patient', 'p1'), answer: 4, expected: 4 },
    { name: 'a sync version as text', cmd: 'get_entity_sync_version', read: () => api.entitySyncVersion('patient', 'p1'), answer: '4', expected: 0 },
    { name: 'an increased version', cmd: 'increment_sync_version', read: () => api.incrementSyncVersion('patient', 'p1'), answer: 9, expected: 9 },
    { name: 'an increased version, none', cmd: 'increment_sync_version', read: () => api.incrementSyncVersion('patient', 'p1'), answer: null, expected: 0 },
  ];
  it.each(cases)('$name', async ({ cmd, read, answer, expected }) => {
    host = fakeHost({ [cmd]: () => answer });
    await expect(read()).resolves.toEqual(expected);
  });
});

describe('idle reporting', () => {
  let host: FakeHost;
  function Dock({ shown }: { shown: boolean }) {
    useIdleReport(shown);
    return null;
  }
  const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
  const reports = () => host.calls.filter((c) => c.cmd === 'local_sync_report_idle').map((c) => c.args.idle);

  beforeEach(() => {
    vi.useFakeTimers();
    host = fakeHost({ local_sync_report_idle: () => null });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    vi.restoreAllMocks();
    host.remove();
  });

  it('reports idle after five quiet minutes, active again on a key press, and idle at once when hidden', async () => {
    render(<Dock shown />);
    await advance(299_000);
    fireEvent.pointerMove(window);
    await advance(299_000);
    expect(reports()).toEqual([]);
    await advance(1_000);
    expect(reports()).toEqual([true]);
    fireEvent.keyDown(window, { key: 'a' });
    await advance(0);
    expect(reports()).toEqual([true, false]);
    const hidden = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    document.dispatchEvent(new Event('visibilitychange'));
    await advance(0);
    expect(reports()).toEqual([true, false, true]);
    hidden.mockReturnValue('visible');
    document.dispatchEvent(new Event('visibilitychange'));
    await advance(0);
    expect(reports()).toEqual([true, false, true, false]);
  });

  it('counts activity at most once a second and reports nothing while the dock is not shown', async () => {
    const view = render(<Dock shown />);
    await advance(299_500);
    fireEvent.pointerMove(window);
    await advance(400);
    // Within a second of the last counted movement: this one does not move the idle time.
    fireEvent.pointerMove(window);
    await advance(299_700);
    expect(reports()).toEqual([true]);
    view.rerender(<Dock shown={false} />);
    fireEvent.keyDown(window, { key: 'a' });
    await advance(600_000);
    expect(reports()).toEqual([true]);
  });
});
