import { useCallback, useEffect, useMemo, useState } from 'react';
import { roleLabel } from '../../lib/labels';
import { useSearchParams } from 'react-router';
import { openExternal } from '../../api/window';
import { ORGANIZATIONS_PAGE, WEB_SITE } from '../../shell/settings';
import { cloudErrorText } from '../../lib/cloud';
import { Dialog } from '../../shared/Dialog';
import { deleteLogin, deleteStaffMember, listLogins, listStaff, revokeDevicesForUser, setLoginActive, updateStaffMember } from '../../api/staff';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { DataTable, type Column } from '../../shared/DataTable';
import { EmptyState } from '../../shared/EmptyState';
import { Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { SearchInput } from '../../shared/SearchInput';
import { TableSkeleton } from '../../shared/Skeleton';
import { usePageData } from '../../shared/usePageData';
import { useAuth } from '../../shell/auth/AuthProvider';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useOrganizations } from '../../shell/providers/OrganizationProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { PersonEditor } from './PersonEditor';
import { RolesManager } from './RolesManager';
import {
  assignableRoles,
  cancelInvitation,
  deviceRevokeProblem,
  invitationRefusalKey,
  leaveOrganization,
  loadOrgExtras,
  pendingInvitations,
  removeMember,
  sendInvitation,
  updateMemberRole,
  type AuthFetch,
  type OrgExtras,
} from './orgCloud';
import { mergeRoster, personMatches, positionKey, type CloudMember, type Person } from './roster';
import './organizations.css';
import { errorMessage as message } from '../../shared/errorMessage';
import { formatDate } from '../../lib/dates';

export const PAGE_SIZE = 25;

const ROSTER_TYPES: ReadonlySet<string> = new Set(['staff', 'user', 'users']);

interface Roster {
  people: Person[];
  partial: boolean;
  /** Seats and invitations; null when there is no organization or they could not be read. */
  extras: OrgExtras | null;
  extrasFailed: boolean;
}

const INVITE_ROLES = ['admin', 'member', 'readonly'] as const;

/** A cloud member as listed, with the person's details either nested or beside the role. */
function memberOf(m: unknown): CloudMember | null {
  const r = m as { userId?: unknown; role?: unknown; user?: CloudMember['user']; email?: string | null; firstName?: string | null; lastName?: string | null } | null;
  if (!r || typeof r.userId !== 'string') return null;
  const user = r.user ?? { email: r.email ?? null, firstName: r.firstName ?? null, lastName: r.lastName ?? null };
  return { userId: r.userId, role: typeof r.role === 'string' ? r.role : 'member', user };
}

/** The organization's members at the cloud service; none when the list cannot be read. */
async function cloudMembers(authFetch: ReturnType<typeof useAuth>['authFetch'], orgId: string): Promise<CloudMember[]> {
  try {
    const reply = await authFetch(`/organizations/${encodeURIComponent(orgId)}/members?limit=500&page=1`);
    const body = JSON.parse(reply.body || 'null') as { success?: boolean; data?: { members?: unknown } } | null;
    if (reply.status !== 200 || !body?.success || !Array.isArray(body.data?.members)) return [];
    return (body.data.members as unknown[]).map(memberOf).filter((m): m is CloudMember => m !== null);
  } catch {
    return [];
  }
}

/** The problem with a typed organization name, or none. */
export function organizationNameProblem(name: string): 'organization.nameRequired' | 'organization.nameTooShort' | 'organization.nameTooLong' | null {
  const n = name.trim();
  if (!n) return 'organization.nameRequired';
  if ([...n].length < 2) return 'organization.nameTooShort';
  if ([...n].length > 255) return 'organization.nameTooLong';
  return null;
}

