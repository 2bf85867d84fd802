import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { readStored, writeStored } from '../../i18n/language';
import { translateNow } from '../../i18n/language';
import { isOk, type CloudResponse } from '../../lib/cloud';
import { withRetry } from '../../lib/retry';
import { useAuth } from '../auth/AuthProvider';
import * as orgApi from '../../api/organizations';
import { useBranding } from './BrandingProvider';

export const SELECTED_ORG_KEY = 'kalvoro_selected_org';
export const ORGANIZATIONS_KEY = 'kalvoro_organizations';
export const REVALIDATE_MS = 21_600_000;
export const ROSTER_MS = 900_000;
export const ROSTER_RETRY_MS = 60_000;

export interface Organization {
  id: string;
  name: string;
  slug: string;
  ownerId: string;
  businessName: string | null;
  role: 'owner' | 'admin' | 'member' | 'readonly' | string;
  memberCount: number;
  createdAt: string;
  updatedAt: string;
  nameUpdatedAt: string | null;
}

export type OrganizationAlert = { kind: 'db-open-failed' | 'identity-stale'; orgName: string };

export interface OrganizationValue {
  organizations: Organization[];
  selectedOrg: Organization | null;
  isLoading: boolean;
  isFetching: boolean;
  hasFetchedOnce: boolean;
  needsSelection: boolean;
  error: string | null;
  accessEndedOrgName: string | null;
  organizationAlert: OrganizationAlert | null;
  activeDbNonce: number;
  /** The selected organization's new name is still waiting to reach the cloud. */
  orgNamePushPending: boolean;
  fetchOrganizations: () => Promise<void>;
  selectOrganization: (id: string | null) => Promise<void>;
  clearSelection: () => Promise<void>;
  revalidateOrganizations: () => Promise<boolean>;
  clearAccessEnded: () => void;
  clearOrganizationAlert: () => void;
  renameOrganization: (id: string, name: string) => Promise<boolean>;
}

const OrganizationContext = createContext<OrganizationValue | null>(null);

const text = (v: unknown, d = ''): string => (typeof v === 'string' ? v : d);

export function toOrganization(r: Record<string, unknown>): Organization {
  return {
    id: text(r.id),
    name: text(r.name),
    slug: text(r.slug),
    ownerId: text(r.ownerId),
    businessName: typeof r.businessName === 'string' ? r.businessName : null,
    role: text(r.role, 'member'),
    memberCount: typeof r.memberCount === 'number' ? r.memberCount : 0,
    createdAt: text(r.createdAt),
    updatedAt: text(r.updatedAt),
    nameUpdatedAt: typeof r.nameUpdatedAt === 'string' ? r.nameUpdatedAt : null,
  };
}

