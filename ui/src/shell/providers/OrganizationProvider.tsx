import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { readStored, writeStored } from '../../i18n/language';
import { useAuth } from '../auth/AuthProvider';
import * as orgApi from '../../api/organizations';
import { useBranding } from './BrandingProvider';
import { useOrganizationRename } from './useOrganizationRename';
import { useOrganizationSelection } from './useOrganizationSelection';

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

export function storedList(): Organization[] {
  try {
    const v: unknown = JSON.parse(readStored(ORGANIZATIONS_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((o) => o && typeof o === 'object' && typeof o.id === 'string').map(toOrganization) : [];
  } catch {
    return [];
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

export { MAX_NAME_PUSH_FAILURES } from './useOrganizationRename';

/** Membership changes and renamed organizations are noticed while the member works. */
function useOrganizationWatch(
  signedIn: boolean,
  hasFetchedOnce: boolean,
  revalidateOrganizations: () => Promise<boolean>,
  mirrorName: (name: string) => Promise<boolean>,
  retryPendingName: () => Promise<void>,
  selectedRef: { current: Organization | null },
  setAlert: (a: OrganizationAlert | null) => void,
) {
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
}

/** The local member mirror follows the organization's roster. */
function useRosterMirror(signedIn: boolean, selectedId: string | null) {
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
}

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

  const { orgNamePushPending, setPushPending, renameOrganization, retryPendingName } = useOrganizationRename({
    authRef,
    selectedRef,
    listRef,
    selectedId: selectedOrg?.id ?? null,
    setOrganizations,
    setSelectedOrg,
    setError,
    setAlert,
    mirrorName,
  });

  const { fetchOrganizations, selectOrganization, clearSelection, revalidateOrganizations } = useOrganizationSelection({
    authRef,
    selectedRef,
    listRef,
    setOrganizations,
    setSelectedOrg,
    setIsLoading,
    setIsFetching,
    setHasFetchedOnce,
    setError,
    setAccessEnded,
    setAlert,
    setNonce,
    setPushPending,
    switchTo,
    storeList,
    mirrorName,
  });

  // Membership changes and renamed organizations are noticed while the member works.
  const signedIn = auth.isAuthenticated && !auth.isLoading && auth.token !== null;
  useOrganizationWatch(signedIn, hasFetchedOnce, revalidateOrganizations, mirrorName, retryPendingName, selectedRef, setAlert);

  useRosterMirror(signedIn, selectedOrg?.id ?? null);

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