/** The selected organization's name, renamed in place by owners and administrators. */
function OrganizationName() {
  const { t } = useLanguage();
  const toast = useToast();
  const { selectedOrg, renameOrganization } = useOrganizations();
  const [draft, setDraft] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  if (!selectedOrg) return null;
  const mayRename = selectedOrg.role === 'owner' || selectedOrg.role === 'admin';

  async function save() {
    if (draft === null || !selectedOrg || saving) return;
    const p = organizationNameProblem(draft);
    if (p) {
      setProblem(t(p));
      return;
    }
    const name = draft.trim();
    if (name === selectedOrg.name) {
      setDraft(null);
      return;
    }
    setSaving(true);
    try {
      if (await renameOrganization(selectedOrg.id, name)) toast.success(t('organization.name'), name);
    } finally {
      setSaving(false);
      setDraft(null);
    }
  }

  return (
    <section className="card org-summary">
      {draft === null ? (
        <>
          <span className="field-label">{t('organization.name')}</span> <strong>{selectedOrg.name}</strong>{' '}
          <span className="badge">{t(`organization.role.${selectedOrg.role}`)}</span>
          {mayRename ? (
            <Button
              onClick={() => {
                setDraft(selectedOrg.name);
                setProblem(null);
              }}
            >
              {t('organization.editName')}
            </Button>
          ) : null}
        </>
      ) : (
        <form
          className="org-name-form"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <Field label={t('organization.name')} error={problem} hint={t('organization.nameSyncedHint')}>
            {(c) => (
              <input
                {...c}
                autoFocus
                maxLength={255}
                value={draft}
                onChange={(e) => setDraft(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Escape') setDraft(null);
                }}
              />
            )}
          </Field>
          <Button type="submit" variant="primary" busyText={saving ? t('common.saving') : null}>
            {t('organization.saveName')}
          </Button>
          <Button onClick={() => setDraft(null)}>{t('common.cancel')}</Button>
        </form>
      )}
    </section>
  );
}

