// LAN sync between the practice's computers: starting and stopping it, its state and peers, the
// change log that carries local writes to the peers, invite codes, and the authorized devices.
import { subscribe, type FileRouteProgress } from '../shell/events';
import { invokeCommand } from '../shell/commands';
import type {
  AdmissionRefusal,
  AuthorizedDevice,
  FileRouteWaiting,
  InviteValidation,
  LanPeer,
  LocalSyncStatus,
  MadeJoinFileSummary,
  PendingChange,
  RemovalRefusal,
  SnapshotMetadata,
  SnapshotRefusal,
  StuckChangesReport,
  TakenJoinFileSummary,
  StuckCount,
  SyncChangeInput,
  SyncInvitation,
} from '../shell/generated/commands';

export type {
  AdmissionRefusal,
  AuthorizedDevice,
  FileRouteWaiting,
  InviteValidation,
  MadeJoinFileSummary,
  TakenJoinFileSummary,
  LanPeer,
  LocalSyncStatus,
  PendingChange,
  RemovalRefusal,
  SnapshotMetadata,
  SnapshotRefusal,
  SyncChangeInput,
  SyncInvitation,
};

export type StuckGroup = StuckCount;

/** Changes that did not move: not sent to the peers, received but not saved here, and catch-up troubles. */
export type StuckChanges = StuckChangesReport;

export const NO_STUCK_CHANGES: StuckChanges = { notDelivered: [], notSavedHere: [], catchUpNotBuilt: false, changesNotPrepared: false };

export type ManagementRole = 'admin' | 'not_admin' | 'unknown';

export interface DeviceKeyHold {
  deviceId: string;
  label: string | null;
  scope: string;
  reason: string;
}

export interface StartArgs {
  deviceId: string;
  organizationId: string;
  deviceName: string | null;
  userId: string | null;
  userDisplayName: string | null;
}

export function startLocalSync(args: StartArgs): Promise<null> {
  return invokeCommand('local_sync_start', { ...args });
}

export function stopLocalSync(): Promise<null> {
  return invokeCommand('local_sync_stop');
}

export function localSyncStatus(): Promise<LocalSyncStatus> {
  return invokeCommand('local_sync_status');
}

export function localSyncPeers(): Promise<LanPeer[]> {
  return invokeCommand('local_sync_get_peers');
}

type Entry = Record<string, unknown>;

/** A list the system sent, each object entry read by `read`; entries that are not objects, or that `read` turns down (null), are left out. */
function readList<T>(value: unknown, read: (entry: Entry) => T | null): T[] {
  if (!Array.isArray(value)) return [];
  const out: T[] = [];
  for (const entry of value) {
    if (typeof entry !== 'object' || entry === null || Array.isArray(entry)) continue;
    const item = read(entry as Entry);
    if (item !== null) out.push(item);
  }
  return out;
}

const textOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const finiteOrZero = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function groups(value: unknown): StuckGroup[] {
  return readList(value, (g) => {
    const group = { entityType: String(g.entityType ?? ''), records: Number(g.records) };
    return group.entityType !== '' && Number.isFinite(group.records) && group.records > 0 ? group : null;
  });
}

/** The report as the system sends it, with anything malformed left out. */
export function toStuckChanges(value: unknown): StuckChanges {
  if (typeof value !== 'object' || value === null) return NO_STUCK_CHANGES;
  const v = value as Record<string, unknown>;
  return {
    notDelivered: groups(v.notDelivered),
    notSavedHere: groups(v.notSavedHere),
    catchUpNotBuilt: v.catchUpNotBuilt === true,
    changesNotPrepared: v.changesNotPrepared === true,
  };
}

export async function stuckChanges(): Promise<StuckChanges> {
  return toStuckChanges(await invokeCommand('local_sync_stuck_changes'));
}

export function sendChange(input: SyncChangeInput, deviceId: string): Promise<null> {
  return invokeCommand('local_sync_send_change', { input, deviceId });
}

export function pendingChanges(): Promise<PendingChange[]> {
  return invokeCommand('local_sync_get_pending_changes');
}

export function markChangesSynced(changeIds: string[]): Promise<unknown> {
  return invokeCommand('mark_changes_synced', { changeIds });
}

export async function entitySyncVersion(entityType: string, entityId: string): Promise<number> {
  return finiteOrZero(await invokeCommand('get_entity_sync_version', { entityType, entityId }));
}

