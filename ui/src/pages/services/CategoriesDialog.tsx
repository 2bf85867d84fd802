import { useState } from 'react';
import {
  createServiceCategory,
  deleteServiceCategory,
  listServiceCategories,
  updateServiceCategory,
  type ServiceCategory,
} from '../../api/services';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { usePageData } from '../../shared/usePageData';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { SERVICE_TYPES } from './ServicesPage';
import { changedFields } from './servicesView';

export const DEFAULT_SERVICE_CATEGORY_COLOR = '#6366f1';

interface CategoryForm {
  name: string;
  description: string;
  color: string;
}

const EMPTY: CategoryForm = { name: '', description: '', color: DEFAULT_SERVICE_CATEGORY_COLOR };

/** A category as sent: the name, and nothing for an empty description or colour. */
function reduced(f: CategoryForm) {
  return { name: f.name.trim(), description: f.description.trim() === '' ? null : f.description, color: f.color === '' ? null : f.color };
}

/** The service categories: a form that adds or edits one, and the list with edit and delete. */
export function CategoriesDialog({ onClose, onChanged, onError }: { onClose: () => void; onChanged: () => void; onError: (e: unknown) => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const list = usePageData(() => listServiceCategories(), 'service-categories', { entities: SERVICE_TYPES });
  const [editing, setEditing] = useState<ServiceCategory | null>(null);
  const [form, setForm] = useState<CategoryForm>(EMPTY);
  const [saving, setSaving] = useState(false);
  const [nameError, setNameError] = useState<string | null>(null);

  const startEdit = (c: ServiceCategory) => {
    setEditing(c);
    setForm({ name: c.name, description: c.description ?? '', color: c.color ?? '' });
    setNameError(null);
  };
  const reset = () => {
    setEditing(null);
    setForm(EMPTY);
  };

  const save = async () => {
    if (saving) return;
    if (form.name.trim() === '') {
      setNameError(t('services.categoryNameRequired'));
      onError(t('services.categoryNameRequired'));
      return;
    }
    setSaving(true);
    try {
      if (editing) {
        const before = reduced({ name: editing.name, description: editing.description ?? '', color: editing.color ?? '' });
        await updateServiceCategory(editing.id, changedFields(before, reduced(form)));
        toast.success(t('services.categoryUpdated'));
      } else {
        await createServiceCategory(reduced(form));
        toast.success(t('services.categoryCreated'));
      }
      reset();
      list.reload();
      onChanged();
    } catch (e) {
      onError(e);
    } finally {
      setSaving(false);
    }
  };

  const remove = (c: ServiceCategory) =>
    confirm({
      title: t('services.deleteCategory'),
      message: `${fill(t('services.deleteCategoryConfirm'), { name: c.name })} ${t('services.categoryRetain')}`,
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await deleteServiceCategory(c.id);
          if (editing?.id === c.id) reset();
          list.reload();
          onChanged();
          toast.success(fill(t('services.categoryDeleted'), { name: c.name }));
        } catch (e) {
          onError(e);
        }
      },
    });

  const rows = list.data ?? [];
  return (
    <Dialog title={t('services.manageCategoriesTitle')} size="wide" onClose={onClose} actions={<Button onClick={onClose}>{t('common.close')}</Button>}>
      <form
        className="service-category-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <h3>{editing ? t('services.editCategory') : t('services.addNewCategory')}</h3>
        <p className="muted">{t('services.categoryFormHint')}</p>
        <Field label={t('services.name')} required error={nameError}>
          {(c) => (
            <input
              {...c}
              value={form.name}
              placeholder={t('services.categoryName')}
              onChange={(e) => {
                setForm((f) => ({ ...f, name: e.target.value }));
                setNameError(null);
              }}
            />
          )}
        </Field>
        <Field label={t('services.description')}>
          {(c) => <input {...c} value={form.description} placeholder={t('services.optionalDescription')} onChange={(e) => setForm((f) => ({ ...f, description: e.target.value }))} />}
        </Field>
        <Field label={t('services.color')}>
          {(c) => (
            <span className="service-color-inputs">
              <input type="color" aria-label={t('services.color')} value={/^#[0-9a-fA-F]{6}$/.test(form.color) ? form.color : DEFAULT_SERVICE_CATEGORY_COLOR} onChange={(e) => setForm((f) => ({ ...f, color: e.target.value }))} />
              <input {...c} value={form.color} onChange={(e) => setForm((f) => ({ ...f, color: e.target.value }))} />
            </span>
          )}
        </Field>
        <div className="service-category-actions">
          {editing ? <Button onClick={reset}>{t('services.cancelEdit')}</Button> : null}
          <Button type="submit" variant="primary" disabled={saving || form.name.trim() === ''}>
            {saving ? t('common.loading') : editing ? t('services.updateCategory') : t('services.addCategory')}
          </Button>
        </div>
      </form>

      <h3>{t('services.existingCategories')}</h3>
      {rows.length === 0 ? (
        <p className="muted">{list.error !== null ? t('services.categoriesLoadFailed') : t('services.noCategories')}</p>
      ) : (
        <ul className="service-category-list">
          {rows.map((c) => (
            <li key={c.id} className={editing?.id === c.id ? 'selected' : undefined}>
              <span className="service-swatch" style={{ background: c.color ?? undefined }} aria-hidden="true" />
              <span className="service-category-name">{c.name}</span>
              {c.description ? <span className="muted">{c.description}</span> : null}
              <Button size="sm" aria-label={`${t('common.edit')}: ${c.name}`} onClick={() => startEdit(c)}>
                {t('common.edit')}
              </Button>
              <Button size="sm" variant="destructive" aria-label={`${t('common.delete')}: ${c.name}`} onClick={() => remove(c)}>
                {t('common.delete')}
              </Button>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
