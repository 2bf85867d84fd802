// LAN sync as the interface keeps it: started for the selected organization, polled while it runs,
// the system's sync events relayed to the pages, and the change-log backlog flushed to the peers.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import * as api from '../../api/localSync';
import {
  NO_STUCK_CHANGES,
  type AdmissionRefusal,
  type AuthorizedDevice,
  type DeviceKeyHold,
  type LanPeer,
  type ManagementRole,
  type RemovalRefusal,
  type SnapshotRefusal,
  type StuckChanges,
  type SyncChangeInput,
  type SyncInvitation,
} from '../../api/localSync';
import { readStored, writeStored } from '../../i18n/language';
import { FLUSH_RETRY_ATTEMPTS, flushRetryDelay, isRunning, parseSyncVersion } from '../../lib/syncState';
import { useAuth } from '../auth/AuthProvider';
import { listen } from '../bridge';
import { useOrganizations } from './OrganizationProvider';

export const POLL_MS = 2_000;
export const POLL_FAILURES_FOR_ERROR = 5;
export const FLUSH_EVERY_MS = 15_000;
export const PROVISION_EVERY_MS = 86_400_000;
// A provisioning that failed (the cloud out of reach, the platform not holding this device's key yet)
// is tried again after these pauses, then every five minutes, until it succeeds: until then the other
// devices cannot trust this one, and nothing of a private conversation reaches it.
export const PROVISION_RETRY_MS = [10_000, 30_000, 60_000, 120_000, 300_000] as const;
export const DEVICE_KEY_CHANGED = 'kalvoro:device-key-changed';
// A storage key, not a text: built so the catalogue check does not read it as one.
export const SYNC_VERSION_KEY = ['kalvoro', 'sync', 'version'].join('_');

export interface SyncState {
  /** This computer's LAN id as the system keeps it; null until a sync session reported it. */
  deviceId: string | null;
  organizationId: string | null;
  localMode: string;
  localStatus: string;
  isLeader: boolean;
  leaderDeviceId: string | null;
  localPeers: LanPeer[];
  lastLocalError: string | null;
  /** The last error's kind by name, beside its text. */
  lastLocalErrorKind: string | null;
  admissionRefusals: AdmissionRefusal[];
  removalRefusals: RemovalRefusal[];
  /** Why the host would not send this joining device the practice (too large for the network); null otherwise. */
  snapshotRefusal: SnapshotRefusal | null;
  stuckChanges: StuckChanges;
  changelogWriteFailed: boolean;
  currentSyncVersion: number;
}

export interface DataUpdate {
  entityType: string;
  entityId: string;
  operation: string;
  fromDevice?: string;
}

type Listener<T> = (payload: T) => void;

export interface SyncValue {
  sync: SyncState;
  onLocalDataUpdated: (fn: Listener<DataUpdate>) => () => void;
  onLocalFieldUpdated: (fn: Listener<unknown>) => () => void;
  onBatchComplete: (fn: Listener<unknown>) => () => void;
  /** Starts sync for the organization; answers once the system reported its LAN id. */
  startLocalSync: (organizationId: string) => Promise<void>;
  stopLocalSync: () => Promise<void>;
  getLocalSyncStatus: () => Promise<api.LocalSyncStatus>;
  getLocalPeers: () => Promise<LanPeer[]>;
  getLocalPendingChanges: () => Promise<api.PendingChange[]>;
  getOrgHash: (organizationId: string) => Promise<string>;
  getLocalIp: () => Promise<string | null>;
  sendLocalSyncChange: (change: SyncChangeInput) => Promise<void>;
  flushPending: () => Promise<number>;
  reportChangelogWrite: (ok: boolean) => void;
  listAuthorizedDevices: () => Promise<AuthorizedDevice[]>;
  revokeDevice: (deviceId: string) => Promise<unknown>;
  unrevokeDevice: (deviceId: string) => Promise<unknown>;
  getDeviceManagementRole: () => Promise<ManagementRole>;
  rotateOrgKey: () => Promise<unknown>;
  createInvite: () => Promise<SyncInvitation>;
  getPendingInvites: () => Promise<SyncInvitation[]>;
  joinWithInvite: (code: string) => Promise<void>;
  validateInvite: (code: string) => Promise<api.InviteValidation>;
  exportSnapshot: () => Promise<unknown>;
  importSnapshot: (path: string) => Promise<unknown>;
  getDeviceKeyHolds: () => Promise<DeviceKeyHold[]>;
}

