// "Sync & Devices" in the Connections tab: the state of LAN sync on this computer, why data is not
// flowing, devices turned away, invite codes, joining with a code, the authorized devices with revoke
// and restore, and replacing the network key.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { Link } from 'react-router';
import type { AuthorizedDevice, DeviceKeyHold, ManagementRole, SnapshotMetadata, SyncInvitation } from '../../api/localSync';
import { pickFile } from '../../api/window';
import type { Language } from '../../i18n/catalogue';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { entityLabel } from '../../lib/labels';
import {
  classifyTrouble,
  cleanPeerText,
  isNetworkTrouble,
  refusalStateKey,
  rememberDeviceNames,
  rememberedDeviceNames,
  troubleText,
  type SyncTrouble,
} from '../../lib/syncState';
import { Button } from '../../shared/Button';
import { errorMessage } from '../../shared/errorMessage';
import { Field } from '../../shared/Field';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useSync, type SyncState, type SyncValue } from '../../shell/providers/SyncProvider';
import { formatDateTime } from '../../lib/dates';
import { refusedForSize, SyncFileRoute } from './SyncFileRoute';

export const STATE_KEYS: Record<string, string> = {
  Stopped: 'settings.devices.state.Stopped',
  Discovering: 'settings.devices.state.Discovering',
  Connected: 'settings.devices.state.Connected',
  Leader: 'settings.devices.state.Leader',
  Error: 'settings.devices.state.Error',
};

/** The catalogue key of the state word (a device the host turned away says so); null for a state with no text. */
export function stateKey(status: string, trouble: SyncTrouble | null): string | null {
  return refusalStateKey(status, trouble) ?? STATE_KEYS[status] ?? null;
}

const ADMISSION_REASON_KEYS: Record<string, string> = {
  not_admitted: 'settings.devices.refused.reason.notAdmitted',
  key_proof_failed: 'settings.devices.refused.reason.keyProofFailed',
  revoked: 'settings.devices.refused.reason.revoked',
  identity_not_verified: 'settings.devices.refused.reason.identityNotVerified',
  key_not_trusted: 'settings.devices.refused.reason.keyNotTrusted',
  not_active_member: 'settings.devices.refused.reason.notActiveMember',
  clock_out_of_step: 'settings.devices.refused.reason.clockOutOfStep',
};

const REMOVAL_REASON_KEYS: Record<string, string> = {
  not_administrator: 'settings.devices.removalRefused.reason.notAdministrator',
  author_not_verified: 'settings.devices.removalRefused.reason.authorNotVerified',
  restored_since: 'settings.devices.removalRefused.reason.restoredSince',
};

/** A date and time in the interface language; an invalid or missing date gives null. */
export function dateTimeText(value: string | null | undefined, language: Language): string | null {
  if (!value) return null;
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return null;
  return formatDateTime(d, language);
}

export interface Derived {
  hostedElsewhere: boolean;
  ready: boolean;
  running: boolean;
  online: boolean;
}

export function derive(s: SyncState): Derived {
  return {
    hostedElsewhere: !!s.leaderDeviceId && !!s.deviceId && s.leaderDeviceId !== s.deviceId,
    // The system keeps its own LAN id and offers it from the first start on, so the organization is enough.
    ready: !!s.organizationId,
    running: s.localStatus !== 'Stopped',
    online: s.localStatus === 'Discovering' || s.localStatus === 'Connected' || s.localStatus === 'Leader',
  };
}

/** How soon the lists are read again while a device seen on the network is not authorized yet. */
export const JOINING_RECHECK_MS = 3_000;

interface Lists {
  role: ManagementRole;
  invites: SyncInvitation[];
  devices: AuthorizedDevice[];
  devicesFailed: boolean;
  holds: DeviceKeyHold[];
}

