// Renaming an organization: the new name shows at once, goes to the cloud, and stays pending (retried
// later, the member told after several failures) when it cannot get there; a refusal puts the old one back.
import { useCallback, useEffect, useState, type Dispatch, type SetStateAction } from 'react';
import { translateNow } from '../../i18n/language';
import { writeStored } from '../../i18n/language';
import * as orgApi from '../../api/organizations';
import type { useAuth } from '../auth/AuthProvider';
import { ORGANIZATIONS_KEY, type Organization, type OrganizationAlert } from './OrganizationProvider';

export const MAX_NAME_PUSH_FAILURES = 5;

type PendingName = orgApi.PendingName;

export interface RenameDeps {
  authRef: { current: ReturnType<typeof useAuth> };
  selectedRef: { current: Organization | null };
  listRef: { current: Organization[] };
  selectedId: string | null;
  setOrganizations: (list: Organization[]) => void;
  setSelectedOrg: Dispatch<SetStateAction<Organization | null>>;
  setError: (e: string | null) => void;
  setAlert: (a: OrganizationAlert | null) => void;
  mirrorName: (name: string) => Promise<boolean>;
}

export function useOrganizationRename({ authRef, selectedRef, listRef, selectedId, setOrganizations, setSelectedOrg, setError, setAlert, mirrorName }: RenameDeps) {
  const [orgNamePushPending, setPushPending] = useState(false);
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
    if (!selectedId) {
      setPushPending(false);
      return;
    }
    let live = true;
    orgApi.getPendingName(selectedId).then(
      (state) => live && setPushPending(Boolean(state?.pending)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [selectedId]);

  return { orgNamePushPending, setPushPending, renameOrganization, retryPendingName };
}
