import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { subscribe } from '../events';
import { getMyPermissions } from '../../api/access';
import { permissionForPath } from '../routePermissions';

export interface AccessValue {
  permissions: string[] | null;
  loading: boolean;
  refresh: () => Promise<void>;
  hasPermission: (permission: string) => boolean;
  canView: (path: string) => boolean;
}

const AccessContext = createContext<AccessValue | null>(null);

/** A null set is unrestricted; "all" holds every permission. */
export function setHolds(set: readonly string[] | null, permission: string): boolean {
  return set === null || set.includes('all') || set.includes(permission);
}

export function AccessProvider({ userId, children }: { userId: string | null; children: ReactNode }) {
  const [permissions, setPermissions] = useState<string[] | null>(null);
  const [loading, setLoading] = useState(true);
  const latest = useRef(0);

  const refresh = useCallback(async () => {
    const seq = ++latest.current;
    setLoading(true);
    try {
      const list = await getMyPermissions();
      // null is the unrestricted set of owners and administrators.
      if (seq === latest.current) setPermissions(list === null ? null : Array.isArray(list) ? list : []);
    } catch (e) {
      console.warn('[access] could not read the access role permissions:', e);
      if (seq === latest.current) setPermissions(null);
    } finally {
      if (seq === latest.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh, userId]);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    subscribe('access://changed', () => void refresh()).then(
      (u) => (gone ? u() : (unlisten = u)),
      (e) => console.warn('[access] could not subscribe to access role changes:', e),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [refresh]);

  const value = useMemo<AccessValue>(() => {
    const hasPermission = (p: string) => setHolds(permissions, p);
    return {
      permissions,
      loading,
      refresh,
      hasPermission,
      canView: (path: string) => {
        const needed = permissionForPath(path);
        return needed === null || hasPermission(needed);
      },
    };
  }, [permissions, loading, refresh]);

  return <AccessContext.Provider value={value}>{children}</AccessContext.Provider>;
}

export function useAccess(): AccessValue {
  return (
    useContext(AccessContext) ?? {
      permissions: null,
      loading: false,
      refresh: async () => undefined,
      hasPermission: () => true,
      canView: () => true,
    }
  );
}