/** The section's reads: role, pending invites, authorized devices and key holds, each failing softly. */
function useSyncDevicesData(holder: SyncValue) {
  const [lists, setLists] = useState<Lists>({ role: 'unknown', invites: [], devices: [], devicesFailed: false, holds: [] });
  const ref = useRef(holder);
  ref.current = holder;
  const orgId = holder.sync.organizationId;

  const deviceId = holder.sync.deviceId;
  // A device that just joined shows among the authorized ones as soon as it is seen on the network.
  const peerIds = holder.sync.localPeers.map((p) => p.device_id).sort().join('\n');

  // Invites are asked for by this device's LAN id, known once a sync session reported it.
  const readInvites = useCallback(async () => {
    if (!ref.current.sync.deviceId) return;
    const invites = await ref.current.getPendingInvites().catch((): SyncInvitation[] => []);
    setLists((l) => ({ ...l, invites: Array.isArray(invites) ? invites : [] }));
  }, []);
  const readDevices = useCallback(async () => {
    try {
      const devices = await ref.current.listAuthorizedDevices();
      setLists((l) => ({ ...l, devices, devicesFailed: false }));
    } catch {
      setLists((l) => ({ ...l, devices: [], devicesFailed: true }));
    }
  }, []);

  useEffect(() => {
    if (!orgId) return;
    let live = true;
    ref.current.getDeviceManagementRole().then((role) => live && setLists((l) => ({ ...l, role })));
    return () => {
      live = false;
    };
  }, [orgId]);

  useEffect(() => {
    if (deviceId) void readInvites();
  }, [deviceId, readInvites]);

  useEffect(() => {
    if (orgId) void readDevices();
  }, [orgId, peerIds, readDevices]);

  // A device on the network that is not among the authorized ones is still joining (its invitation
  // is claimed a moment after it is first seen): the lists are read again until it shows or goes.
  const devices = lists.devices;
  useEffect(() => {
    if (!orgId || lists.devicesFailed) return;
    const known = new Set(devices.map((x) => x.device_id));
    if (!peerIds.split('\n').some((id) => id !== '' && !known.has(id))) return;
    const timer = setTimeout(() => {
      void readDevices();
      void readInvites();
    }, JOINING_RECHECK_MS);
    return () => clearTimeout(timer);
  }, [orgId, peerIds, devices, lists.devicesFailed, readDevices, readInvites]);

  useEffect(() => {
    if (!orgId) return;
    ref.current.getDeviceKeyHolds().then(
      (holds) => setLists((l) => ({ ...l, holds })),
      (e: unknown) => console.warn('[Sync] could not read devices held for an unconfirmed key', e),
    );
  }, [orgId]);

  return { ...lists, readInvites, readDevices };
}

type Action = 'start' | 'invite' | 'join' | 'revoke' | 'restore' | 'rotate' | 'export' | 'import';

/** How many records a snapshot holds, over every entity type. */
export function snapshotRecords(meta: SnapshotMetadata | null | undefined): number {
  const counts = meta?.entity_counts;
  if (!counts || typeof counts !== 'object') return 0;
  return Object.values(counts).reduce((sum, n) => sum + (Number.isFinite(n) && n > 0 ? n : 0), 0);
}

/** The chooser's answer as one path, or null when cancelled. */
function chosenPath(answer: unknown): string | null {
  const path = Array.isArray(answer) ? answer[0] : answer;
  return typeof path === 'string' && path !== '' ? path : null;
}