function storedList(): Organization[] {
  try {
    const v: unknown = JSON.parse(readStored(ORGANIZATIONS_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((o) => o && typeof o === 'object' && typeof o.id === 'string').map(toOrganization) : [];
  } catch {
    return [];
  }
}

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

export async function switchDatabase(organizationId: string | null): Promise<void> {
  try {
    await orgApi.switchOrganizationDatabase(organizationId);
  } catch (e) {
    console.error('[OrganizationContext] Failed to switch database', e);
    throw e;
  }
}

export const MAX_NAME_PUSH_FAILURES = 5;

type PendingName = orgApi.PendingName;

export function OrganizationProvider({ children }: { children: ReactNode }) {
  const auth = useAuth();
  const branding = useBranding();
  const [organizations, setOrganizations] = useState<Organization[]>(storedList);
  const [selectedOrg, setSelectedOrg] = useState<Organization | null>(null);
  const [isLoading, setIsLoading] = useState(false);
  const [isFetching, setIsFetching] = useState(false);
  const [hasFetchedOnce, setHasFetchedOnce] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [accessEndedOrgName, setAccessEnded] = useState<string | null>(null);
  const [organizationAlert, setAlert] = useState<OrganizationAlert | null>(null);
  const [activeDbNonce, setNonce] = useState(0);
  const [orgNamePushPending, setPushPending] = useState(false);
  const authRef = useRef(auth);
  authRef.current = auth;
  const brandingRef = useRef(branding);
  brandingRef.current = branding;
  const selectedRef = useRef(selectedOrg);
  selectedRef.current = selectedOrg;
  const listRef = useRef(organizations);
  listRef.current = organizations;

  const switchTo = useCallback(async (id: string | null) => {
    await switchDatabase(id);
    setNonce((n) => n + 1);
  }, []);

  const storeList = (list: Organization[]) => {
    setOrganizations(list);
    writeStored(ORGANIZATIONS_KEY, JSON.stringify(list));
  };

  const mirrorName = useCallback(async (name: string): Promise<boolean> => {
    const b = brandingRef.current;
    if (!b || b.branding.practice_name === name) return true;
    try {
      await b.saveBrandingFields({ practice_name: name });
      return true;
    } catch {
      return false;
    }
  }, []);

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

  const revalidateOrganizations = useCallback(async (): Promise<boolean> => {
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

  const showName = useCallback((id: string, name: string, nameUpdatedAt?: string | null) => {
    const patch = (o: Organization) => (o.id === id ? { ...o, name, ...(nameUpdatedAt !== undefined ? { nameUpdatedAt } : {}) } : o);
    const list = listRef.current.map(patch);
    listRef.current = list;
    setOrganizations(list);
    writeStored(ORGANIZATIONS_KEY, JSON.stringify(list));
    setSelectedOrg((sel) => (sel && sel.id === id ? patch(sel) : sel));
  }, []);

  const notifyNamePush = useCallback(async (orgId: string, forbidden: boolean) => {
    const userId = authRef.current.user?.id;
    if (!userId) return;
    await orgApi.notifyNameSyncFailed({
      userId,
      orgId,
      forbidden,
      title: translateNow('notifications.orgSyncFailedTitle'),
      message: forbidden
        ? translateNow('notifications.orgSyncForbiddenMessage')
        : translateNow('notifications.orgSyncFailedMessage'),
    }).catch(() => undefined);
  }, []);

  /** One attempt to put a name on the cloud; the answer decides what stays pending. */
  const pushName = useCallback(
    async (orgId: string, name: string, savedAt: string, oldName: string | null, attemptsSoFar: number | null): Promise<boolean> => {
      let status = 0;
      let body = '';
      try {
        const r = await authRef.current.authFetch(`/organizations/${encodeURIComponent(orgId)}/name`, {
          method: 'PUT',
          headers: { 'Content-Type': 'application/json' },
          body: { name, savedAt },
        });
        status = r.status;
        body = r.body;
      } catch {
        status = 0;
      }
      if (status >= 200 && status < 300) {
        let answered: { name?: unknown; nameUpdatedAt?: unknown; data?: { name?: unknown; nameUpdatedAt?: unknown } } = {};
        try {
          answered = JSON.parse(body);
        } catch {
          answered = {};
        }
        const src = answered.data ?? answered;
        const finalName = typeof src.name === 'string' && src.name ? src.name : name;
        showName(orgId, finalName, typeof src.nameUpdatedAt === 'string' ? src.nameUpdatedAt : undefined);
        if (selectedRef.current?.id === orgId && !(await mirrorName(finalName))) {
          console.warn('[OrganizationContext] Failed to mirror org name to branding');
          setAlert({ kind: 'identity-stale', orgName: finalName });
        }
        setPushPending(false);
        await orgApi.clearPendingName(orgId).catch(() => undefined);
        const userId = authRef.current.user?.id;
        if (userId) await orgApi.clearNameSyncFailed(userId, orgId).catch(() => undefined);
        return true;
      }
      if (oldName !== null) showName(orgId, oldName);
      if (status === 403) {
        setPushPending(false);
        setError(translateNow('organization.renameForbidden'));
        await orgApi.clearPendingName(orgId).catch(() => undefined);
        await notifyNamePush(orgId, true);
        return false;
      }
      setPushPending(true);
      setError(translateNow('organization.renameFailed'));
      let attempts = attemptsSoFar;
      if (attempts === null) {
        try {
          const state = await orgApi.getPendingName(orgId);
          attempts = typeof state?.attempts === 'number' ? state.attempts : 0;
        } catch {
          attempts = 0;
        }
      }
      const next = attempts + 1;
      await orgApi.setPendingName(orgId, name, savedAt, next).catch(() => undefined);
      if (next >= MAX_NAME_PUSH_FAILURES) await notifyNamePush(orgId, false);
      return false;
    },
    [showName, mirrorName, notifyNamePush],
  );

  const renameOrganization = useCallback(
    async (id: string, newName: string): Promise<boolean> => {
      const name = newName.trim();
      const current = listRef.current.find((o) => o.id === id) ?? (selectedRef.current?.id === id ? selectedRef.current : null);
      if (!name || (current && current.name === name)) return false;
      const savedAt = new Date().toISOString();
      const oldName = current?.name ?? null;
      showName(id, name);
      return pushName(id, name, savedAt, oldName, null);
    },
    [showName, pushName],
  );

  /** Puts a rename that could not reach the cloud before there again. */
  const retryPendingName = useCallback(async () => {
    const sel = selectedRef.current;
    if (!sel) return;
    let state: PendingName | null = null;
    try {
      state = await orgApi.getPendingName(sel.id);
    } catch {
      return;
    }
    if (!state?.pending) {
      setPushPending(false);
      return;
    }
    const attempts = typeof state.attempts === 'number' ? state.attempts : 0;
    if (state.shadow_name && state.saved_at) {
      await pushName(sel.id, state.shadow_name, state.saved_at, null, attempts);
    } else {
      setPushPending(true);
      await orgApi.setPendingName(sel.id, state.shadow_name ?? '', state.saved_at ?? '', attempts + 1).catch(() => undefined);
      if (attempts + 1 >= MAX_NAME_PUSH_FAILURES) await notifyNamePush(sel.id, false);
    }
  }, [pushName, notifyNamePush]);

  // The pending flag follows the selected organization.
  useEffect(() => {
    if (!selectedOrg?.id) {
      setPushPending(false);
      return;
    }
    let live = true;
    orgApi.getPendingName(selectedOrg.id).then(
      (state) => live && setPushPending(Boolean(state?.pending)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [selectedOrg?.id]);

  // Membership changes and renamed organizations are noticed while the member works.
  const signedIn = auth.isAuthenticated && !auth.isLoading && auth.token !== null;
  useEffect(() => {
    // The post-login fetch comes first; revalidation then watches for changes.
    if (!signedIn || !hasFetchedOnce) return;
    let live = true;
    const run = async () => {
      if (!live || document.visibilityState === 'hidden') return;
      const fresh = await revalidateOrganizations();
      const sel = selectedRef.current;
      if (sel?.nameUpdatedAt) {
        try {
          const r = await orgApi.applyRemoteOrgName(sel.name, sel.nameUpdatedAt);
          const applied = r === true || (typeof r === 'object' && r !== null && r.applied === true);
          if (applied && !(await mirrorName(sel.name))) {
            console.warn('[OrganizationContext] Failed to mirror org name to branding');
            setAlert({ kind: 'identity-stale', orgName: sel.name });
          }
        } catch {
          // the name catches up at the next pass
        }
      }
      if (fresh) await retryPendingName();
    };
    void run();
    const timer = setInterval(() => void run(), REVALIDATE_MS);
    const onVisible = () => {
      if (document.visibilityState === 'visible') void run();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      live = false;
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [signedIn, hasFetchedOnce, revalidateOrganizations, mirrorName, retryPendingName]);

  // The local member mirror follows the organization's roster.
  const selectedId = selectedOrg?.id ?? null;
  useEffect(() => {
    if (!signedIn || !selectedId) return;
    let running = false;
    let lastSuccess = 0;
    let retry: ReturnType<typeof setTimeout> | null = null;
    let live = true;
    const refresh = async () => {
      if (running || !live) return;
      running = true;
      try {
        // The system reads the roster from the cloud itself, with this member's session.
        await orgApi.refreshMemberMirror();
        lastSuccess = Date.now();
      } catch (e) {
        console.warn('[OrgRoster] members roster refresh failed; keeping the last one', e);
        if (!retry && live) {
          retry = setTimeout(() => {
            retry = null;
            void refresh();
          }, ROSTER_RETRY_MS);
        }
      } finally {
        running = false;
      }
    };
    void refresh();
    const timer = setInterval(() => void refresh(), ROSTER_MS);
    const onFocus = () => {
      if (Date.now() - lastSuccess >= ROSTER_RETRY_MS) void refresh();
    };
    window.addEventListener('focus', onFocus);
    return () => {
      live = false;
      clearInterval(timer);
      if (retry) clearTimeout(retry);
      window.removeEventListener('focus', onFocus);
    };
  }, [signedIn, selectedId]);

  const needsSelection = auth.isAuthenticated && organizations.length > 1 && selectedOrg === null;

  const value = useMemo<OrganizationValue>(
    () => ({
      organizations,
      selectedOrg,
      isLoading,
      isFetching,
      hasFetchedOnce,
      needsSelection,
      error,
      accessEndedOrgName,
      organizationAlert,
      activeDbNonce,
      orgNamePushPending,
      fetchOrganizations,
      selectOrganization,
      clearSelection,
      revalidateOrganizations,
      clearAccessEnded: () => setAccessEnded(null),
      clearOrganizationAlert: () => setAlert(null),
      renameOrganization,
    }),
    [
      organizations, selectedOrg, isLoading, isFetching, hasFetchedOnce, needsSelection, error, accessEndedOrgName,
      organizationAlert, activeDbNonce, orgNamePushPending, renameOrganization, fetchOrganizations, selectOrganization, clearSelection, revalidateOrganizations,
    ],
  );
  return <OrganizationContext.Provider value={value}>{children}</OrganizationContext.Provider>;
}

export function useOrganizations(): OrganizationValue {
  const ctx = useContext(OrganizationContext);
  if (!ctx) throw new Error('useOrganizations outside OrganizationProvider');
  return ctx;
}
