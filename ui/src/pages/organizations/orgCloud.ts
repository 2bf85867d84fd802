// The organization's seats, invitations and members at the cloud service, as the organizations page
// manages them. Failures come back as PlatformError named after the operation.
import { unwrapCloudData, type CloudResponse } from '../../lib/cloud';
import type { AuthFetchOptions } from '../../shell/auth/session';
import { errorKind, type ErrorKindName } from '../../shell/commands';
import { errorMessage } from '../../shared/errorMessage';

export type AuthFetch = (url: string, options?: AuthFetchOptions) => Promise<CloudResponse>;

export interface Invitation {
  id: string;
  email: string;
  role: string;
  status: string;
  expiresAt: string | null;
}

export interface OrgExtras {
  currentMembers: number;
  invitations: Invitation[];
}

const JSON_HEADERS = { 'Content-Type': 'application/json' };
const base = (orgId: string) => `/organizations/${encodeURIComponent(orgId)}`;

/** The member count and the invitations; throws when either answer is not a success or lacks its field. */
export async function loadOrgExtras(authFetch: AuthFetch, orgId: string): Promise<OrgExtras> {
  const [seats, invites] = await Promise.all([authFetch(`${base(orgId)}/seats`), authFetch(`${base(orgId)}/invitations`)]);
  const s = unwrapCloudData<{ currentMembers?: unknown } | null>(seats, 'getSeats');
  const i = unwrapCloudData<{ invitations?: unknown } | null>(invites, 'listInvitations');
  if (typeof s?.currentMembers !== 'number' || !Array.isArray(i?.invitations)) throw new Error('malformed response');
  const invitations = (i.invitations as Invitation[]).filter((x) => x && typeof x.id === 'string' && typeof x.email === 'string');
  return { currentMembers: s.currentMembers, invitations };
}

/** Invitations still waiting for an answer. */
export function pendingInvitations(list: Invitation[]): Invitation[] {
  return list.filter((i) => i.status === 'pending' || i.status === 'pending_owner_approval');
}

export async function sendInvitation(authFetch: AuthFetch, orgId: string, email: string, role: string): Promise<Invitation> {
  const r = await authFetch(`${base(orgId)}/invitations`, { method: 'POST', headers: JSON_HEADERS, body: { email, role } });
  return unwrapCloudData<{ invitation: Invitation }>(r, 'sendInvitation').invitation;
}

export async function cancelInvitation(authFetch: AuthFetch, orgId: string, invitationId: string): Promise<void> {
  const r = await authFetch(`${base(orgId)}/invitations/${encodeURIComponent(invitationId)}`, { method: 'DELETE' });
  unwrapCloudData(r, 'cancelInvitation');
}

export async function updateMemberRole(authFetch: AuthFetch, orgId: string, userId: string, role: string): Promise<void> {
  const r = await authFetch(`${base(orgId)}/members/${encodeURIComponent(userId)}/role`, { method: 'PUT', headers: JSON_HEADERS, body: { role } });
  unwrapCloudData(r, 'updateMemberRole');
}

export async function removeMember(authFetch: AuthFetch, orgId: string, userId: string): Promise<void> {
  const r = await authFetch(`${base(orgId)}/members/${encodeURIComponent(userId)}`, { method: 'DELETE' });
  unwrapCloudData(r, 'removeMember');
}

export async function leaveOrganization(authFetch: AuthFetch, orgId: string): Promise<void> {
  const r = await authFetch(`${base(orgId)}/leave`, { method: 'POST' });
  unwrapCloudData(r, 'leaveOrganization');
}

/**
 * The organization roles the viewer may give `member`, or none when the viewer may not act on them:
 * never on the owner; owners give admin, member and view-only; administrators leave other
 * administrators alone and make admins only of themselves.
 */
export function assignableRoles(viewerRole: string | null | undefined, viewerId: string | null | undefined, member: { userId: string; role: string }): string[] {
  if (member.role === 'owner') return [];
  if (viewerRole === 'owner') return ['admin', 'member', 'readonly'];
  if (viewerRole !== 'admin') return [];
  if (member.userId === viewerId) return ['admin', 'member', 'readonly'];
  if (member.role === 'admin') return [];
  return ['member', 'readonly'];
}

export type DeviceRevokeProblem = 'notHost' | 'noKey' | 'notAdmin' | 'other';

const REVOKE_PROBLEMS: Partial<Record<ErrorKindName, DeviceRevokeProblem>> = {
  wrong_device: 'notHost',
  not_ready: 'noKey',
  denied: 'notAdmin',
};

/** Which warning a failed device revocation gets, by the failure's kind, and the reason shown for any other failure. */
export function deviceRevokeProblem(error: unknown): { kind: DeviceRevokeProblem; reason: string } {
  const problem = REVOKE_PROBLEMS[errorKind(error)];
  if (problem) return { kind: problem, reason: '' };
  return { kind: 'other', reason: errorMessage(error).trim().replace(/\.+$/, '') };
}

/** The catalogue key for a refused invitation, or null to show the cloud's own error text. */
export function invitationRefusalKey(error: unknown): string | null {
  const raw = `${(error as { serverMessage?: string | null })?.serverMessage ?? ''} ${error instanceof Error ? error.message : String(error)}`;
  if (raw.includes('already a member')) return 'orgPage.alreadyMember';
  if (raw.includes('already been sent')) return 'orgPage.alreadyInvited';
  return null;
}
