import { useState } from 'react';
import { inventoryCategoryLabel } from '../../lib/labels';
import {
  createCategory,
  createLocation,
  deleteCategory,
  deleteLocation,
  listCategories,
  listLocations,
  type InventoryCategory,
  type InventoryLocation,
} from '../../api/inventory';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { usePageData } from '../../shared/usePageData';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { INVENTORY_TYPES } from './InventoryPage';

export const LOCATION_KINDS = ['department', 'room', 'cart', 'storage', 'pharmacy', 'other'] as const;
export const DEFAULT_CATEGORY_COLOR = '#6366f1';

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** The categories: the list, a form that adds one, and deletion once no item uses it. */
export function CategoriesDialog({ onClose, onChanged }: { onClose: () => void; onChanged: () => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const list = usePageData(() => listCategories(), 'categories', { entities: INVENTORY_TYPES });
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [color, setColor] = useState(DEFAULT_CATEGORY_COLOR);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const add = async () => {
    if (saving) return;
    if (name.trim() === '') {
      setError(t('inventory.categoryNameRequired'));
      return;
    }
    setSaving(true);
    try {
      await createCategory({ name: name.trim(), description: description.trim() === '' ? null : description.trim(), color, image_url: null });
      toast.success(t('inventory.categoryCreated'), t('inventory.categoryCreatedDesc'));
      setName('');
      setDescription('');
      list.reload();
      onChanged();
    } catch (e) {
      toast.error(t('inventory.saveFailed'), translateError(errorText(e), language));
    } finally {
      setSaving(false);
    }
  };

  const askDelete = (c: InventoryCategory) =>
    confirm({
      title: t('inventory.deleteCategory'),
      message: fill(t('inventory.deleteCategoryConfirm'), { name: c.name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await deleteCategory(c.id);
          toast.success(t('inventory.categoryDeleted'), t('inventory.categoryDeletedDesc'));
          list.reload();
          onChanged();
        } catch (e) {
          const text = errorText(e);
          const used = /Cannot delete category with (\d+) active item/.exec(text);
          if (used) {
            const count = Number(used[1]);
            toast.error(
              t('inventory.deleteCategoryBlocked'),
              fill(t(count === 1 ? 'inventory.deleteCategoryBlockedDescOne' : 'inventory.deleteCategoryBlockedDesc'), { count }),
            );
          } else toast.error(t('inventory.deleteFailed'), translateError(text, language));
        }
      },
    });

  return (
    <Dialog title={t('inventory.manageCategories')} onClose={onClose} actions={<Button onClick={onClose}>{t('common.close')}</Button>}>
      <form
        className="inventory-inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <Field label={t('inventory.name')} required error={error}>
          {(c) => (
            <input
              {...c}
              value={name}
              placeholder={t('inventory.categoryNamePlaceholder')}
              onChange={(e) => {
                setName(e.target.value);
                setError(null);
              }}
            />
          )}
        </Field>
        <Field label={t('inventory.optionalDescription')}>{(c) => <input {...c} value={description} onChange={(e) => setDescription(e.target.value)} />}</Field>
        <Field label={t('inventory.color')}>{(c) => <input {...c} type="color" value={color} onChange={(e) => setColor(e.target.value)} />}</Field>
        <Button type="submit" variant="primary" disabled={saving}>
          {t('inventory.addCategory')}
        </Button>
      </form>
      <h2 className="inventory-subtitle">{t('inventory.existingCategories')}</h2>
      {(list.data ?? []).length === 0 ? (
        <p className="muted">{t('inventory.noCategories')}</p>
      ) : (
        <ul className="inventory-manage-list">
          {(list.data ?? []).map((c) => (
            <li key={c.id}>
              <span className="inventory-swatch" style={{ background: c.color ?? undefined }} aria-hidden="true" />
              <span className="inventory-manage-name">{inventoryCategoryLabel(t, c.id, c.name)}</span>
              <Button size="sm" variant="destructive" onClick={() => askDelete(c)} aria-label={`${t('inventory.deleteCategory')}: ${inventoryCategoryLabel(t, c.id, c.name)}`}>
                {t('common.delete')}
              </Button>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}

/** The storage locations: the list, a form that adds one, and deletion. */
export function LocationsDialog({ onClose }: { onClose: () => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const list = usePageData(() => listLocations(), 'locations', { entities: INVENTORY_TYPES });
  const [name, setName] = useState('');
  const [kind, setKind] = useState<string>('storage');
  const [parent, setParent] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const add = async () => {
    if (saving) return;
    if (name.trim() === '') {
      setError(t('inventory.locationNameRequired'));
      return;
    }
    setSaving(true);
    try {
      await createLocation({ name: name.trim(), kind, parent_id: parent === '' ? null : parent, color: null, image_url: null });
      toast.success(t('inventory.locationCreated'));
      setName('');
      list.reload();
    } catch (e) {
      toast.error(t('inventory.saveFailed'), translateError(errorText(e), language));
    } finally {
      setSaving(false);
    }
  };

  const askDelete = (l: InventoryLocation) =>
    confirm({
      title: t('inventory.deleteLocation'),
      message: fill(t('inventory.deleteLocationConfirm'), { name: l.name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await deleteLocation(l.id);
          toast.success(t('inventory.locationDeleted'));
          list.reload();
        } catch (e) {
          toast.error(t('inventory.deleteFailed'), translateError(errorText(e), language));
        }
      },
    });

  const names = new Map((list.data ?? []).map((l) => [l.id, l.name]));
  return (
    <Dialog title={t('inventory.manageLocations')} onClose={onClose} actions={<Button onClick={onClose}>{t('common.close')}</Button>}>
      <form
        className="inventory-inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <Field label={t('inventory.locationName')} required error={error}>
          {(c) => (
            <input
              {...c}
              value={name}
              placeholder={t('inventory.locationNamePlaceholder')}
              onChange={(e) => {
                setName(e.target.value);
                setError(null);
              }}
            />
          )}
        </Field>
        <Field label={t('inventory.locationKind')}>
          {(c) => (
            <select {...c} value={kind} onChange={(e) => setKind(e.target.value)}>
              {LOCATION_KINDS.map((k) => (
                <option key={k} value={k}>
                  {t(`inventory.locationKind.${k}`)}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Field label={t('inventory.insideLocation')}>
          {(c) => (
            <select {...c} value={parent} onChange={(e) => setParent(e.target.value)}>
              <option value="">{t('common.none')}</option>
              {(list.data ?? []).map((l) => (
                <option key={l.id} value={l.id}>
                  {l.name}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Button type="submit" variant="primary" disabled={saving}>
          {t('inventory.addLocation')}
        </Button>
      </form>
      <h2 className="inventory-subtitle">{t('inventory.existingLocations')}</h2>
      {(list.data ?? []).length === 0 ? (
        <p className="muted">{t('inventory.noLocations')}</p>
      ) : (
        <ul className="inventory-manage-list">
          {(list.data ?? []).map((l) => (
            <li key={l.id}>
              <span className="inventory-manage-name">{l.name}</span>
              <span className="muted">
                {' '}
                · {t(`inventory.locationKind.${LOCATION_KINDS.includes(l.kind as (typeof LOCATION_KINDS)[number]) ? l.kind : 'other'}`)}
                {l.parent_id && names.has(l.parent_id) ? ` · ${names.get(l.parent_id)}` : ''}
              </span>
              <Button size="sm" variant="destructive" onClick={() => askDelete(l)} aria-label={`${t('inventory.deleteLocation')}: ${l.name}`}>
                {t('common.delete')}
              </Button>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
