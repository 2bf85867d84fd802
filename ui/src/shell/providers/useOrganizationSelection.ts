// Which organization is open: the account's list read from the cloud (the last one kept for when it
// cannot be reached), the choice among several, its database switched to, and the list checked again
// for memberships that ended.
import { useCallback, type Dispatch, type SetStateAction } from 'react';
import { readStored, writeStored, translateNow } from '../../i18n/language';
import { isOk, type CloudResponse } from '../../lib/cloud';
import { withRetry } from '../../lib/retry';
import type { useAuth } from '../auth/AuthProvider';
import {
  ORGANIZATIONS_KEY,
  SELECTED_ORG_KEY,
  storedList,
  switchDatabase,
  toOrganization,
  type Organization,
  type OrganizationAlert,
} from './OrganizationProvider';

const LIST_PATH = '/organizations?appId=kalvoro';

/** The organization list inside a cloud answer, or null when the answer does not hold one. */
function listOf(r: CloudResponse): Organization[] | null {
  try {
    const body = JSON.parse(r.body) as { success?: unknown; data?: { organizations?: unknown } };
    if (body.success !== true || !Array.isArray(body.data?.organizations)) return null;
    return (body.data.organizations as Record<string, unknown>[]).filter((o) => o && typeof o.id === 'string').map(toOrganization);
  } catch {
    return null;
  }
}

export interface SelectionDeps {
  authRef: { current: ReturnType<typeof useAuth> };
  selectedRef: { current: Organization | null };
  listRef: { current: Organization[] };
  setOrganizations: (list: Organization[]) => void;
  setSelectedOrg: Dispatch<SetStateAction<Organization | null>>;
  setIsLoading: (b: boolean) => void;
  setIsFetching: (b: boolean) => void;
  setHasFetchedOnce: (b: boolean) => void;
  setError: (e: string | null) => void;
  setAccessEnded: (name: string | null) => void;
  setAlert: (a: OrganizationAlert | null) => void;
  setNonce: Dispatch<SetStateAction<number>>;
  setPushPending: (b: boolean) => void;
  switchTo: (id: string | null) => Promise<void>;
  storeList: (list: Organization[]) => void;
  mirrorName: (name: string) => Promise<boolean>;
}

/** The last list kept on this device, and its one organization or the one chosen before, opened again. */
async function restoreStored(
  setOrganizations: (list: Organization[]) => void,
  setSelectedOrg: (o: Organization) => void,
  switchTo: (id: string | null) => Promise<void>,
) {
  const list = storedList();
  setOrganizations(list);
  const stored = readStored(SELECTED_ORG_KEY);
  if (list.length === 1) {
    setSelectedOrg(list[0]!);
    writeStored(SELECTED_ORG_KEY, list[0]!.id);
    await switchTo(list[0]!.id);
  } else if (stored) {
    const found = list.find((o) => o.id === stored);
    if (found) {
      setSelectedOrg(found);
      await switchTo(found.id);
    }
  }
}

/** Reads the list again: an organization this account left is closed, a single new one adopted. */
function useOrganizationRevalidation({ authRef, selectedRef, setSelectedOrg, setAccessEnded, setAlert, switchTo, storeList }: SelectionDeps) {
  return useCallback(async (): Promise<boolean> => {
    let list: Organization[] | null;
    try {
      const r = await authRef.current.authFetch(LIST_PATH);
      list = isOk(r) ? listOf(r) : null;
    } catch {
      return false;
    }
    if (!list) return false;
    storeList(list);
    const current = selectedRef.current;
    if (current) {
      const fresh = list.find((o) => o.id === current.id);
      if (fresh) {
        setSelectedOrg(fresh);
      } else {
        try {
          await switchTo(null);
        } catch {
          console.error('[OrganizationContext] Could not close the database for an organization this account no longer belongs to');
        }
        setSelectedOrg(null);
        writeStored(SELECTED_ORG_KEY, null);
        setAccessEnded(current.name);
      }
    } else if (list.length === 1) {
      const only = list[0]!;
      setSelectedOrg(only);
      writeStored(SELECTED_ORG_KEY, only.id);
      try {
        await switchTo(only.id);
      } catch {
        console.error('[OrganizationContext] Could not open the database for the adopted organization');
        setSelectedOrg(null);
        writeStored(SELECTED_ORG_KEY, null);
        setAlert({ kind: 'db-open-failed', orgName: only.name });
      }
    }
    return true;
  }, [switchTo]);
}

