// The signed-in member's permissions in the open practice.
import { invokeCommand } from '../shell/commands';

/** The member's permissions; null for the unrestricted set of owners and administrators. */
export function getMyPermissions(): Promise<string[] | null> {
  return invokeCommand('get_my_permissions', {});
}