export function SyncDevicesSection() {
  const { t, language } = useLanguage();
  const { confirm } = useConfirm();
  const holder = useSync();
  const { sync } = holder;
  const data = useSyncDevicesData(holder);
  const d = derive(sync);
  const running = useRef<Action | null>(null);
  const [busy, setBusy] = useState<Action | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [created, setCreated] = useState<SyncInvitation | null>(null);
  const [copied, setCopied] = useState(false);
  const [code, setCode] = useState('');
  // Refused for its size, the practice will not come as the join said it would: the route says what does.
  const tooLarge = refusedForSize(sync.snapshotRefusal);
  useEffect(() => {
    if (tooLarge) setNotice(null);
  }, [tooLarge]);

  const heading = (
    <>
      <h2>{t('settings.devices.title')}</h2>
      <p className="card-hint">{t('settings.devices.intro')}</p>
    </>
  );

  if (!sync.organizationId) {
    return (
      <section className="card settings-card sync-devices">
        {heading}
        <h3>{t('settings.devices.noOrg.title')}</h3>
        <p>{t('settings.devices.noOrg.desc')}</p>
        <p>{t('settings.devices.noOrg.how')}</p>
        <Link to="/organizations">{t('settings.devices.noOrg.cta')}</Link>
      </section>
    );
  }

  const act = async (action: Action, work: () => Promise<unknown>) => {
    if (running.current) return;
    running.current = action;
    setBusy(action);
    setError(null);
    setNotice(null);
    try {
      await work();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      running.current = null;
      setBusy(null);
    }
  };
  const startWhenNeeded = async () => {
    if (sync.localStatus === 'Stopped' && d.ready && sync.organizationId) await holder.startLocalSync(sync.organizationId);
  };

  const start = () =>
    act('start', async () => {
      await startWhenNeeded();
      setNotice(t('settings.devices.startedNotice'));
    });
  const invite = () =>
    act('invite', async () => {
      await startWhenNeeded();
      const made = await holder.createInvite();
      setCreated(made);
      setCopied(false);
      setNotice(t('settings.devices.inviteCreatedNotice'));
      await data.readInvites();
    });
  const join = () =>
    act('join', async () => {
      const trimmed = code.trim();
      if (!trimmed) throw new Error(t('settings.devices.enterCode'));
      await holder.joinWithInvite(trimmed);
      await startWhenNeeded();
      setCode('');
      setNotice(t('settings.devices.joinedNotice'));
    });
  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      // The code stays on screen to be copied by hand.
    }
  };

  const peerById = new Map(sync.localPeers.map((p) => [p.device_id, p]));
  useEffect(() => rememberDeviceNames(sync.localPeers), [sync.localPeers]);
  const remembered = rememberedDeviceNames();
  // A device offline now keeps the name it gave itself when it was last seen.
  const knownName = (id: string) => cleanPeerText(peerById.get(id)?.device_name) || cleanPeerText(remembered[id]);
  const revokedIds = new Set(data.devices.filter((x) => x.revoked_at).map((x) => x.device_id));
  const nameOf = (id: string) => knownName(id) || id;
  const mayManage = data.role !== 'not_admin';

  const revoke = (device: AuthorizedDevice) => {
    if (running.current) return;
    confirm({
      title: t('settings.devices.authorized.revoke.title'),
      message: fill(t('settings.devices.authorized.revoke.confirm'), { name: nameOf(device.device_id) }),
      variant: 'danger',
      confirmText: t('settings.devices.authorized.revoke.action'),
      onConfirm: () =>
        act('revoke', async () => {
          await holder.revokeDevice(device.device_id);
          await data.readDevices();
        }),
    });
  };
  const restore = (device: AuthorizedDevice) =>
    act('restore', async () => {
      await holder.unrevokeDevice(device.device_id);
      await data.readDevices();
    });
  const rotate = () => {
    if (running.current) return;
    confirm({
      title: t('settings.devices.rotate.title'),
      message: t('settings.devices.rotate.confirm'),
      variant: 'danger',
      confirmText: t('settings.devices.rotate.action'),
      onConfirm: () =>
        act('rotate', async () => {
          await holder.rotateOrgKey();
          setNotice(t('settings.devices.rotate.done'));
        }),
    });
  };

  const exportSnapshot = () =>
    act('export', async () => {
      const meta = (await holder.exportSnapshot()) as SnapshotMetadata | null;
      setNotice(fill(t('settings.devices.snapshot.exported'), { count: snapshotRecords(meta) }));
    });
  const importSnapshot = async () => {
    if (running.current) return;
    let path: string | null;
    try {
      path = chosenPath(await pickFile({ multiple: false, filters: [{ name: t('settings.devices.snapshot.fileKind'), extensions: ['json'] }] }));
    } catch (e) {
      setError(errorMessage(e));
      return;
    }
    if (!path) return;
    confirm({
      title: t('settings.devices.snapshot.importTitle'),
      message: t('settings.devices.snapshot.importConfirm'),
      objectName: path,
      variant: 'warning',
      confirmText: t('settings.devices.snapshot.importAction'),
      onConfirm: () =>
        act('import', async () => {
          const meta = (await holder.importSnapshot(path)) as SnapshotMetadata | null;
          setNotice(fill(t('settings.devices.snapshot.imported'), { count: snapshotRecords(meta) }));
        }),
    });
  };

  const when = (value: string | null | undefined, key: string): ReactNode => {
    const text = dateTimeText(value, language);
    return text ? <span className="muted small">{fill(t(key), { time: text })}</span> : null;
  };

  const trouble = classifyTrouble(sync.lastLocalError, sync.lastLocalErrorKind);
  const stateWord = stateKey(sync.localStatus, trouble);
  let troubleBox: ReactNode = null;
  if (sync.localStatus === 'Error' || trouble) {
    const text = sync.localStatus === 'Error' ? t('settings.devices.trouble.lostContact') : troubleText(t, fill, trouble!);
    troubleBox = (
      <div className="notice notice-danger" role="alert" title={sync.localStatus !== 'Error' && isNetworkTrouble(trouble) ? (sync.lastLocalError ?? undefined) : undefined}>
        <strong>{t('settings.devices.trouble.title')}</strong>
        <p>{text}</p>
      </div>
    );
  }

  const stuck = sync.stuckChanges;
  const stuckGroups = (list: SyncState['stuckChanges']['notDelivered']) => (
    <ul>
      {list.map((g) => (
        <li key={g.entityType}>
          {entityLabel(t, g.entityType)}: {g.records === 1 ? t('sync.stuck.recordsOne') : fill(t('sync.stuck.records'), { n: g.records })}
        </li>
      ))}
    </ul>
  );
  const anyStuck = stuck.notDelivered.length > 0 || stuck.notSavedHere.length > 0 || stuck.catchUpNotBuilt || stuck.changesNotPrepared;

  return (
    <section className="card settings-card sync-devices">
      {heading}
      {error ? (
        <p role="alert" className="form-error-box">
          {error}
        </p>
      ) : null}
      {notice ? (
        <p role="status" className="notice">
          {notice}
        </p>
      ) : null}

      <h3>{t('settings.devices.statusHeading')}</h3>
      <dl className="settings-facts">
        <dt>{t('settings.devices.state')}</dt>
        <dd>{stateWord ? t(stateWord) : sync.localStatus}</dd>
        <dt>{t('settings.devices.thisDevice')}</dt>
        <dd>{sync.isLeader ? t('settings.devices.roleLeader') : t('settings.devices.roleMember')}</dd>
        <dt>{t('settings.devices.devicesOnline')}</dt>
        <dd>{sync.localPeers.length}</dd>
      </dl>
      {troubleBox}
      {tooLarge && sync.snapshotRefusal ? <SyncFileRoute refusal={sync.snapshotRefusal} /> : null}
      {sync.changelogWriteFailed ? (
        <div className="notice notice-danger" role="alert">
          <strong>{t('settings.devices.changelog.title')}</strong>
          <p>{t('settings.devices.changelog.desc')}</p>
        </div>
      ) : null}
      {anyStuck ? (
        <div className="notice">
          {stuck.notDelivered.length > 0 ? (
            <>
              <p>{t('sync.stuck.notDelivered')}</p>
              {stuckGroups(stuck.notDelivered)}
            </>
          ) : null}
          {stuck.notSavedHere.length > 0 ? (
            <>
              <p>{t('sync.stuck.notSavedHere')}</p>
              {stuckGroups(stuck.notSavedHere)}
            </>
          ) : null}
          {stuck.catchUpNotBuilt ? <p>{t('sync.stuck.catchUpNotBuilt')}</p> : null}
          {stuck.changesNotPrepared ? <p>{t('sync.stuck.changesNotPrepared')}</p> : null}
        </div>
      ) : null}
      {data.holds.length > 0 ? (
        <div className="notice">
          <strong>{t('settings.devices.keyHolds.title')}</strong>
          <p>{t('settings.devices.keyHolds.desc')}</p>
          <ul className="sync-list">
            {data.holds.map((h) => (
              <li key={`${h.scope}:${h.deviceId}`}>
                <span title={cleanPeerText(h.label) ? undefined : h.deviceId}>{cleanPeerText(h.label) || t('settings.devices.keyHolds.unnamed')}</span>
                {' · '}
                <span className="muted small">{h.scope === 'platform' ? t('settings.devices.keyHolds.scope.platform') : t('settings.devices.keyHolds.scope.lan')}</span>
                <p>
                  {h.scope === 'platform'
                    ? t('settings.devices.keyHolds.platformKeyChanged')
                    : h.reason === 'key_changed'
                      ? t('settings.devices.keyHolds.keyChanged')
                      : t('settings.devices.keyHolds.keyNotConfirmed')}
                </p>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {sync.admissionRefusals.length > 0 ? (
        <div className="notice">
          <strong>{t('settings.devices.refused.title')}</strong>
          <p>{t('settings.devices.refused.desc')}</p>
          <ul className="sync-list sync-refused">
            {sync.admissionRefusals.map((r) => (
              <li key={r.deviceId}>
                {knownName(r.deviceId) ? <span>{knownName(r.deviceId)}</span> : <code>{cleanPeerText(r.deviceId)}</code>}{' '}
                {when(r.refusedAt, 'settings.devices.refused.lastAttempt')}
                <p>{t(ADMISSION_REASON_KEYS[r.reason] ?? 'settings.devices.refused.reason.unknown')}</p>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {sync.removalRefusals.length > 0 ? (
        <div className="notice">
          <strong>{t('settings.devices.removalRefused.title')}</strong>
          <p>{t('settings.devices.removalRefused.desc')}</p>
          <ul className="sync-list">
            {sync.removalRefusals.map((r) => (
              <li key={`${r.byDeviceId}:${r.deviceId}`}>
                <p>
                  {r.byDeviceId === sync.deviceId
                    ? fill(t('settings.devices.removalRefused.mine'), { device: nameOf(r.deviceId) })
                    : fill(t('settings.devices.removalRefused.theirs'), { by: nameOf(r.byDeviceId), device: nameOf(r.deviceId) })}
                </p>
                {when(r.refusedAt, 'settings.devices.refused.lastAttempt')}
                <p>{t(REMOVAL_REASON_KEYS[r.reason] ?? 'settings.devices.removalRefused.reason.unknown')}</p>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {!d.running ? (
        <div className="settings-choices">
          <Button variant="primary" disabled={busy !== null || !d.ready} busyText={busy === 'start' ? t('settings.devices.starting') : null} onClick={() => void start()}>
            {t('settings.devices.start')}
          </Button>
        </div>
      ) : null}
      {sync.localPeers.length > 0 ? (
        <ul className="sync-list sync-peers" aria-label={t('settings.devices.peers')}>
          {sync.localPeers.map((p) => (
            <li key={p.device_id}>
              <span>{cleanPeerText(p.device_name) || cleanPeerText(p.device_id)}</span>
              {p.is_leader ? <span className="tag">{t('settings.devices.leaderTag')}</span> : null}
              {revokedIds.has(p.device_id) ? <span className="tag tag-danger">{t('settings.devices.peerRevoked')}</span> : null}
              <span className="muted small">{cleanPeerText(p.ip_address)}</span>
            </li>
          ))}
        </ul>
      ) : null}

      <h3>{t('settings.devices.add.title')}</h3>
      <p className="card-hint">{t('settings.devices.add.desc')}</p>
      {d.hostedElsewhere ? (
        <p>{t('settings.devices.add.leaderOnly')}</p>
      ) : (
        <div className="settings-choices">
          <Button disabled={busy !== null || !d.ready} busyText={busy === 'invite' ? t('settings.devices.creating') : null} onClick={() => void invite()}>
            {t('settings.devices.createInvite')}
          </Button>
        </div>
      )}
      {created ? (
        <div className="sync-invite-box">
          <code className="sync-invite-code">{created.code}</code>
          <Button size="sm" onClick={() => void copy(created.code)}>
            {copied ? t('settings.devices.copied') : t('settings.devices.copy')}
          </Button>
          {when(created.expires_at, 'settings.devices.inviteExpires')}
        </div>
      ) : null}
      {data.invites.length > 0 ? (
        <>
          <h4>{t('settings.devices.activeInvites')}</h4>
          <ul className="sync-list">
            {data.invites.map((i) => (
              <li key={i.id || i.code}>
                <code>{i.code}</code> {when(i.expires_at, 'settings.devices.inviteExpires')}
              </li>
            ))}
          </ul>
        </>
      ) : null}

      <h3>{t('settings.devices.join.title')}</h3>
      <p className="card-hint">{t('settings.devices.join.desc')}</p>
      <div className="settings-choices sync-join">
        <Field label={t('settings.devices.join.label')}>
          {(control) => (
            <input
              {...control}
              value={code}
              placeholder="XXXX-XXXX"
              autoComplete="off"
              spellCheck={false}
              onChange={(e) => setCode(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && code.trim() !== '' && busy === null) {
                  e.preventDefault();
                  void join();
                }
              }}
            />
          )}
        </Field>
        <Button disabled={busy !== null || code.trim() === '' || !d.ready} busyText={busy === 'join' ? t('settings.devices.joining') : null} onClick={() => void join()}>
          {t('settings.devices.join.button')}
        </Button>
      </div>

      <h3>{t('settings.devices.authorized.title')}</h3>
      {data.devicesFailed ? (
        <div role="alert" className="form-error-box">
          <p>{t('settings.devices.listFailed')}</p>
          <Button onClick={() => void data.readDevices()}>{t('common.retry')}</Button>
        </div>
      ) : null}
      <p className="card-hint">{t('settings.devices.authorized.desc')}</p>
      <ul className="sync-list sync-authorized">
        {data.devices.map((x) => {
          const self = x.device_id === sync.deviceId;
          const onNetwork = self ? d.online : peerById.has(x.device_id);
          const peerName = knownName(x.device_id);
          return (
            <li key={x.device_id}>
              {peerName ? <span>{peerName}</span> : <code>{cleanPeerText(x.device_id)}</code>}
              {self ? <span className="muted"> {t('settings.devices.authorized.thisDevice')}</span> : null}
              <span className="muted small"> · {onNetwork ? t('settings.devices.authorized.online') : t('settings.devices.authorized.offline')}</span>
              {dateTimeText(x.used_at, language) ? (
                <span className="muted small"> · {fill(t('settings.devices.authorized.added'), { date: dateTimeText(x.used_at, language)! })}</span>
              ) : null}
              {x.revoked_at ? <span className="tag tag-danger">{t('settings.devices.authorized.revoked')}</span> : null}
              {!self && mayManage ? (
                x.revoked_at ? (
                  <Button size="sm" disabled={busy !== null} busyText={busy === 'restore' ? t('settings.devices.authorized.restore') : null} onClick={() => void restore(x)}>
                    {t('settings.devices.authorized.restore')}
                  </Button>
                ) : (
                  <Button size="sm" variant="destructive" disabled={busy !== null} onClick={() => revoke(x)}>
                    {t('settings.devices.authorized.revoke')}
                  </Button>
                )
              ) : null}
            </li>
          );
        })}
      </ul>
      <p className="field-hint">{t('settings.devices.authorized.note')}</p>
      {data.role === 'not_admin' ? <p className="field-hint">{t('settings.devices.authorized.adminOnly')}</p> : null}

      <h4>{t('settings.devices.rotate.title')}</h4>
      <p className="card-hint">{t('settings.devices.rotate.desc')}</p>
      {d.hostedElsewhere ? (
        <p>{t('settings.devices.rotate.leaderOnly')}</p>
      ) : (
        <div className="settings-choices">
          <Button variant="destructive" disabled={busy !== null || !sync.organizationId} onClick={rotate}>
            {t('settings.devices.rotate.start')}
          </Button>
        </div>
      )}

      <h3>{t('settings.devices.snapshot.title')}</h3>
      <p className="card-hint">{t('settings.devices.snapshot.desc')}</p>
      <div className="settings-choices">
        <Button disabled={busy !== null || !d.ready} busyText={busy === 'export' ? t('settings.devices.snapshot.exporting') : null} onClick={() => void exportSnapshot()}>
          {t('settings.devices.snapshot.export')}
        </Button>
        <Button disabled={busy !== null} busyText={busy === 'import' ? t('settings.devices.snapshot.importing') : null} onClick={() => void importSnapshot()}>
          {t('settings.devices.snapshot.import')}
        </Button>
      </div>
    </section>
  );
}
