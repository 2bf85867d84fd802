import { useCallback, useMemo, useState } from 'react';
import { deleteLogin, deleteStaffMember, listLogins, listStaff, setLoginActive, updateStaffMember } from '../../api/staff';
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
import { mergeRoster, personMatches, positionKey, type CloudMember, type Person } from './roster';
import './organizations.css';

export const PAGE_SIZE = 25;

const ROSTER_TYPES: ReadonlySet<string> = new Set(['staff', 'user', 'users']);

interface Roster {
  people: Person[];
  partial: boolean;
}

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** The organization's members at the cloud service; none when the list cannot be read. */
async function cloudMembers(authFetch: ReturnType<typeof useAuth>['authFetch'], orgId: string): Promise<CloudMember[]> {
  try {
    const reply = await authFetch(`/organizations/${encodeURIComponent(orgId)}/members?limit=500&page=1`);
    const body = JSON.parse(reply.body || 'null') as { success?: boolean; data?: { members?: unknown } } | null;
    if (reply.status !== 200 || !body?.success || !Array.isArray(body.data?.members)) return [];
    return (body.data.members as CloudMember[]).filter((m) => m && typeof m.userId === 'string' && m.user);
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

export function OrganizationsPage() {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const { user, authFetch } = useAuth();
  const { selectedOrg } = useOrganizations();
  const canManage = hasPermission('staff:manage');
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [editing, setEditing] = useState<Person | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  const orgId = selectedOrg?.id ?? null;
  const load = useCallback(async (): Promise<Roster> => {
    let partial = false;
    const [staff, logins, members] = await Promise.all([
      listStaff().catch(() => ((partial = true), [])),
      listLogins().catch(() => ((partial = true), [])),
      orgId && user ? cloudMembers(authFetch, orgId) : Promise.resolve([]),
    ]);
    return { people: mergeRoster(staff, logins, members), partial };
  }, [orgId, user, authFetch]);
  const roster = usePageData(load, `${orgId ?? ''}|${user?.id ?? ''}`, { entities: ROSTER_TYPES });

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
      cell: (p) => (p.login ? `${t('organization.hasLogin')} · ${p.login.role}` : p.member ? t('organization.canSignIn') : t('organization.noLogin')),
    },
    {
      key: 'seat',
      header: t('organization.seat'),
      cell: (p) => (p.member ? t(`organization.role.${p.member.role}`) : '-'),
    },
    {
      key: 'actions',
      header: t('common.actions'),
      align: 'end',
      cell: (p) =>
        canManage ? (
          <span className="row-actions">
            <Button disabled={busy !== null} onClick={() => setEditing(p)}>
              {t('common.edit')}
            </Button>
            {p.staff || p.login ? (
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
        {canManage ? (
          <Button variant="primary" onClick={() => setEditing({ key: 'new', name: '', email: '', phone: '', staff: null, login: null, member: null, isActive: true })}>
            {t('organization.addPerson')}
          </Button>
        ) : null}
      </header>

      {selectedOrg ? (
        <OrganizationName />
      ) : (
        <section className="card org-summary">
          <strong>{t('organization.noneLinkedTitle')}</strong>
        </section>
      )}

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

      {editing ? <PersonEditor person={editing} onClose={() => setEditing(null)} onSaved={roster.reload} /> : null}
    </div>
  );
}

export default OrganizationsPage;