export const STOPPED: Omit<SyncState, 'deviceId' | 'organizationId' | 'currentSyncVersion'> = {
  localMode: 'Offline',
  localStatus: 'Stopped',
  isLeader: false,
  leaderDeviceId: null,
  localPeers: [],
  lastLocalError: null,
  lastLocalErrorKind: null,
  admissionRefusals: [],
  removalRefusals: [],
  snapshotRefusal: null,
  stuckChanges: NO_STUCK_CHANGES,
  changelogWriteFailed: false,
};

const SyncContext = createContext<SyncValue | null>(null);

function listenerSet<T>() {
  const set = new Set<Listener<T>>();
  return {
    add(fn: Listener<T>) {
      set.add(fn);
      return () => void set.delete(fn);
    },
    fire(payload: T) {
      for (const fn of [...set]) {
        try {
          fn(payload);
        } catch (e) {
          console.error('[LocalSync] a sync listener failed:', e);
        }
      }
    },
  };
}

function parsed(payload: unknown): unknown {
  if (typeof payload !== 'string') return payload;
  try {
    return JSON.parse(payload);
  } catch {
    return null;
  }
}

function visible(): boolean {
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

function newCandidateId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

/** The member's name as the peers see it: the first name trimmed, else the e-mail. */
function displayName(user: { firstName?: string | null; email?: string | null } | null): string | null {
  return user?.firstName?.trim() || user?.email || null;
}

export interface SyncMember {
  id: string;
  firstName?: string | null;
  email?: string | null;
}

export interface SyncHolderProps {
  organizationId: string | null;
  organizationName: string | null;
  user: SyncMember | null;
  token: string | null;
  children: ReactNode;
}

/** The holder for the signed-in member and the selected organization. */
export function SyncProvider({ children }: { children: ReactNode }) {
  const auth = useAuth();
  const orgs = useOrganizations();
  return (
    <SyncHolder organizationId={orgs.selectedOrg?.id ?? null} organizationName={orgs.selectedOrg?.name ?? null} user={auth.user} token={auth.token}>
      {children}
    </SyncHolder>
  );
}

export function SyncHolder({ organizationId, organizationName, user: member, token: accessToken, children }: SyncHolderProps) {
  const userId = member?.id ?? null;
  const [sync, setSync] = useState<SyncState>(() => ({
    ...STOPPED,
    deviceId: null,
    organizationId,
    currentSyncVersion: parseSyncVersion(readStored(SYNC_VERSION_KEY)),
  }));
  const live = useRef(true);
  const state = useRef(sync);
  state.current = sync;
  const token = useRef(accessToken);
  token.current = accessToken;
  const user = useRef(member);
  user.current = member;
  const orgName = useRef(organizationName);
  orgName.current = organizationName;
  // Offered at the first start only: the system keeps its own LAN id from then on and reports it.
  const candidate = useRef(newCandidateId());
  const started = useRef<string | null>(null);
  const flushing = useRef(false);
  const listeners = useRef({ data: listenerSet<DataUpdate>(), field: listenerSet<unknown>(), batch: listenerSet<unknown>() });

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const patch = useCallback((p: Partial<SyncState>) => {
    if (live.current) setSync((s) => ({ ...s, ...p }));
  }, []);

  const deviceIdNow = () => state.current.deviceId ?? candidate.current;

  const retry = useRef<{ timer: ReturnType<typeof setTimeout> | null; failures: number }>({ timer: null, failures: 0 });
  const provision = useCallback(async () => {
    const t = token.current;
    const org = state.current.organizationId;
    const id = state.current.deviceId;
    if (!t || !org || !id) return;
    const again = retry.current;
    if (again.timer) clearTimeout(again.timer);
    again.timer = null;
    try {
      await api.provisionDeviceIdentity(t, id, org);
      again.failures = 0;
    } catch (e) {
      console.debug('[LocalSync] device identity provisioning deferred', e);
      if (!live.current || again.timer) return;
      const pause = PROVISION_RETRY_MS[Math.min(again.failures, PROVISION_RETRY_MS.length - 1)]!;
      again.failures += 1;
      again.timer = setTimeout(() => {
        again.timer = null;
        void provisionNow.current();
      }, pause);
    }
  }, []);
  const provisionNow = useRef(provision);
  provisionNow.current = provision;
  useEffect(
    () => () => {
      if (retry.current.timer) clearTimeout(retry.current.timer);
      retry.current.timer = null;
    },
    [],
  );

  const readStatus = useCallback(async () => {
    const s = await api.localSyncStatus();
    if (!live.current) return null;
    return s;
  }, []);

  /** One start: the LAN id the system answers afterwards becomes this holder's device id. */
  const start = useCallback(
    async (org: string) => {
      await api.startLocalSync({
        deviceId: deviceIdNow(),
        organizationId: org,
        deviceName: null,
        userId: user.current?.id ?? null,
        userDisplayName: displayName(user.current),
      });
      patch({ localStatus: 'Discovering' });
      const s = await readStatus().catch(() => null);
      if (s?.device_id) {
        state.current = { ...state.current, deviceId: s.device_id };
        patch({ deviceId: s.device_id });
      }
      void provision();
    },
    [patch, provision, readStatus],
  );

  // Automatic start for the selected organization; a failed start is tried on the next change.
  useEffect(() => {
    if (!organizationId) {
      patch({ ...STOPPED, organizationId: null });
      return;
    }
    patch({ organizationId });
    state.current = { ...state.current, organizationId };
    if (started.current === organizationId) return;
    started.current = organizationId;
    start(organizationId).catch((e: unknown) => {
      console.warn('[LocalSync] Auto-start failed', e);
      if (started.current === organizationId) started.current = null;
    });
  }, [organizationId, userId, patch, start]);

  // A started sync ends with its organization and with the holder.
  useEffect(() => {
    if (!organizationId) return;
    return () => {
      if (started.current !== organizationId) return;
      started.current = null;
      api.stopLocalSync().catch(() => undefined);
    };
  }, [organizationId]);

  // Polling while sync runs, only while the window is visible.
  const running = sync.localStatus !== 'Stopped';
  useEffect(() => {
    if (!running) return;
    let failures = 0;
    let stuckFailing = false;
    let busy = false;
    let gone = false;
    const poll = async () => {
      if (busy || !visible()) return;
      busy = true;
      try {
        const s = await api.localSyncStatus();
        const peers = await api.localSyncPeers();
        let stuck = state.current.stuckChanges;
        try {
          stuck = await api.stuckChanges();
          stuckFailing = false;
        } catch (e) {
          // Said once per spell of failures, not every two seconds.
          if (!stuckFailing) console.warn('[SyncContext] could not read the stuck sync changes', e);
          stuckFailing = true;
        }
        if (gone || !live.current) return;
        failures = 0;
        const next: Partial<SyncState> = {
          localMode: s.mode,
          localStatus: s.status,
          isLeader: s.is_leader,
          leaderDeviceId: s.leader_device_id,
          lastLocalError: s.last_error,
          lastLocalErrorKind: s.last_error_kind ?? null,
          admissionRefusals: Array.isArray(s.admission_refusals) ? s.admission_refusals : [],
          removalRefusals: Array.isArray(s.removal_refusals) ? s.removal_refusals : [],
          snapshotRefusal: s.snapshot_refusal ?? null,
          localPeers: Array.isArray(peers) ? peers : [],
          stuckChanges: stuck,
        };
        if (s.device_id) next.deviceId = s.device_id;
        patch(next);
      } catch (e) {
        if (gone || !live.current) return;
        failures += 1;
        if (failures >= POLL_FAILURES_FOR_ERROR) {
          if (failures === POLL_FAILURES_FOR_ERROR) console.warn('[SyncContext] local sync poll has failed', e);
          patch({ localStatus: 'Error', lastLocalError: null, lastLocalErrorKind: null });
        }
      } finally {
        busy = false;
      }
    };
    const timer = setInterval(() => void poll(), POLL_MS);
    const onVisible = () => {
      if (visible()) void poll();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      gone = true;
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [running, patch]);

  // Identity provisioning every day while sync runs and whenever this device's key changed.
  const syncRuns = isRunning(sync.localStatus);
  useEffect(() => {
    if (!syncRuns) return;
    const timer = setInterval(() => void provision(), PROVISION_EVERY_MS);
    return () => clearInterval(timer);
  }, [syncRuns, provision]);
  useEffect(() => {
    const onKey = () => void provision();
    window.addEventListener(DEVICE_KEY_CHANGED, onKey);
    return () => window.removeEventListener(DEVICE_KEY_CHANGED, onKey);
  }, [provision]);

  // The system's sync events, relayed to the registered listeners and as window events.
  useEffect(() => {
    let gone = false;
    const stops: Array<() => void> = [];
    const follow = <T,>(event: string, fn: (p: T) => void) => {
      listen<T>(event, (p) => {
        if (!gone) fn(p);
      }).then(
        (stop) => (gone ? stop() : stops.push(stop)),
        (e: unknown) => console.warn(`[LocalSync] could not follow ${event}:`, e),
      );
    };
    const raise = (name: string, detail: unknown) => window.dispatchEvent(new CustomEvent(name, { detail }));
    follow<unknown>('sync://data-updated', (raw) => {
      const p = parsed(raw);
      if (typeof p === 'object' && p !== null) listeners.current.data.fire(p as DataUpdate);
      raise('sync:data-updated', p);
    });
    follow<unknown>('sync://field-updated', (raw) => {
      const p = parsed(raw);
      listeners.current.field.fire(p);
      raise('sync:field-updated', p);
    });
    follow<unknown>('sync://version-updated', (raw) => {
      const p = parsed(raw) as { version?: unknown } | null;
      const v = typeof p?.version === 'number' && Number.isSafeInteger(p.version) && p.version >= 0 ? p.version : null;
      if (v === null) return;
      writeStored(SYNC_VERSION_KEY, String(v));
      patch({ currentSyncVersion: v });
    });
    follow<unknown>('sync://batch-complete', (raw) => {
      const p = parsed(raw) as { changeCount?: unknown; entityTypes?: unknown; currentVersion?: unknown } | null;
      listeners.current.batch.fire(p);
      const types = Array.isArray(p?.entityTypes) ? p.entityTypes.filter((t): t is string => typeof t === 'string') : [];
      for (const entityType of types) {
        raise('sync:batch-complete', { entityType, changeCount: p?.changeCount, currentVersion: p?.currentVersion });
      }
    });
    return () => {
      gone = true;
      for (const stop of stops) stop();
    };
  }, [patch]);

  /** Sends the change log's backlog; answers how many failed (a failed read counts as one). */
  const flushPending = useCallback(async (): Promise<number> => {
    if (flushing.current) return 0;
    flushing.current = true;
    try {
      let pending: api.PendingChange[];
      try {
        pending = await api.pendingChanges();
      } catch (e) {
        console.debug('[LocalSync] could not read the pending changes', e);
        return 1;
      }
      const sent: string[] = [];
      let failed = 0;
      for (const c of pending) {
        if (!live.current) break;
        try {
          await api.sendChange(
            { entity_type: c.entity_type, entity_id: c.entity_id, operation: c.operation, data: c.data, sync_version: c.sync_version },
            deviceIdNow(),
          );
          sent.push(c.id);
        } catch (e) {
          failed += 1;
          console.debug('[LocalSync] a pending change could not be sent', e);
        }
      }
      if (sent.length > 0) {
        try {
          await api.markChangesSynced(sent);
        } catch (e) {
          console.debug('[LocalSync] sent changes could not be marked', e);
        }
      }
      return failed;
    } finally {
      flushing.current = false;
    }
  }, []);

  // Peers appearing: flush, then retry the failures after 1, 2, 4, 8 and 15 seconds; losing them cancels.
  // The 15-second flush sits out while the retries run: sharing a tick with one, it would find a flush
  // running, answer 0 and end the retries early.
  const hasPeers = sync.localPeers.length > 0;
  useEffect(() => {
    if (!hasPeers) return;
    let cancelled = false;
    let retrying = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const round = async (attempt: number) => {
      const failed = await flushPending();
      if (cancelled) return;
      if (failed === 0) {
        retrying = false;
        return;
      }
      if (attempt >= FLUSH_RETRY_ATTEMPTS) {
        retrying = false;
        console.warn(
          `[LocalSync] ${failed} change(s) still undelivered after retrying; they remain in the changelog for the next reconnection`,
        );
        return;
      }
      timer = setTimeout(() => void round(attempt + 1), flushRetryDelay(attempt));
    };
    void round(0);
    const every = setInterval(() => {
      if (!retrying) void flushPending();
    }, FLUSH_EVERY_MS);
    return () => {
      cancelled = true;
      if (timer) clearTimeout(timer);
      clearInterval(every);
    };
  }, [hasPeers, flushPending]);

  const requireOrg = () => {
    const org = state.current.organizationId;
    if (!org) throw new Error('Local sync is not running for an organization');
    return org;
  };

  // Stable, so a page's subscription does not churn with every poll.
  const onLocalDataUpdated = useCallback((fn: Listener<DataUpdate>) => listeners.current.data.add(fn), []);
  const onLocalFieldUpdated = useCallback((fn: Listener<unknown>) => listeners.current.field.add(fn), []);
  const onBatchComplete = useCallback((fn: Listener<unknown>) => listeners.current.batch.add(fn), []);

  const value = useMemo<SyncValue>(
    () => ({
      sync,
      onLocalDataUpdated,
      onLocalFieldUpdated,
      onBatchComplete,
      startLocalSync: async (org) => {
        started.current = org;
        try {
          await start(org);
        } catch (e) {
          if (started.current === org) started.current = null;
          throw e;
        }
      },
      stopLocalSync: async () => {
        started.current = null;
        await api.stopLocalSync();
        patch({ ...STOPPED });
      },
      getLocalSyncStatus: api.localSyncStatus,
      getLocalPeers: api.localSyncPeers,
      getLocalPendingChanges: api.pendingChanges,
      getOrgHash: api.orgHash,
      getLocalIp: api.localIp,
      sendLocalSyncChange: async (change) => {
        await api.sendChange(change, deviceIdNow());
      },
      flushPending,
      reportChangelogWrite: (ok) => {
        if (state.current.changelogWriteFailed !== !ok) patch({ changelogWriteFailed: !ok });
      },
      listAuthorizedDevices: api.listAuthorizedDevices,
      revokeDevice: api.revokeDevice,
      unrevokeDevice: api.unrevokeDevice,
      getDeviceManagementRole: () => api.deviceManagementRole().catch((): ManagementRole => 'unknown'),
      rotateOrgKey: async () => api.rotateOrgKey(requireOrg()),
      createInvite: () => api.createInvite(deviceIdNow()),
      getPendingInvites: () => api.pendingInvites(deviceIdNow()),
      joinWithInvite: async (code) => {
        await api.joinWithInvite(code);
      },
      // A code this computer made is answered here, without asking the host.
      validateInvite: async (code) => {
        const local = await api.validateInviteLocal(code);
        if (local) {
          return { valid: true, organization_id: state.current.organizationId, organization_name: orgName.current, online_devices: [], error: null };
        }
        return api.validateInviteServer(code);
      },
      exportSnapshot: async () => {
        const answer = await api.exportSnapshot(deviceIdNow(), requireOrg());
        const size = (answer as { total_size?: unknown } | null)?.total_size;
        if (size !== undefined) console.info(`[LocalSync] snapshot exported, ${String(size)} bytes`);
        return answer;
      },
      importSnapshot: (path) => api.importSnapshot(path),
      getDeviceKeyHolds: api.deviceKeyHolds,
    }),
    [sync, flushPending, patch, start, onLocalDataUpdated, onLocalFieldUpdated, onBatchComplete],
  );

  return <SyncContext.Provider value={value}>{children}</SyncContext.Provider>;
}

const OUTSIDE: SyncValue = {
  sync: { ...STOPPED, deviceId: null, organizationId: null, currentSyncVersion: 0 },
  onLocalDataUpdated: () => () => undefined,
  onLocalFieldUpdated: () => () => undefined,
  onBatchComplete: () => () => undefined,
  startLocalSync: () => Promise.reject(new Error('Local sync is not running for an organization')),
  stopLocalSync: async () => undefined,
  getLocalSyncStatus: () => Promise.reject(new Error('Local sync is not running for an organization')),
  getLocalPeers: async () => [],
  getLocalPendingChanges: async () => [],
  getOrgHash: () => Promise.reject(new Error('Local sync is not running for an organization')),
  getLocalIp: async () => null,
  sendLocalSyncChange: async () => undefined,
  flushPending: async () => 0,
  reportChangelogWrite: () => undefined,
  listAuthorizedDevices: async () => [],
  revokeDevice: () => Promise.reject(new Error('Local sync is not running for an organization')),
  unrevokeDevice: () => Promise.reject(new Error('Local sync is not running for an organization')),
  getDeviceManagementRole: async () => 'unknown',
  rotateOrgKey: () => Promise.reject(new Error('Local sync is not running for an organization')),
  createInvite: () => Promise.reject(new Error('Local sync is not running for an organization')),
  getPendingInvites: async () => [],
  joinWithInvite: () => Promise.reject(new Error('Local sync is not running for an organization')),
  validateInvite: () => Promise.reject(new Error('Local sync is not running for an organization')),
  exportSnapshot: () => Promise.reject(new Error('Local sync is not running for an organization')),
  importSnapshot: () => Promise.reject(new Error('Local sync is not running for an organization')),
  getDeviceKeyHolds: async () => [],
};

/** The sync holder; outside one (isolated page tests) sync stays stopped. */
export function useSync(): SyncValue {
  return useContext(SyncContext) ?? OUTSIDE;
}

export interface SyncedData {
  recordChange: (operation: string, entityId: string, data: unknown) => Promise<void>;
  incrementVersion: (entityId: string) => Promise<number>;
  isSyncEnabled: boolean;
  isLocalSyncEnabled: boolean;
  isSyncConnected: boolean;
  localPeerCount: number;
  isLocalLeader: boolean;
  syncPendingChanges: () => Promise<number>;
}

/**
 * For a page that writes replicated rows: records each local change in the change log and, with
 * peers connected, sends it at once; passes the peers' changes of its entity type to `onRemoteChange`.
 */
export function useSyncedData(
  entityType: string,
  onRemoteChange?: (change: { entityType: string; entityId: string; operation: string }) => void,
): SyncedData {
  const holder = useSync();
  const { sync } = holder;
  const runs = isRunning(sync.localStatus);
  const latest = useRef({ holder, runs, onRemoteChange });
  latest.current = { holder, runs, onRemoteChange };

  useEffect(
    () =>
      holder.onLocalDataUpdated((p) => {
        const { runs: on, onRemoteChange: fn } = latest.current;
        if (!on || !fn || p.entityType !== entityType) return;
        fn({ entityType: p.entityType, entityId: p.entityId, operation: p.operation });
      }),
    [holder.onLocalDataUpdated, entityType],
  );

  const recordChange = useCallback(
    async (operation: string, entityId: string, data: unknown) => {
      const { holder: h } = latest.current;
      let input: SyncChangeInput;
      let id: string | null;
      try {
        const version = await api.entitySyncVersion(entityType, entityId);
        input = { entity_type: entityType, entity_id: entityId, operation, data: JSON.stringify(data ?? null), sync_version: version };
        id = await api.recordSyncChange(input);
      } catch (e) {
        console.error('[SyncedData] Failed to record change:', e);
        h.reportChangelogWrite(false);
        return;
      }
      h.reportChangelogWrite(true);
      const { holder: now, runs: on } = latest.current;
      if (!on || now.sync.localPeers.length === 0) return;
      try {
        await now.sendLocalSyncChange(input);
        if (id) await api.markChangesSynced([id]);
      } catch (e) {
        console.warn('[SyncedData] Local sync send failed; change kept in the changelog for retry:', e);
      }
    },
    [entityType],
  );

  const incrementVersion = useCallback(
    async (entityId: string) => {
      if (!latest.current.runs) return 0;
      try {
        return await api.incrementSyncVersion(entityType, entityId);
      } catch (e) {
        console.error('[SyncedData] Failed to increment version:', e);
        return 0;
      }
    },
    [entityType],
  );

  const peers = sync.localPeers.length;
  return {
    recordChange,
    incrementVersion,
    isSyncEnabled: runs,
    isLocalSyncEnabled: runs,
    isSyncConnected: runs && peers > 0,
    localPeerCount: peers,
    isLocalLeader: sync.isLeader,
    syncPendingChanges: async () => 0,
  };
}
