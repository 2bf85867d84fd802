// The organizations: which practice database is open, the member mirror and the name's push state.
import { invokeCommand } from '../shell/commands';

/** Opens the database of an organization (null: the personal one). */
export function switchOrganizationDatabase(organizationId: string | null): Promise<unknown> {
  return invokeCommand('switch_organization_database', { organizationId });
}

/** Refreshes the member mirror: the system reads the roster from the cloud itself. */
export function refreshMemberMirror(): Promise<number> {
  return invokeCommand('org_member_mirror_set');
}

/** Takes a name changed on the cloud when it is newer; true or {applied: true} when it was. */
export function applyRemoteOrgName(name: string, remoteNameUpdatedAt: string): Promise<boolean | { applied?: boolean }> {
  return invokeCommand('apply_remote_org_name', { name, remoteNameUpdatedAt });
}

export interface PendingName {
  pending?: boolean;
  attempts?: number;
  shadow_name?: string | null;
  saved_at?: string | null;
}

export function getPendingName(orgId: string): Promise<PendingName | null> {
  return invokeCommand('org_name_get_state', { orgId });
}

export function setPendingName(orgId: string, shadowName: string, savedAt: string, attempts: number): Promise<unknown> {
  return invokeCommand('org_name_set_pending', { orgId, shadowName, savedAt, attempts });
}

export function clearPendingName(orgId: string): Promise<unknown> {
  return invokeCommand('org_name_clear_pending', { orgId });
}

export function notifyNameSyncFailed(args: { userId: string; orgId: string; forbidden: boolean; title: string; message: string }): Promise<unknown> {
  return invokeCommand('org_sync_failed_notify', args);
}

export function clearNameSyncFailed(userId: string, orgId: string): Promise<unknown> {
  return invokeCommand('org_sync_failed_clear', { userId, orgId });
}
