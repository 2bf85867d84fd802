import { useCallback, useState } from 'react';
import { roleLabel } from '../../lib/labels';
import { createRole, deleteRole, listAllRoles, updateRole, type Role } from '../../api/staff';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { CheckField, Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { usePageData } from '../../shared/usePageData';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { POSITIONS, positionKey } from './roster';
import { errorMessage as message } from '../../shared/errorMessage';

/** The permissions a role form offers, in the order shown. */
export const OFFERED_PERMISSIONS = [
  'patients:view', 'patients:create', 'patients:edit', 'patients:delete',
  'appointments:view', 'appointments:create', 'appointments:edit', 'appointments:delete',
  'records:view', 'records:create', 'records:edit', 'records:delete',
  'prescriptions:view', 'prescriptions:create', 'prescriptions:edit',
  'billing:view', 'billing:create', 'billing:edit',
  'inventory:view', 'inventory:manage',
  'staff:manage', 'settings:manage', 'reports:view', 'users:manage',
] as const;

export const DEFAULT_ROLE_COLOR = '#6B7280';

const ROLE_TYPES: ReadonlySet<string> = new Set(['role', 'roles']);

interface RoleForm {
  name: string;
  description: string;
  permissions: string[];
  color: string;
}

/** Adds the permission at the end, or takes it out. */
export function togglePermission(list: readonly string[], permission: string): string[] {
  return list.includes(permission) ? list.filter((p) => p !== permission) : [...list, permission];
}

/** The access roles: what members whose position carries the role's name may see and do. */
export function RolesManager({ canManage }: { canManage: boolean }) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const load = useCallback(() => listAllRoles(), []);
  const roles = usePageData(load, 'roles', { entities: ROLE_TYPES });
  const [editing, setEditing] = useState<{ role: Role | null; form: RoleForm } | null>(null);
  const [saving, setSaving] = useState(false);

  const shownRole = (name: string) => roleLabel(t, name);

  async function save() {
    if (!editing || saving) return;
    const { role, form } = editing;
    if (!form.name.trim()) {
      toast.error(t('common.error'), t('settings.roleNameRequired'));
      return;
    }
    setSaving(true);
    try {
      if (role) {
        await updateRole(role.id, {
          name: role.is_system ? null : form.name,
          description: form.description || null,
          permissions: role.is_system ? null : form.permissions,
          color: form.color,
        });
        toast.success(t('settings.roleUpdated'));
      } else {
        await createRole({ name: form.name, description: form.description || null, permissions: form.permissions, color: form.color });
        toast.success(t('settings.roleCreated'));
      }
      setEditing(null);
      roles.reload();
    } catch (e) {
      toast.error(t('common.error'), message(e));
    } finally {
      setSaving(false);
    }
  }

  function remove(role: Role) {
    confirm({
      title: t('settings.deleteRole'),
      message: fill(t('settings.deleteRoleConfirm'), { name: role.name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: async () => {
        try {
          await deleteRole(role.id);
          toast.success(t('settings.roleDeleted'));
          roles.reload();
        } catch (e) {
          toast.error(t('common.error'), message(e));
        }
      },
    });
  }

  const form = editing?.form;
  const setForm = (patch: Partial<RoleForm>) => setEditing((e) => (e ? { ...e, form: { ...e.form, ...patch } } : e));

  return (
    <section className="card roles-manager" aria-labelledby="roles-heading">
      <header className="card-header">
        <h2 id="roles-heading">{t('settings.roles')}</h2>
        {canManage ? (
          <Button variant="primary" onClick={() => setEditing({ role: null, form: { name: '', description: '', permissions: [], color: DEFAULT_ROLE_COLOR } })}>
            {t('settings.createRole')}
          </Button>
        ) : null}
      </header>
      <p className="card-hint">{t('organization.rolesExplained')}</p>
      {roles.error ? <LoadFailedBanner message={roles.error} onRetry={roles.reload} /> : null}
      {roles.data && roles.data.length === 0 ? <p>{t('settings.noRoles')}</p> : null}
      <ul className="roles-list">
        {(roles.data ?? []).map((r) => (
          <li key={r.id} className="roles-list-item">
            <span className="role-dot" style={{ background: r.color || DEFAULT_ROLE_COLOR }} aria-hidden="true" />
            <strong>{shownRole(r.name)}</strong>
            {r.is_system ? <span className="badge">{t('settings.systemRole')}</span> : null}
            <span className="role-description">{r.description || '-'}</span>
            <span>
              {r.permissions.length === 1 && r.permissions[0] === 'all'
                ? t('settings.allPermissions')
                : fill(t('settings.permissionsCount'), { count: r.permissions.length })}
            </span>
            {canManage ? (
              <span className="row-actions">
                <Button onClick={() => setEditing({ role: r, form: { name: r.name, description: r.description ?? '', permissions: [...r.permissions], color: r.color || DEFAULT_ROLE_COLOR } })}>
                  {t('common.edit')}
                </Button>
                {r.is_system ? null : (
                  <Button variant="destructive" onClick={() => remove(r)}>
                    {t('common.delete')}
                  </Button>
                )}
              </span>
            ) : null}
          </li>
        ))}
      </ul>
      {editing && form ? (
        <Dialog
          title={editing.role ? t('settings.editRole') : t('settings.createRole')}
          onClose={() => setEditing(null)}
          onSubmit={save}
          actions={
            <>
              <Button onClick={() => setEditing(null)}>{t('common.cancel')}</Button>
              <Button type="submit" variant="primary" disabled={!form.name.trim()} busyText={saving ? t('common.saving') : null}>
                {t('common.save')}
              </Button>
            </>
          }
        >
          {editing.role?.is_system ? <p role="note">{t('settings.systemRoleWarning')}</p> : null}
          <Field label={t('settings.roleName')} required hint={t('settings.roleNameHint')}>
            {(c) => (
              <>
                <input {...c} list="role-name-suggestions" value={form.name} disabled={editing.role?.is_system} onChange={(e) => setForm({ name: e.target.value })} />
                <datalist id="role-name-suggestions">
                  {POSITIONS.map((p) => (
                    <option key={p} value={p}>
                      {t(positionKey(p) ?? p)}
                    </option>
                  ))}
                </datalist>
              </>
            )}
          </Field>
          <Field label={t('settings.roleColor')}>
            {(c) => <input {...c} value={form.color} onChange={(e) => setForm({ color: e.target.value })} />}
          </Field>
          <Field label={t('settings.roleDescription')}>
            {(c) => <input {...c} value={form.description} onChange={(e) => setForm({ description: e.target.value })} />}
          </Field>
          {editing.role?.is_system ? null : (
            <fieldset className="permission-grid">
              <legend>{t('organization.permissions')}</legend>
              {OFFERED_PERMISSIONS.map((p) => (
                <CheckField key={p} label={t(`permissions.${p}`)} checked={form.permissions.includes(p)} onChange={() => setForm({ permissions: togglePermission(form.permissions, p) })} />
              ))}
            </fieldset>
          )}
        </Dialog>
      ) : null}
    </section>
  );
}