export function useOrganizationSelection(deps: SelectionDeps) {
  const { authRef, selectedRef, listRef, setOrganizations, setSelectedOrg, setIsLoading, setIsFetching, setHasFetchedOnce, setError } = deps;
  const { setNonce, setPushPending, switchTo, storeList, mirrorName } = deps;
  const adopt = useCallback(
    async (list: Organization[]) => {
      const stored = readStored(SELECTED_ORG_KEY);
      if (list.length === 0) {
        setSelectedOrg(null);
        await switchTo(null);
      } else if (list.length === 1) {
        setSelectedOrg(list[0]!);
        writeStored(SELECTED_ORG_KEY, list[0]!.id);
        await switchTo(list[0]!.id);
      } else if (stored) {
        const found = list.find((o) => o.id === stored);
        if (found) {
          setSelectedOrg(found);
          await switchTo(found.id);
        } else {
          writeStored(SELECTED_ORG_KEY, null);
          setSelectedOrg(null);
          await switchTo(null);
        }
      } else {
        setSelectedOrg(null);
      }
    },
    [switchTo],
  );

  const fetchOrganizations = useCallback(async () => {
    const a = authRef.current;
    setIsFetching(true);
    setError(null);
    try {
      if (!a.token) {
        // Signed in with the remembered member while the service cannot be reached: the last list holds.
        if (!a.offline) {
          console.debug('[OrganizationContext] No token, skipping fetch');
          return;
        }
        throw Object.assign(new Error('offline'), { quiet: true });
      }
      const r = await withRetry(
        async () => {
          const res = await a.authFetch(LIST_PATH);
          if (res.status >= 500) throw new Error(`Failed to fetch organizations: ${res.status}`);
          return res;
        },
        { maxRetries: 1, initialDelay: 750 },
      );
      if (r.status === 401) {
        console.warn('[OrganizationContext] Unauthorized fetching orgs');
        return;
      }
      if (!isOk(r)) throw new Error(`Failed to fetch organizations: ${r.status}`);
      const list = listOf(r);
      if (!list) throw new Error('Failed to fetch organizations: unexpected answer');
      storeList(list);
      await adopt(list);
    } catch (e) {
      if (!(e as { quiet?: boolean }).quiet) {
        setError(
          e instanceof Error && e.name === 'TimeoutError'
            ? translateNow('auth.errorTimeout')
            : translateNow('organization.fetchFailed'),
        );
        console.error('[OrganizationContext] Fetch error', e);
      }
      try {
        await restoreStored(setOrganizations, setSelectedOrg, switchTo);
      } catch (err) {
        console.warn('[OrganizationContext] Offline org restore failed', err);
      }
    } finally {
      setHasFetchedOnce(true);
      setIsFetching(false);
    }
  }, [adopt, switchTo]);

  const selectOrganization = useCallback(
    async (id: string | null) => {
      setIsLoading(true);
      setError(null);
      const previous = selectedRef.current;
      const previousStored = readStored(SELECTED_ORG_KEY);
      try {
        if (id === null) {
          await switchTo(null);
          setSelectedOrg(null);
          writeStored(SELECTED_ORG_KEY, null);
        } else {
          const org = listRef.current.find((o) => o.id === id);
          if (!org) {
            const e = new Error('ORG_NOT_FOUND');
            e.name = 'OrgErrorCode';
            throw e;
          }
          await switchTo(org.id);
          setSelectedOrg(org);
          writeStored(SELECTED_ORG_KEY, org.id);
          if (!(await mirrorName(org.name))) {
            console.warn('[OrganizationContext] Could not mirror the organization name into branding');
          }
        }
      } catch (e) {
        console.error('[OrganizationContext] Selection error', e);
        setError(e instanceof Error ? e.message : 'Failed to select organization');
        setSelectedOrg(previous);
        writeStored(SELECTED_ORG_KEY, previousStored);
        throw e;
      } finally {
        setIsLoading(false);
      }
    },
    [switchTo, mirrorName],
  );

  const clearSelection = useCallback(async () => {
    try {
      await switchDatabase(null);
      setNonce((n) => n + 1);
    } catch {
      console.error('[OrganizationContext] Failed to reset database on logout');
    }
    setOrganizations([]);
    setSelectedOrg(null);
    setError(null);
    setPushPending(false);
    setHasFetchedOnce(false);
    writeStored(SELECTED_ORG_KEY, null);
    writeStored(ORGANIZATIONS_KEY, null);
  }, []);


  const revalidateOrganizations = useOrganizationRevalidation(deps);
  return { fetchOrganizations, selectOrganization, clearSelection, revalidateOrganizations };
}