/** Records one change in the change log; answers the new row's id (null when the answer names none). */
export async function recordSyncChange(input: SyncChangeInput): Promise<string | null> {
  const row = await invokeCommand('record_sync_change', { input });
  const id = typeof row === 'object' && row !== null ? (row as { id?: unknown }).id : undefined;
  return typeof id === 'string' || typeof id === 'number' ? String(id) : null;
}

export async function incrementSyncVersion(entityType: string, entityId: string): Promise<number> {
  return finiteOrZero(await invokeCommand('increment_sync_version', { entityType, entityId }));
}

export function createInvite(deviceId: string): Promise<SyncInvitation> {
  return invokeCommand('local_sync_create_invite', { deviceId });
}

export function pendingInvites(deviceId: string): Promise<SyncInvitation[]> {
  return invokeCommand('local_sync_get_pending_invites', { deviceId });
}

export function joinWithInvite(inviteCode: string): Promise<null> {
  return invokeCommand('local_sync_join_with_invite', { inviteCode });
}

export function validateInviteLocal(code: string): Promise<SyncInvitation | null> {
  return invokeCommand('local_sync_validate_invite_local', { code });
}

export function validateInviteServer(code: string): Promise<InviteValidation> {
  return invokeCommand('local_sync_validate_invite_server', { code });
}

export function orgHash(organizationId: string): Promise<string> {
  return invokeCommand('local_sync_get_org_hash', { organizationId });
}

export function localIp(): Promise<string | null> {
  return invokeCommand('local_sync_get_local_ip');
}

export function reportIdle(idle: boolean): Promise<null> {
  return invokeCommand('local_sync_report_idle', { idle });
}

export function provisionDeviceIdentity(accessToken: string, deviceId: string, organizationId: string): Promise<unknown> {
  return invokeCommand('chat_provision_device_identity', { accessToken, deviceId, organizationId });
}

export async function listAuthorizedDevices(): Promise<AuthorizedDevice[]> {
  return readList(await invokeCommand('local_sync_list_authorized_devices'), (d) =>
    typeof d.device_id === 'string' ? { device_id: d.device_id, used_at: textOrNull(d.used_at), revoked_at: textOrNull(d.revoked_at) } : null,
  );
}

/** Answers how many devices changed (0: already so). */
export function revokeDevice(deviceId: string): Promise<number> {
  return invokeCommand('local_sync_revoke_device', { deviceId });
}

export function unrevokeDevice(deviceId: string): Promise<number> {
  return invokeCommand('local_sync_unrevoke_device', { deviceId });
}

/** Any answer other than the two known roles counts as unknown: the command itself decides then. */
export async function deviceManagementRole(): Promise<ManagementRole> {
  const role: unknown = await invokeCommand('local_sync_device_management_role');
  return role === 'admin' || role === 'not_admin' ? role : 'unknown';
}

export function rotateOrgKey(organizationId: string): Promise<null> {
  return invokeCommand('local_sync_rotate_org_key', { organizationId });
}

export function exportSnapshot(deviceId: string, organizationId: string): Promise<SnapshotMetadata> {
  return invokeCommand('local_sync_export_snapshot', { deviceId, organizationId });
}

export function importSnapshot(snapshotPath: string): Promise<SnapshotMetadata> {
  return invokeCommand('local_sync_import_snapshot', { snapshotPath });
}

/** The devices this host refused for the practice's size, still waiting for their practice file. */
export function fileRouteWaiting(): Promise<FileRouteWaiting[]> {
  return invokeCommand('local_sync_file_route_waiting');
}

/** The practice file for one waiting device, written into a folder picked in the folder dialog. */
export function makeJoinFile(deviceId: string, folder: string): Promise<MadeJoinFileSummary> {
  return invokeCommand('local_sync_make_join_file', { deviceId, folder });
}

/** The practice file made for this device, laid in here; the device then joins with its keys alone. */
export function takeJoinFile(path: string): Promise<TakenJoinFileSummary> {
  return invokeCommand('local_sync_take_join_file', { path });
}

export type { FileRouteProgress };

export const onFileRouteProgress = (handler: (p: FileRouteProgress) => void) => subscribe('sync://file-progress', handler);

export async function deviceKeyHolds(): Promise<DeviceKeyHold[]> {
  return readList(await invokeCommand('device_key_holds'), (h) =>
    typeof h.deviceId === 'string'
      ? { deviceId: h.deviceId, label: textOrNull(h.label), scope: String(h.scope ?? ''), reason: String(h.reason ?? '') }
      : null,
  );
}
