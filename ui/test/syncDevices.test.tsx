import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import axe from 'axe-core';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LANGUAGE_KEY } from '../src/i18n/language';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { dateTimeText, JOINING_RECHECK_MS, SyncDevicesSection } from '../src/pages/settings/SyncDevicesSection';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { SyncHolder } from '../src/shell/providers/SyncProvider';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { failWith, fakeHost, type CommandHandler, type FakeHost } from './fakeHost';
import { peer, status } from './syncFixtures';
import { ADMISSION_REASONS, classifyTrouble, troubleKey } from '../src/lib/syncState';

const en = readCatalogue('en') as Record<string, string>;
const es = readCatalogue('es') as Record<string, string>;

const DEVICES = [
  { device_id: 'lan-self', used_at: '2026-12-01T10:00:00Z', revoked_at: null },
  { device_id: 'lan-2', used_at: '2026-12-02T10:00:00Z', revoked_at: null },
  { device_id: 'lan-3', used_at: null, revoked_at: '2026-12-10T10:00:00Z' },
];

describe('the Sync & Devices section', () => {
  let host: FakeHost;
  const calls = (cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

  async function mount(handlers: Record<string, CommandHandler> = {}, organizationId: string | null = 'org-1') {
    host = fakeHost({
      local_sync_start: () => null,
      local_sync_stop: () => null,
      local_sync_status: () => status({ status: 'Leader', is_leader: true, leader_device_id: 'lan-self' }),
      local_sync_get_peers: () => [peer('lan-2', { device_name: 'Front\u0007 desk\u202e  PC' }), peer('lan-3', { device_name: null })],
      local_sync_stuck_changes: () => ({ notDelivered: [], notSavedHere: [], catchUpNotBuilt: false, changesNotPrepared: false }),
      local_sync_get_pending_changes: () => [],
      local_sync_send_change: () => null,
      mark_changes_synced: () => null,
      chat_provision_device_identity: () => null,
      local_sync_device_management_role: () => 'admin',
      local_sync_get_pending_invites: () => [],
      local_sync_list_authorized_devices: () => DEVICES,
      device_key_holds: () => [],
      ...handlers,
    });
    render(
      <MemoryRouter>
        <LanguageProvider>
          <ConfirmDialogProvider>
            <SyncHolder organizationId={organizationId} organizationName="Sonrisa" user={{ id: 'u1', firstName: 'Ana' }} token="at-1">
              <SyncDevicesSection />
            </SyncHolder>
          </ConfirmDialogProvider>
        </LanguageProvider>
      </MemoryRouter>,
    );
    await advance(0);
    await advance(2_000);
  }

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

  const item = (text: string | RegExp) => screen.getAllByRole('listitem').find((li) => (typeof text === 'string' ? li.textContent?.includes(text) : text.test(li.textContent ?? '')))!;

  it('shows the state, the peers by their cleaned names, and a revoked peer as not syncing', async () => {
    await mount();
    expect(screen.getByText(en['settings.devices.state.Leader']!)).toBeTruthy();
    expect(screen.getByText(en['settings.devices.roleLeader']!)).toBeTruthy();
    const peers = screen.getByRole('list', { name: en['settings.devices.peers'] });
    const [front, third] = within(peers).getAllByRole('listitem');
    expect(front!.textContent).toContain('Front desk PC');
    expect(front!.textContent).not.toContain(en['settings.devices.peerRevoked']);
    expect(third!.textContent).toContain('lan-3');
    expect(third!.textContent).toContain(en['settings.devices.peerRevoked']);
    expect(screen.queryByRole('button', { name: en['settings.devices.start'] })).toBeNull();
    // Invites are asked for once the system has named this device, by that name.
    expect(calls('local_sync_get_pending_invites')).toEqual([{ deviceId: 'lan-self' }]);
  });

  it('lists the authorized devices with this device, presence, dates and revoke or restore', async () => {
    await mount();
    const self = item(en['settings.devices.authorized.thisDevice']!);
    expect(self.textContent).toContain(en['settings.devices.authorized.online']);
    expect(within(self).queryByRole('button')).toBeNull();
    const second = item(/Front desk PC.*Added/);
    expect(second.textContent).toContain(`Added ${dateTimeText(DEVICES[1]!.used_at, 'en')}`);
    within(second).getByRole('button', { name: en['settings.devices.authorized.revoke'] });
    const third = screen.getAllByRole('listitem').filter((li) => li.textContent?.includes(en['settings.devices.authorized.revoked']!));
    expect(third).toHaveLength(1);
    within(third[0]!).getByRole('button', { name: en['settings.devices.authorized.restore'] });
  });

  it('reads the authorized devices again when a device appears on the network, not on every poll', async () => {
    let peers = [peer('lan-2', { device_name: 'Front desk PC' })];
    let devices = DEVICES.slice(0, 2);
    await mount({ local_sync_get_peers: () => peers, local_sync_list_authorized_devices: () => devices });
    const reads = calls('local_sync_list_authorized_devices').length;
    await advance(10_000);
    expect(calls('local_sync_list_authorized_devices').length).toBe(reads);
    expect(screen.queryByText('Reception')).toBeNull();
    peers = [...peers, peer('lan-4', { device_name: 'Reception' })];
    devices = [...devices, { device_id: 'lan-4', used_at: '2026-12-20T10:00:00Z', revoked_at: null }];
    await advance(10_000);
    expect(calls('local_sync_list_authorized_devices').length).toBe(reads + 1);
    const joined = item(/Reception.*Added/);
    within(joined).getByRole('button', { name: en['settings.devices.authorized.revoke'] });
  });

  it('reads the lists again while a device seen on the network is not authorized yet, and stops once it is', async () => {
    let peers = [peer('lan-2', { device_name: 'Front desk PC' })];
    let devices = DEVICES.slice(0, 2);
    await mount({ local_sync_get_peers: () => peers, local_sync_list_authorized_devices: () => devices });
    const reads = () => calls('local_sync_list_authorized_devices').length;
    const invites = () => calls('local_sync_get_pending_invites').length;
    peers = [...peers, peer('lan-4', { device_name: 'Reception' })];
    await advance(3_000);
    const seen = reads();
    const invitesSeen = invites();
    // Its invitation is claimed only after the handshake: the first reads do not list it yet.
    await advance(JOINING_RECHECK_MS * 2);
    expect(reads()).toBeGreaterThan(seen);
    expect(invites()).toBeGreaterThan(invitesSeen);
    devices = [...devices, { device_id: 'lan-4', used_at: '2026-12-20T10:00:00Z', revoked_at: null }];
    await advance(JOINING_RECHECK_MS);
    expect(item(/Reception.*Added/)).toBeTruthy();
    const listed = reads();
    await advance(JOINING_RECHECK_MS * 3);
    expect(reads()).toBe(listed);
  });

  it('revokes after the danger confirmation naming the device, and reads the list again', async () => {
    await mount({ local_sync_revoke_device: () => 1 });
    const before = calls('local_sync_list_authorized_devices').length;
    fireEvent.click(within(item(/Front desk PC.*Added/)).getByRole('button', { name: en['settings.devices.authorized.revoke'] }));
    const dialog = screen.getByRole('alertdialog');
    expect(within(dialog).getByText(en['settings.devices.authorized.revoke.title']!)).toBeTruthy();
    expect(dialog.textContent).toContain('Front desk PC will stop receiving');
    expect(calls('local_sync_revoke_device')).toEqual([]);
    fireEvent.click(within(dialog).getByRole('button', { name: en['settings.devices.authorized.revoke.action'] }));
    await advance(0);
    expect(calls('local_sync_revoke_device')).toEqual([{ deviceId: 'lan-2' }]);
    expect(calls('local_sync_list_authorized_devices').length).toBe(before + 1);
  });

  it('restores without a confirmation and shows a refusal in the error banner', async () => {
    await mount({ local_sync_unrevoke_device: failWith('Start LAN sync before revoking or restoring devices.') });
    const revoked = screen.getAllByRole('listitem').find((li) => li.textContent?.includes(en['settings.devices.authorized.revoked']!))!;
    fireEvent.click(within(revoked).getByRole('button', { name: en['settings.devices.authorized.restore'] }));
    await advance(0);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(calls('local_sync_unrevoke_device')).toEqual([{ deviceId: 'lan-3' }]);
    expect(screen.getByRole('alert').textContent).toContain('Start LAN sync before revoking or restoring devices.');
  });

  it.each([
    ['owner', true],
    ['admin', true],
    ['not_admin', false],
  ])('with the role %s shows the revoke buttons: %s', async (role, shown) => {
    await mount({ local_sync_device_management_role: () => role });
    expect(screen.queryAllByRole('button', { name: en['settings.devices.authorized.revoke'] }).length > 0).toBe(shown);
    expect(screen.queryByText(en['settings.devices.authorized.adminOnly']!) !== null).toBe(!shown);
  });

  // What the program answers when it refuses, as the page shows it in Spanish: none of it left in English.
  it.each([
    ['Start LAN sync before revoking or restoring devices.', 'Inicie la sincronización LAN antes de revocar o restaurar dispositivos.'],
    ['Only an owner or administrator of this practice can revoke or restore a device.', 'Solo un propietario o un administrador'],
    ['Only the device hosting sync can restore a device. Open this screen on the hosting device.', 'Solo el dispositivo que aloja la sincronización puede restaurar'],
    ['Failed to restore device: database is locked', 'No se pudo restaurar el dispositivo: database is locked'],
  ])('in Spanish shows the refused restore %j in Spanish', async (refusal, spanish) => {
    localStorage.setItem(LANGUAGE_KEY, 'es');
    await mount({ local_sync_unrevoke_device: failWith(refusal) });
    const revoked = screen.getAllByRole('listitem').find((li) => li.textContent?.includes(es['settings.devices.authorized.revoked']!))!;
    fireEvent.click(within(revoked).getByRole('button', { name: es['settings.devices.authorized.restore'] }));
    await advance(0);
    const banner = screen.getAllByRole('alert').find((a) => a.classList.contains('form-error-box'))!;
    expect(banner.textContent).toContain(spanish);
    expect(banner.textContent).not.toContain(refusal.slice(0, 24));
  });

  it('in Spanish shows the refused key replacement in Spanish', async () => {
    localStorage.setItem(LANGUAGE_KEY, 'es');
    const refusal = `Only the device hosting sync can replace the network key. Open this on the${' '.repeat(18)}hosting device.`;
    await mount({ local_sync_rotate_org_key: failWith(refusal) });
    fireEvent.click(screen.getByRole('button', { name: es['settings.devices.rotate.start'] }));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: es['settings.devices.rotate.action'] }));
    await advance(0);
    const banner = screen.getAllByRole('alert').find((a) => a.classList.contains('form-error-box'))!;
    expect(banner.textContent).toContain('Solo el dispositivo que aloja la sincronización puede reemplazar la clave de red.');
  });

  it('in Spanish explains every reason a device is turned away, on either side', async () => {
    localStorage.setItem(LANGUAGE_KEY, 'es');
    const reasons = Object.keys(ADMISSION_REASONS);
    await mount({
      local_sync_status: () =>
        status({
          status: 'Leader', is_leader: true, leader_device_id: 'lan-self',
          admission_refusals: [...reasons, 'something_new'].map((reason, i) => ({ deviceId: `lan-x${i}`, refusedAt: '2026-12-19T08:00:00Z', reason })),
        }),
    });
    for (const [i, reason] of [...reasons, 'something_new'].entries()) {
      const key = i < reasons.length ? `settings.devices.refused.reason.${ADMISSION_REASONS[reason as keyof typeof ADMISSION_REASONS]}` : 'settings.devices.refused.reason.unknown';
      expect(es[key], key).toBeTruthy();
      expect(es[key]).not.toBe(en[key]);
      expect(item(`lan-x${i}`).textContent).toContain(es[key]);
    }
    // The refused device's own status names the reason it was given.
    for (const reason of [...reasons, 'something_new']) {
      const trouble = classifyTrouble(`ADMISSION_REFUSED:${reason}: the device hosting sync did not let this device in`)!;
      const key = troubleKey(trouble);
      expect(es[key], key).toBeTruthy();
      expect(es[key]).not.toBe(en[key]);
    }
  });

  it('replaces the network key after its confirmation', async () => {
    await mount({ local_sync_rotate_org_key: () => null });
    fireEvent.click(screen.getByRole('button', { name: en['settings.devices.rotate.start'] }));
    const dialog = screen.getByRole('alertdialog');
    expect(dialog.textContent).toContain(en['settings.devices.rotate.confirm']);
    fireEvent.click(within(dialog).getByRole('button', { name: en['settings.devices.rotate.action'] }));
    await advance(0);
    expect(calls('local_sync_rotate_org_key')).toEqual([{ organizationId: 'org-1' }]);
    expect(screen.getByRole('status').textContent).toBe(en['settings.devices.rotate.done']);
  });

  it('on a device that does not host sync, gives notes instead of invite codes and key replacement, and keeps Join', async () => {
    await mount({ local_sync_status: () => status({ status: 'Connected', leader_device_id: 'lan-2' }) });
    expect(screen.getByText(en['settings.devices.add.leaderOnly']!)).toBeTruthy();
    expect(screen.getByText(en['settings.devices.rotate.leaderOnly']!)).toBeTruthy();
    expect(screen.queryByRole('button', { name: en['settings.devices.createInvite'] })).toBeNull();
    expect(screen.queryByRole('button', { name: en['settings.devices.rotate.start'] })).toBeNull();
    expect(screen.getByRole('button', { name: en['settings.devices.join.button'] })).toBeTruthy();
  });

  it('joins with the code without its surrounding blanks, also by Enter, and clears the field', async () => {
    await mount({ local_sync_join_with_invite: () => null });
    const field = screen.getByLabelText(en['settings.devices.join.label']!) as HTMLInputElement;
    expect(field.getAttribute('autocomplete')).toBe('off');
    expect(field.getAttribute('spellcheck')).toBe('false');
    expect(screen.getByRole('button', { name: en['settings.devices.join.button'] }).hasAttribute('disabled')).toBe(true);
    fireEvent.change(field, { target: { value: '   ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await advance(0);
    expect(calls('local_sync_join_with_invite')).toEqual([]);
    fireEvent.change(field, { target: { value: '  ABCD-EFGH \t' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await advance(0);
    expect(calls('local_sync_join_with_invite')).toEqual([{ inviteCode: 'ABCD-EFGH' }]);
    expect(field.value).toBe('');
    expect(screen.getByRole('status').textContent).toBe(en['settings.devices.joinedNotice']);
  });

  it('starts sync when needed before creating a code, shows it with its expiry and copies it', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let startFails = true;
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await mount({
      local_sync_start: () => (startFails ? Promise.reject('port busy') : null),
      local_sync_create_invite: () => ({ id: 'i1', code: 'QWER-TYUI', expires_at: '2026-12-21T10:00:00Z', created_by_device: 'lan-self', used_at: null, used_by_device: null, is_used: false, created_at: '' }),
    });
    expect(screen.getByRole('button', { name: en['settings.devices.start'] })).toBeTruthy();
    startFails = false;
    fireEvent.click(screen.getByRole('button', { name: en['settings.devices.createInvite'] }));
    await advance(0);
    expect(host.calls.map((c) => c.cmd).filter((c) => c === 'local_sync_start' || c === 'local_sync_create_invite')).toEqual([
      'local_sync_start', 'local_sync_start', 'local_sync_create_invite',
    ]);
    expect(calls('local_sync_create_invite')).toEqual([{ deviceId: 'lan-self' }]);
    expect(screen.getByText('QWER-TYUI')).toBeTruthy();
    expect(screen.getByText(`Valid until ${dateTimeText('2026-12-21T10:00:00Z', 'en')}`)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: en['settings.devices.copy'] }));
    await advance(0);
    expect(writeText).toHaveBeenCalledWith('QWER-TYUI');
    expect(screen.getByRole('button', { name: en['settings.devices.copied'] })).toBeTruthy();
  });

  it.each([
    ['Error', 'ADMISSION_REFUSED:revoked', 'settings.devices.trouble.lostContact'],
    ['Connected', 'the leader said ADMISSION_REFUSED:revoked just now', 'settings.devices.trouble.admission.revoked'],
    ['Connected', 'ADMISSION_REFUSED:whatever', 'settings.devices.trouble.admission.refused'],
    ['Discovering', 'could not start its sync server: address in use', 'settings.devices.trouble.serverBlocked'],
  ])('in state %s with the error %j shows %s', async (state, error, key) => {
    await mount({ local_sync_status: () => status({ status: state, last_error: error }) });
    const box = screen.getAllByRole('alert').find((a) => a.textContent?.includes(en['settings.devices.trouble.title']!))!;
    expect(box.textContent).toContain(en[key]);
    expect(box.getAttribute('title')).toBe(key.endsWith('serverBlocked') ? error : null);
  });

  // A device whose clock is 400 s ahead, as the system reports it: refused, and the page names the difference.
  it.each([
    ['en', '400 seconds ahead'],
    ['es', '400 segundos adelantado'],
  ])('in %s names a clock 400 s ahead of the host', async (language, words) => {
    localStorage.setItem(LANGUAGE_KEY, language);
    const texts = language === 'es' ? es : en;
    const last_error = "ADMISSION_REFUSED:clock_out_of_step: the device hosting sync did not let this device in (this device's clock is 400 s ahead of the host's)";
    await mount({
      local_sync_status: () =>
        status({ status: 'Refused', last_error, leader_device_id: 'lan-2', refusal: { reason: 'clock_out_of_step', clock_ahead_by: 400 } }),
    });
    const box = screen.getAllByRole('alert').find((a) => a.textContent?.includes(texts['settings.devices.trouble.title']!))!;
    expect(box.textContent).toContain(words);
    const label = screen.getAllByText(texts['settings.devices.state']!).find((el) => el.tagName === 'DT')!;
    expect(label.nextElementSibling!.textContent).toBe(texts['settings.devices.state.Refused']);
  });

  // The state word follows the host's answer, not the link alone: a device turned away is not "Connected".
  it.each([
    ['en', 'Connected', 'ADMISSION_REFUSED:revoked', 'settings.devices.state.Revoked'],
    ['es', 'Connected', 'the leader said ADMISSION_REFUSED:revoked just now', 'settings.devices.state.Revoked'],
    ['en', 'Connected', 'ADMISSION_REFUSED:not_admitted', 'settings.devices.state.Refused'],
    ['es', 'Discovering', 'ADMISSION_REFUSED:clock_out_of_step', 'settings.devices.state.Refused'],
    ['es', 'Connected', 'ADMISSION_REFUSED:whatever', 'settings.devices.state.Refused'],
    ['en', 'Error', 'ADMISSION_REFUSED:revoked', 'settings.devices.state.Error'],
    ['en', 'Refused', "ADMISSION_REFUSED:clock_out_of_step: the device hosting sync did not let this device in (this device's clock is 400 s ahead of the host's)", 'settings.devices.state.Refused'],
    ['es', 'Refused', 'ADMISSION_REFUSED:revoked', 'settings.devices.state.Revoked'],
    ['en', 'Refused', null, 'settings.devices.state.Refused'],
    ['en', 'Connected', 'could not reach the sync leader', 'settings.devices.state.Connected'],
    ['es', 'Connected', null, 'settings.devices.state.Connected'],
  ])('in %s, state %s with the error %j reads %s', async (language, state, error, key) => {
    localStorage.setItem(LANGUAGE_KEY, language);
    const texts = language === 'es' ? es : en;
    await mount({ local_sync_status: () => status({ status: state, last_error: error, leader_device_id: 'lan-2' }) });
    const label = screen.getAllByText(texts['settings.devices.state']!).find((el) => el.tagName === 'DT')!;
    const word = label.nextElementSibling!.textContent;
    expect(texts[key], key).toBeTruthy();
    expect(word).toBe(texts[key]);
    if (key.endsWith('Refused') || key.endsWith('Revoked')) {
      expect(word).not.toBe(texts['settings.devices.state.Connected']);
      expect(es[key]).not.toBe(en[key]);
    }
  });

  it('explains turned-away devices and revocations that were not accepted', async () => {
    await mount({
      local_sync_status: () =>
        status({
          status: 'Leader', is_leader: true, leader_device_id: 'lan-self',
          admission_refusals: [{ deviceId: 'lan-7', refusedAt: '2026-12-19T08:00:00Z', reason: 'clock_out_of_step' }],
          removal_refusals: [
            { byDeviceId: 'lan-self', deviceId: 'lan-2', refusedAt: '2026-12-19T09:00:00Z', reason: 'not_administrator' },
            { byDeviceId: 'lan-3', deviceId: 'lan-2', refusedAt: 'not a date', reason: 'something_new' },
          ],
        }),
    });
    expect(item('lan-7').textContent).toContain(en['settings.devices.refused.reason.clockOutOfStep']);
    expect(item('lan-7').textContent).toContain(`Last attempt ${dateTimeText('2026-12-19T08:00:00Z', 'en')}`);
    expect(screen.getByText('This computer asked to revoke Front desk PC, and the computer hosting sync did not accept it.')).toBeTruthy();
    const theirs = item('lan-3 asked to revoke Front desk PC');
    expect(theirs.textContent).toContain(en['settings.devices.removalRefused.reason.unknown']);
    expect(theirs.textContent).not.toContain('Last attempt');
  });

  it('shows the changelog warning and the devices held back from keys', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await mount({
      device_key_holds: () => [
        { deviceId: 'lan-8', label: null, scope: 'lan', reason: 'key_changed' },
        { deviceId: 'lan-9', label: 'Reception', scope: 'platform', reason: 'key_not_confirmed' },
      ],
    });
    expect(screen.getByTitle('lan-8').textContent).toBe(en['settings.devices.keyHolds.unnamed']);
    expect(item(en['settings.devices.keyHolds.unnamed']!).textContent).toContain(en['settings.devices.keyHolds.keyChanged']);
    expect(item('Reception').textContent).toContain(en['settings.devices.keyHolds.platformKeyChanged']);
  });

  it('says when the authorized list could not be read and reads it again on retry', async () => {
    let fail = true;
    await mount({ local_sync_list_authorized_devices: () => (fail ? Promise.reject('database is locked') : DEVICES) });
    const alert = screen.getAllByRole('alert').find((a) => a.textContent?.includes(en['settings.devices.listFailed']!))!;
    fail = false;
    fireEvent.click(within(alert).getByRole('button', { name: en['common.retry'] }));
    await advance(0);
    expect(screen.queryByText(en['settings.devices.listFailed']!)).toBeNull();
    expect(screen.getAllByRole('button', { name: en['settings.devices.authorized.revoke'] })).toHaveLength(1);
  });

  it('exports a snapshot and imports a chosen one after its confirmation, counting the records', async () => {
    const meta = (counts: Record<string, number>) => ({ entity_counts: counts, created_at: '', total_size: 10, organization_id: 'org-1', created_by_device: 'lan-self', checksum: 'c' });
    let picked: unknown = null;
    await mount({
      local_sync_export_snapshot: () => meta({ patients: 3, appointments: 4 }),
      local_sync_import_snapshot: () => meta({ patients: 2 }),
      'plugin:dialog|open': () => picked,
    });
    fireEvent.click(screen.getByRole('button', { name: en['settings.devices.snapshot.export'] }));
    await advance(0);
    expect(calls('local_sync_export_snapshot')).toEqual([{ deviceId: 'lan-self', organizationId: 'org-1' }]);
    expect(screen.getByRole('status').textContent).toBe('Snapshot saved in the snapshots folder with 7 records.');
    // A cancelled chooser imports nothing and asks nothing.
    fireEvent.click(screen.getByRole('button', { name: en['settings.devices.snapshot.import'] }));
    await advance(0);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    picked = '/home/ana/snapshot_20261219_100000.json';
    fireEvent.click(screen.getByRole('button', { name: en['settings.devices.snapshot.import'] }));
    await advance(0);
    const dialog = screen.getByRole('alertdialog');
    expect(dialog.textContent).toContain('/home/ana/snapshot_20261219_100000.json');
    expect(calls('local_sync_import_snapshot')).toEqual([]);
    fireEvent.click(within(dialog).getByRole('button', { name: en['settings.devices.snapshot.importAction'] }));
    await advance(0);
    expect(calls('local_sync_import_snapshot')).toEqual([{ snapshotPath: '/home/ana/snapshot_20261219_100000.json' }]);
    expect(screen.getByRole('status').textContent).toBe('Snapshot imported with 2 records.');
  });

  it('on a joining device refused for its size, leads through the practice file made for it, opened with its progress', async () => {
    let picked: unknown = null;
    let taken: CommandHandler = () => ({ host_device: 'lan-2', position: 42, entity_counts: { patients: 40 } });
    await mount({
      local_sync_status: () => status({ status: 'Connected', leader_device_id: 'lan-2', snapshot_refusal: { reason: 'too_large', cap_bytes: 104_857_600 } }),
      'plugin:dialog|open': () => picked,
      local_sync_take_join_file: (args, envelope) => taken(args, envelope),
    });
    const route = screen.getByRole('region', { name: en['settings.devices.fileRoute.title'] });
    expect(route.textContent).toContain('The host computer sends at most 100 MB over the network');
    // The two steps: on the host, the section and button that make this computer's file, naming it as
    // the host lists it; here, the file opened.
    const [host, here] = within(route).getAllByRole('listitem');
    expect(host!.textContent).toContain(
      `Under “${en['settings.devices.fileRoute.hostHeading']}”, choose “${en['settings.devices.fileRoute.make']}” beside lan-self.`,
    );
    expect(here!.textContent).toContain(en['settings.devices.fileRoute.step2.title']);

    // A cancelled chooser takes nothing.
    fireEvent.click(within(route).getByRole('button', { name: en['settings.devices.fileRoute.open'] }));
    await advance(0);
    expect(calls('local_sync_take_join_file')).toEqual([]);
    // The file is opened with its own progress while it is laid in.
    let finish!: () => void;
    taken = () => new Promise((resolve) => (finish = () => resolve({ host_device: 'lan-2', position: 42, entity_counts: {} })));
    picked = '/media/usb/practice_for_lan-self_20261229_101500.kpf';
    fireEvent.click(within(route).getByRole('button', { name: en['settings.devices.fileRoute.open'] }));
    await advance(0);
    expect(calls('local_sync_take_join_file')).toEqual([{ path: '/media/usb/practice_for_lan-self_20261229_101500.kpf' }]);
    expect(screen.getByRole('dialog', { name: `${en['settings.devices.fileRoute.op.open']}...` })).toBeTruthy();
    await act(async () => finish());
    await advance(0);
    expect(screen.queryByRole('dialog', { name: `${en['settings.devices.fileRoute.op.open']}...` })).toBeNull();

    // A file made for another computer says why, in the route.
    taken = failWith('This practice file was made for another device. On the hosting device, make a file for this device.');
    fireEvent.click(within(route).getByRole('button', { name: en['settings.devices.fileRoute.open'] }));
    await advance(0);
    expect(within(route).getByRole('alert').textContent).toContain('The practice file could not be opened: This practice file was made for another device.');
  });

  it('on the host, lists the computers refused for size and makes each its practice file in a picked folder', async () => {
    let folder: unknown = null;
    let made: CommandHandler = () => ({ path: '/media/usb/practice_for_lan-7_20261229_101500.kpf', size_bytes: 3 * 1_048_576, position: 42 });
    await mount({
      local_sync_status: () => status({ status: 'Leader', is_leader: true, leader_device_id: 'lan-self' }),
      local_sync_file_route_waiting: () => [{ device_id: 'lan-7', device_name: null, refused_at: '2026-12-29T10:00:00Z', file_made_at: null }],
      'plugin:dialog|open': () => folder,
      local_sync_make_join_file: (args, envelope) => made(args, envelope),
    });
    await advance(0);
    const region = screen.getByRole('region', { name: en['settings.devices.fileRoute.hostHeading'] });
    const button = within(region).getByRole('button', { name: 'Make the practice file for lan-7' });
    // A cancelled folder dialog makes nothing.
    fireEvent.click(button);
    await advance(0);
    expect(calls('local_sync_make_join_file')).toEqual([]);
    folder = '/media/usb';
    let finish!: () => void;
    const answer = { path: '/media/usb/practice_for_lan-7_20261229_101500.kpf', size_bytes: 3 * 1_048_576, position: 42 };
    made = () => new Promise((resolve) => (finish = () => resolve(answer)));
    fireEvent.click(button);
    await advance(0);
    expect(calls('local_sync_make_join_file')).toEqual([{ deviceId: 'lan-7', folder: '/media/usb' }]);
    expect(screen.getByRole('dialog', { name: `${en['settings.devices.fileRoute.op.make']}...` })).toBeTruthy();
    await act(async () => finish());
    await advance(0);
    expect(within(region).getByRole('status').textContent).toBe(
      'The practice file for lan-7 is saved as /media/usb/practice_for_lan-7_20261229_101500.kpf (3 MB). Carry it to that computer and open it there.',
    );
    made = failWith('This device is not waiting for a practice file from this host.');
    fireEvent.click(within(region).getByRole('button', { name: 'Make the practice file for lan-7' }));
    await advance(0);
    expect(within(region).getByRole('alert').textContent).toContain('The practice file could not be made:');
  });

  it('after a join refused for its size, the joining notice gives way to the file route', async () => {
    let refusal: { reason: string; cap_bytes: number } | null = null;
    await mount({
      local_sync_status: () => status({ status: 'Connected', leader_device_id: 'lan-2', snapshot_refusal: refusal }),
      local_sync_join_with_invite: () => null,
    });
    fireEvent.change(screen.getByLabelText(en['settings.devices.join.label']!), { target: { value: 'ABCD-EFGH' } });
    fireEvent.click(screen.getByRole('button', { name: en['settings.devices.join.button'] }));
    await advance(0);
    expect(screen.getByRole('status').textContent).toBe(en['settings.devices.joinedNotice']);
    refusal = { reason: 'too_large', cap_bytes: 104_857_600 };
    await advance(2_000);
    expect(screen.getByRole('region', { name: en['settings.devices.fileRoute.title'] })).toBeTruthy();
    expect(screen.queryByText(en['settings.devices.joinedNotice']!)).toBeNull();
  });

  it('shows no file route for a refusal of another kind', async () => {
    await mount({ local_sync_status: () => status({ status: 'Connected', leader_device_id: 'lan-2', snapshot_refusal: { reason: 'other', cap_bytes: 1 } }) });
    expect(screen.queryByRole('region', { name: en['settings.devices.fileRoute.title'] })).toBeNull();
  });

  it('in Spanish leads through the practice file in Spanish', async () => {
    localStorage.setItem(LANGUAGE_KEY, 'es');
    await mount({ local_sync_status: () => status({ status: 'Connected', leader_device_id: 'lan-2', snapshot_refusal: { reason: 'too_large', cap_bytes: 104_857_600 } }) });
    const route = screen.getByRole('region', { name: es['settings.devices.fileRoute.title'] });
    expect(route.textContent).toContain('como máximo 100 MB por la red');
    expect(route.textContent).toContain(`«${es['settings.devices.fileRoute.make']}»`);
    within(route).getByRole('button', { name: es['settings.devices.fileRoute.open'] });
  });

  it.each(['en', 'es'])('has no accessibility violations with every box shown, in %s', async (language) => {
    localStorage.setItem(LANGUAGE_KEY, language);
    await mount({
      local_sync_status: () =>
        status({
          status: 'Leader', is_leader: true, leader_device_id: 'lan-self', last_error: 'could not reach the sync leader',
          admission_refusals: [{ deviceId: 'lan-7', refusedAt: '2026-12-19T08:00:00Z', reason: 'revoked' }],
          removal_refusals: [{ byDeviceId: 'lan-3', deviceId: 'lan-2', refusedAt: '2026-12-19T09:00:00Z', reason: 'restored_since' }],
          snapshot_refusal: { reason: 'too_large', cap_bytes: 104_857_600 },
        }),
      local_sync_get_pending_invites: () => [{ id: 'i1', code: 'QWER-TYUI', expires_at: '2026-12-21T10:00:00Z' }],
      device_key_holds: () => [{ deviceId: 'lan-8', label: 'Reception', scope: 'lan', reason: 'key_changed' }],
      local_sync_file_route_waiting: () => [{ device_id: 'lan-9', device_name: 'Front desk', refused_at: '2026-12-29T10:00:00Z', file_made_at: '2026-12-29T10:05:00Z' }],
    });
    expect(screen.getByRole('heading', { name: (language === 'es' ? es : en)['settings.devices.title'] })).toBeTruthy();
    await advance(0);
    screen.getByRole('region', { name: (language === 'es' ? es : en)['settings.devices.fileRoute.hostHeading'] });
    vi.useRealTimers();
    // Colours are not computed in this document and the frame's landmarks are not rendered here; the
    // window journeys check both.
    const result = await axe.run(document.body, { rules: { 'color-contrast': { enabled: false }, region: { enabled: false } } });
    expect(result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)).toEqual([]);
  });

  it('without an organization points to the organizations page', async () => {
    await mount({}, null);
    expect(screen.getByText(en['settings.devices.noOrg.title']!)).toBeTruthy();
    expect(screen.getByRole('link', { name: en['settings.devices.noOrg.cta'] }).getAttribute('href')).toBe('/organizations');
    expect(calls('local_sync_start')).toEqual([]);
    expect(calls('local_sync_list_authorized_devices')).toEqual([]);
  });

  it('shows dates in the interface language and leaves invalid ones out', () => {
    const at = new Date('2026-12-21T10:00:00Z');
    expect(dateTimeText('2026-12-21T10:00:00Z', 'es')).toBe(`21/12/2026 ${at.getHours() % 12 || 12}:00 ${at.getHours() < 12 ? 'a. m.' : 'p. m.'}`);
    expect(dateTimeText('soon', 'en')).toBeNull();
    expect(dateTimeText(null, 'en')).toBeNull();
    expect(es['settings.devices.state.Leader']).not.toBe(en['settings.devices.state.Leader']);
  });
});