/** Invites someone by e-mail to the organization with one of the grantable roles. */
function InviteDialog({ orgId, authFetch, onClose, onSent }: { orgId: string; authFetch: AuthFetch; onClose: () => void; onSent: () => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { user } = useAuth();
  const [email, setEmail] = useState('');
  const [role, setRole] = useState<string>('member');
  const [sending, setSending] = useState(false);

  async function send() {
    if (sending) return;
    const address = email.trim().toLowerCase();
    if (!address) {
      toast.error(t('common.error'), t('orgPage.emailRequired'));
      return;
    }
    if (user?.email && address === user.email.toLowerCase()) {
      toast.error(t('common.error'), t('orgPage.inviteSelf'));
      return;
    }
    setSending(true);
    try {
      await sendInvitation(authFetch, orgId, address, role);
      toast.success(t('orgPage.invitationSent'), address);
      onSent();
      onClose();
    } catch (e) {
      const key = invitationRefusalKey(e);
      toast.error(t('common.error'), key ? t(key) : cloudErrorText(e, t, language, (x) => x));
      setSending(false);
    }
  }

  return (
    <Dialog
      title={t('orgPage.inviteMember')}
      onClose={onClose}
      onSubmit={() => void send()}
      size="narrow"
      actions={
        <>
          <Button type="button" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" variant="primary" disabled={sending}>
            {sending ? t('common.sending') : t('orgPage.sendInvitation')}
          </Button>
        </>
      }
    >
      <Field label={t('orgPage.emailAddress')} required>
        {(c) => <input {...c} type="email" value={email} placeholder={t('organization.inviteEmailPlaceholder')} onChange={(e) => setEmail(e.target.value)} />}
      </Field>
      <Field label={t('orgPage.role')}>
        {(c) => (
          <select {...c} value={role} onChange={(e) => setRole(e.target.value)}>
            {INVITE_ROLES.map((r) => (
              <option key={r} value={r}>
                {t(`organization.role.${r}`)}
              </option>
            ))}
          </select>
        )}
      </Field>
    </Dialog>
  );
}

export function OrganizationsPage() {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const { user, authFetch } = useAuth();
  const { selectedOrg, revalidateOrganizations } = useOrganizations();
  const { language } = useLanguage();
  const canManage = hasPermission('staff:manage');
  const [inviting, setInviting] = useState(false);
  const [roleShown, setRoleShown] = useState<Record<string, string>>({});
  const [params, setParams] = useSearchParams();
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [editing, setEditing] = useState<Person | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  const orgId = selectedOrg?.id ?? null;
  const load = useCallback(async (): Promise<Roster> => {
    let partial = false;
    const withOrg = Boolean(orgId && user);
    const [staff, logins, members, extras] = await Promise.all([
      listStaff().catch(() => ((partial = true), [])),
      listLogins().catch(() => ((partial = true), [])),
      withOrg ? cloudMembers(authFetch, orgId as string) : Promise.resolve([]),
      withOrg ? loadOrgExtras(authFetch, orgId as string).catch(() => null) : Promise.resolve(null),
    ]);
    return { people: mergeRoster(staff, logins, members), partial, extras, extrasFailed: withOrg && extras === null };
  }, [orgId, user, authFetch]);
  const roster = usePageData(load, `${orgId ?? ''}|${user?.id ?? ''}`, { entities: ROSTER_TYPES });

  useEffect(() => {
    if (params.get('action') !== 'invite') return;
    setInviting(true);
    const next = new URLSearchParams(params);
    next.delete('action');
    setParams(next, { replace: true });
  }, [params, setParams]);

  // A shown role stays only until the reloaded roster carries it.
  useEffect(() => {
    const people = roster.data?.people;
    if (!people) return;
    setRoleShown((shownRoles) => {
      const left = Object.fromEntries(Object.entries(shownRoles).filter(([id, role]) => !people.some((p) => p.member?.userId === id && p.member.role === role)));
      return Object.keys(left).length === Object.keys(shownRoles).length ? shownRoles : left;
    });
  }, [roster.data]);

  const cloudText = (e: unknown) => cloudErrorText(e, t, language, (x) => x);
  const viewerRole = selectedOrg?.role ?? null;
  const extras = roster.data?.extras ?? null;
  const invitations = extras ? pendingInvitations(extras.invitations) : [];

  async function changeRole(p: Person, role: string) {
    if (!orgId || !p.member) return;
    const userId = p.member.userId;
    setBusy(p.key);
    setRoleShown((r) => ({ ...r, [userId]: role }));
    try {
      await updateMemberRole(authFetch, orgId, userId, role);
      roster.reload();
      toast.success(fill(t('orgPage.roleChanged'), { name: p.name, role: t(`organization.role.${role}`) }));
    } catch (e) {
      setRoleShown((r) => Object.fromEntries(Object.entries(r).filter(([id]) => id !== userId)));
      toast.error(t('common.error'), cloudText(e));
    } finally {
      setBusy(null);
    }
  }

  function removeFromOrg(p: Person) {
    if (!orgId || !p.member) return;
    const userId = p.member.userId;
    confirm({
      title: t('orgPage.removeTitle'),
      message: <span className="pre-line">{fill(t('orgPage.removeConfirm'), { name: p.name })}</span>,
      variant: 'danger',
      confirmText: t('orgPage.remove'),
      onConfirm: async () => {
        setBusy(p.key);
        try {
          await removeMember(authFetch, orgId, userId);
        } catch (e) {
          toast.error(t('common.error'), cloudText(e));
          setBusy(null);
          return;
        }
        roster.reload();
        toast.success(fill(t('orgPage.removed'), { name: p.name }));
        try {
          const revoked = await revokeDevicesForUser(userId);
          if (typeof revoked === 'number' && revoked > 0) toast.success(fill(t('orgPage.devicesRevoked'), { name: p.name }));
        } catch (e) {
          const problem = deviceRevokeProblem(e);
          const key = { notHost: 'orgPage.devicesNotHost', noKey: 'orgPage.devicesNoKey', notAdmin: 'orgPage.devicesNotAdmin', other: 'orgPage.devicesOther' }[problem.kind];
          toast.warning(fill(t('orgPage.devicesNotRevokedTitle'), { name: p.name }), fill(t(key), { reason: problem.reason }), 15_000);
        } finally {
          setBusy(null);
        }
      },
    });
  }

  function cancelInvite(email: string, id: string) {
    if (!orgId) return;
    confirm({
      title: t('orgPage.cancelInvitationTitle'),
      message: fill(t('orgPage.cancelInvitationConfirm'), { email }),
      variant: 'danger',
      confirmText: t('orgPage.yes'),
      onConfirm: async () => {
        try {
          await cancelInvitation(authFetch, orgId, id);
          roster.reload();
          toast.success(fill(t('orgPage.invitationCancelled'), { email }));
        } catch (e) {
          toast.error(t('common.error'), cloudText(e));
        }
      },
    });
  }

  function leave() {
    if (!selectedOrg) return;
    const org = selectedOrg;
    confirm({
      title: t('orgPage.leaveTitle'),
      message: fill(t('orgPage.leaveConfirm'), { org: org.name }),
      variant: 'danger',
      confirmText: t('orgPage.leave'),
      onConfirm: async () => {
        try {
          await leaveOrganization(authFetch, org.id);
          toast.success(fill(t('orgPage.left'), { org: org.name }));
          await revalidateOrganizations();
        } catch (e) {
          toast.error(t('common.error'), cloudText(e));
        }
      },
    });
  }

  const shown = useMemo(() => (roster.data?.people ?? []).filter((p) => personMatches(p, search)), [roster.data, search]);
  const pageCount = Math.max(1, Math.ceil(shown.length / PAGE_SIZE));
  const current = Math.min(page, pageCount - 1);
  const rows = shown.slice(current * PAGE_SIZE, (current + 1) * PAGE_SIZE);

  async function act(p: Person, work: () => Promise<unknown>, done: string) {
    setBusy(p.key);
    try {
      await work();
      roster.reload();
      toast.success(fill(done, { name: p.name }));
    } catch (e) {
      toast.error(t('common.error'), message(e));
    } finally {
      setBusy(null);
    }
  }

  function toggleActive(p: Person) {
    const active = !p.isActive;
    void act(
      p,
      async () => {
        if (p.staff) await updateStaffMember(p.staff.id, { is_active: active ? 1 : 0 });
        if (p.login) await setLoginActive(p.login.id, active);
      },
      active ? t('organization.personReactivated') : t('organization.personDeactivatedNamed'),
    );
  }

  function remove(p: Person) {
    confirm({
      title: t('organization.removePersonTitle'),
      message: fill(t('organization.deletePersonConfirm'), { name: p.name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: () =>
        act(
          p,
          async () => {
            if (p.login) await deleteLogin(p.login.id);
            if (p.staff) await deleteStaffMember(p.staff.id);
          },
          t('organization.personDeleted'),
        ),
    });
  }

  const columns: Column<Person>[] = [
    {
      key: 'person',
      header: t('organization.person'),
      cell: (p) => (
        <span className={p.isActive ? 'person-cell' : 'person-cell person-inactive'}>
          <strong>{p.name || '-'}</strong>
          {p.email ? <small>{p.email}</small> : null}
        </span>
      ),
    },
    {
      key: 'position',
      header: t('organization.position'),
      cell: (p) => (p.staff ? (positionKey(p.staff.role) ? t(positionKey(p.staff.role) as string) : p.staff.role) : '-'),
    },
    {
      key: 'access',
      header: t('organization.access'),
      cell: (p) => (p.login ? `${t('organization.hasLogin')} · ${roleLabel(t, p.login.role)}` : p.member ? t('organization.canSignIn') : t('organization.noLogin')),
    },
    {
      key: 'seat',
      header: t('organization.seat'),
      cell: (p) => {
        if (!p.member) return '-';
        const role = roleShown[p.member.userId] ?? p.member.role;
        const roles = orgId ? assignableRoles(viewerRole, user?.id, p.member) : [];
        if (roles.length === 0) return t(`organization.role.${role}`);
        return (
          <select
            aria-label={fill(t('orgPage.memberRole'), { name: p.name || p.email })}
            value={role}
            disabled={busy !== null}
            onChange={(e) => void changeRole(p, e.target.value)}
          >
            {(roles.includes(role) ? roles : [role, ...roles]).map((r) => (
              <option key={r} value={r}>
                {t(`organization.role.${r}`)}
              </option>
            ))}
          </select>
        );
      },
    },
    {
      key: 'actions',
      header: t('common.actions'),
      align: 'end',
      cell: (p) =>
        canManage || (p.member && orgId && assignableRoles(viewerRole, user?.id, p.member).length > 0) ? (
          <span className="row-actions">
            {canManage ? (
              <Button disabled={busy !== null} onClick={() => setEditing(p)}>
                {t('common.edit')}
              </Button>
            ) : null}
            {p.member && orgId && assignableRoles(viewerRole, user?.id, p.member).length > 0 ? (
              <Button variant="destructive" disabled={busy !== null} onClick={() => removeFromOrg(p)}>
                {t('orgPage.remove')}
              </Button>
            ) : null}
            {canManage && (p.staff || p.login) ? (
              <>
                <Button disabled={busy !== null} onClick={() => toggleActive(p)}>
                  {p.isActive ? t('staff.deactivate') : t('staff.activate')}
                </Button>
                <Button variant="destructive" disabled={busy !== null} onClick={() => remove(p)}>
                  {t('common.delete')}
                </Button>
              </>
            ) : null}
          </span>
        ) : null,
    },
  ];

  return (
    <div className="page organizations-page">
      <header className="page-header">
        <div>
          <h1>{t('organization.title')}</h1>
          <p className="page-subtitle">{t('organization.peopleSubtitle')}</p>
        </div>
        {selectedOrg && user ? (
          <Button variant="primary" onClick={() => setInviting(true)}>
            {t('orgPage.inviteMember')}
          </Button>
        ) : null}
        {canManage ? (
          <Button onClick={() => setEditing({ key: 'new', name: '', email: '', phone: '', staff: null, login: null, member: null, isActive: true })}>
            {t('organization.addPerson')}
          </Button>
        ) : null}
      </header>

      {selectedOrg ? (
        <>
          <OrganizationName />
          {selectedOrg.role !== 'owner' ? (
            <Button variant="destructive" onClick={leave}>
              {t('orgPage.leave')}
            </Button>
          ) : (
            <Button onClick={() => void openExternal(ORGANIZATIONS_PAGE).catch((e: unknown) => toast.error(t('common.error'), message(e)))}>
              {t('orgPage.transferOrClose')}
            </Button>
          )}
        </>
      ) : (
        <section className="card org-summary">
          <strong>{t('organization.noneLinkedTitle')}</strong>
          <p>{t('organization.noneLinkedBody')}</p>
          <Button onClick={() => void openExternal(WEB_SITE).catch((e: unknown) => toast.error(t('common.error'), message(e)))}>{t('organization.openOnWeb')}</Button>
        </section>
      )}

      {roster.data?.extrasFailed ? <LoadFailedBanner message={t('orgPage.extrasFailed')} onRetry={roster.reload} /> : null}
      {extras ? (
        <section className="card org-members-card">
          <h2>{t('orgPage.members')}</h2>
          <strong className="org-members-count">{extras.currentMembers}</strong>
          <Button onClick={() => setInviting(true)}>{t('orgPage.inviteMember')}</Button>
        </section>
      ) : null}
      {invitations.length > 0 ? (
        <section className="card org-invitations">
          <h2>{t('orgPage.pendingInvitations')}</h2>
          <ul>
            {invitations.map((i) => (
              <li key={i.id}>
                <span>
                  {fill(t('orgPage.invitationLine'), {
                    email: i.email,
                    role: t(`organization.role.${i.role}`),
                    date: i.expiresAt ? formatDate(i.expiresAt, language) : '-',
                  })}
                </span>{' '}
                <Button onClick={() => cancelInvite(i.email, i.id)}>{t('common.cancel')}</Button>
              </li>
            ))}
          </ul>
        </section>
      ) : null}

      {canManage ? null : <p role="note" className="read-only-note">{t('organization.readOnly')}</p>}
      {roster.error ? <LoadFailedBanner message={roster.error} onRetry={roster.reload} /> : null}
      {roster.data?.partial ? <LoadFailedBanner message={t('organization.rosterPartial')} onRetry={roster.reload} /> : null}

      <SearchInput
        value={search}
        onChange={(v) => {
          setSearch(v);
          setPage(0);
        }}
        label={t('organization.searchPeople')}
        placeholder={t('organization.searchPeople')}
        shown={shown.length}
        total={roster.data?.people.length ?? 0}
      />
      {!roster.settled ? (
        <TableSkeleton label={t("common.loading")} rows={5} />
      ) : roster.data && roster.data.people.length === 0 && !roster.error ? (
        <EmptyState title={t('organization.noPeople')} description={t('organization.noPeopleDesc')} />
      ) : (
        <DataTable
          label={t('organization.person')}
          columns={columns}
          rows={rows}
          rowKey={(p) => p.key}
          busy={roster.loading}
          pager={pageCount > 1 ? { page: current, pageCount, onChange: setPage, label: t('organization.rosterPagination') } : undefined}
        />
      )}

      <RolesManager canManage={hasPermission('users:manage')} />

      {inviting && orgId ? <InviteDialog orgId={orgId} authFetch={authFetch} onClose={() => setInviting(false)} onSent={roster.reload} /> : null}
      {editing ? <PersonEditor person={editing} onClose={() => setEditing(null)} onSaved={roster.reload} /> : null}
    </div>
  );
}

export default OrganizationsPage;
