// The staff register, the local logins and the access roles that the organizations page and the
// person editor read and change.
import { invokeCommand } from '../shell/commands';
import type {
  CreateRoleInput,
  CreateStaffInput,
  MemberSpecialty,
  Role,
  StaffMember,
  UpdateRoleInput,
  UpdateStaffInput,
  UserInfo,
} from '../shell/generated/commands';

export type { CreateRoleInput, CreateStaffInput, MemberSpecialty, Role, StaffMember, UpdateRoleInput, UpdateStaffInput, UserInfo };

/** Every live staff row, active or not, by first then last name. */
export function listStaff(): Promise<StaffMember[]> {
  return invokeCommand('get_staff_members', {});
}

export function createStaffMember(input: CreateStaffInput): Promise<StaffMember> {
  return invokeCommand('create_staff_member', { input });
}

export function updateStaffMember(id: string, input: UpdateStaffInput): Promise<StaffMember> {
  return invokeCommand('update_staff_member', { id, input });
}

export function deleteStaffMember(id: string): Promise<unknown> {
  return invokeCommand('delete_staff_member', { id });
}

/** The local logins. */
export function listLogins(): Promise<UserInfo[]> {
  return invokeCommand('get_users', {});
}

export function setLoginActive(id: string, active: boolean): Promise<unknown> {
  return invokeCommand('update_user', { id, input: { is_active: active } });
}

export function deleteLogin(id: string): Promise<unknown> {
  return invokeCommand('delete_user', { id });
}

export function listAllRoles(): Promise<Role[]> {
  return invokeCommand('get_all_roles', {});
}

export function createRole(input: CreateRoleInput): Promise<Role> {
  return invokeCommand('create_role', { input });
}

export function updateRole(id: string, input: UpdateRoleInput): Promise<unknown> {
  return invokeCommand('update_role', { id, input });
}

export function deleteRole(id: string): Promise<unknown> {
  return invokeCommand('delete_role', { id });
}

/**
 * Revokes, on this computer, the LAN sync devices of a member removed from the organization; answers
 * how many were revoked. Only the device hosting sync can; elsewhere the call is refused.
 */
export function revokeDevicesForUser(userId: string): Promise<number> {
  return invokeCommand('local_sync_revoke_devices_for_user', { userId });
}
