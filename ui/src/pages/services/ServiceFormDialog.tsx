import { useState } from 'react';
import { createService, updateService, type ServiceCategory, type ServiceWithMaterials } from '../../api/services';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatNumberText } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { useToast } from '../../shell/providers/ToastProvider';
import { changedFields, serviceValues, type ServiceForm } from './servicesView';
import { fieldRefusal, type FieldRefusal } from '../../shared/errorMessage';

export interface ServiceFormDialogProps {
  /** The service being edited; none for a new one. */
  service: ServiceWithMaterials | null;
  categories: ServiceCategory[];
  onClose: () => void;
  /** After a save; a new service comes with its (empty) recipe so its materials can be set next. */
  onSaved: (created: ServiceWithMaterials | null) => void;
  onError: (e: unknown) => void;
}

/** Creating a service, or editing one by sending only what changed. */
export function ServiceFormDialog({ service, categories, onClose, onSaved, onError }: ServiceFormDialogProps) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [initial] = useState<ServiceForm>(() => ({
    name: service?.name ?? '',
    description: service?.description ?? '',
    category: service?.category ?? '',
    default_duration: formatNumberText(service?.default_duration ?? 30, language),
    base_price: formatNumberText(service?.base_price ?? 0, language),
  }));
  const [form, setForm] = useState<ServiceForm>(initial);
  const [nameError, setNameError] = useState<string | null>(null);
  const [refused, setRefused] = useState<FieldRefusal | null>(null);
  const [saving, setSaving] = useState(false);
  const set = (field: keyof ServiceForm) => (value: string) => setForm((f) => ({ ...f, [field]: value }));

  const save = async () => {
    if (saving) return;
    if (form.name.trim() === '') {
      setNameError(t('services.nameRequired'));
      onError(t('services.nameRequired'));
      return;
    }
    setSaving(true);
    setRefused(null);
    try {
      const values = serviceValues(form, language);
      if (service) {
        const before = serviceValues(initial, language);
        await updateService(service.id, changedFields(before, values));
        toast.success(t('services.updatedTitle'));
        onSaved(null);
      } else {
        const created = await createService(values);
        toast.success(t('services.createdTitle'), t('services.createdAllocateHint'), 6_000);
        onSaved({
          ...created,
          base_price: created.base_price ?? 0,
          materials: [],
          total_material_cost: 0,
          capacity: null,
          limiting_factor: null,
        });
      }
    } catch (e) {
      setRefused(fieldRefusal(e));
      onError(e);
    } finally {
      setSaving(false);
    }
  };

  // Categories by name; a stored name no live category carries is still offered.
  const names = [...new Set(categories.map((c) => c.name))].sort();
  if (form.category !== '' && !names.includes(form.category)) names.unshift(form.category);

  return (
    <Dialog
      title={service ? t('services.editService') : t('services.newService')}
      onClose={onClose}
      refusal={refused}
      onSubmit={() => void save()}
      actions={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button type="submit" variant="primary" disabled={saving}>
            {saving ? t('common.loading') : service ? t('common.save') : t('common.add')}
          </Button>
        </>
      }
    >
      <Field label={t('services.name')} required error={nameError} argument="name">
        {(c) => (
          <input
            {...c}
            value={form.name}
            placeholder={t('services.namePlaceholder')}
            onChange={(e) => {
              set('name')(e.target.value);
              setNameError(null);
            }}
          />
        )}
      </Field>
      <Field label={t('services.category')}>
        {(c) => (
          <select {...c} value={form.category} onChange={(e) => set('category')(e.target.value)}>
            <option value="">{t('services.selectCategory')}</option>
            {names.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        )}
      </Field>
      <Field label={t('services.durationMinutes')}>
        {(c) => <NumberInput {...c} value={form.default_duration} onChange={set('default_duration')} min={5} integer />}
      </Field>
      <Field label={t('services.basePriceDollar')}>{(c) => <NumberInput {...c} value={form.base_price} onChange={set('base_price')} min={0} />}</Field>
      <Field label={t('services.description')} argument="description">
        {(c) => <textarea {...c} rows={3} value={form.description} placeholder={t('services.serviceDetails')} onChange={(e) => set('description')(e.target.value)} />}
      </Field>
    </Dialog>
  );
}
