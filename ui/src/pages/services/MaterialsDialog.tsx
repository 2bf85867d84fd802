import { useRef, useState } from 'react';
import {
  addServiceMaterial,
  getService,
  materialChoices,
  removeServiceMaterial,
  serviceMaterialConflicts,
  type ServiceMaterialView,
  type ServiceWithMaterials,
} from '../../api/services';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { materialNoticeItems } from '../../lib/duplicateNotice';
import { formatMoney } from '../../lib/moneyFormat';
import { typedNumber } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { Clip } from '../../shared/Clip';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { NumberInput } from '../../shared/NumberInput';
import { fieldsReadable } from '../../shared/typedField';
import { SetAsideNotice } from '../../shared/SetAsideNotice';
import { usePageData } from '../../shared/usePageData';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { SERVICE_TYPES } from './ServicesPage';
import { unitWord } from '../../lib/labels';
import { availableStock, capacityTone, quantityLabel, unusedItems } from './servicesView';

export interface MaterialsDialogProps {
  service: ServiceWithMaterials;
  onClose: () => void;
  /** The catalogue should be read again. */
  onChanged: () => void;
  onError: (e: unknown) => void;
}

/** The materials one performance of a service uses, with its cost and capacity, and their edits. */
export function MaterialsDialog({ service: opened, onClose, onChanged, onError }: MaterialsDialogProps) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const [service, setService] = useState(opened);
  const [itemId, setItemId] = useState('');
  const [quantity, setQuantity] = useState('1');
  const [quantityError, setQuantityError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const conflicts = usePageData(() => serviceMaterialConflicts(opened.id), `conflicts\n${opened.id}`, { entities: SERVICE_TYPES });
  const items = usePageData(() => materialChoices(), 'material-choices');
  const [itemsWarned, setItemsWarned] = useState(false);
  if (items.error !== null && !itemsWarned) {
    setItemsWarned(true);
    toast.error(t('common.error'), t('services.inventoryLoadFailed'));
  }
  const money = (v: number) => formatMoney(v, language);
  const qty = (v: number) => quantityLabel(v, language);
  const choices = unusedItems(items.data ?? [], service.materials.map((m) => m.item_id));

  // After a change: the service read again; the change itself stands even when this read fails.
  const refresh = async () => {
    onChanged();
    conflicts.reload();
    try {
      const fresh = await getService(service.id);
      if (!fresh) throw new Error('gone');
      setService(fresh);
    } catch {
      toast.warning(t('services.materialStaleView'), t('services.materialStaleViewDesc'), 10_000);
    }
  };

  const addForm = useRef<HTMLDivElement>(null);
  const add = async () => {
    if (busy) return;
    if (itemId === '') {
      onError(t('services.selectItemRequired'));
      return;
    }
    if (!fieldsReadable(addForm.current)) return;
    const needed = typedNumber(quantity, language);
    if (needed === null) {
      setQuantityError(t('validation.required'));
      return;
    }
    setBusy(true);
    try {
      await addServiceMaterial(service.id, itemId, needed);
      setItemId('');
      setQuantity('1');
      toast.success(t('services.materialAdded'));
      await refresh();
    } catch (e) {
      onError(e);
    } finally {
      setBusy(false);
    }
  };

  const remove = (m: ServiceMaterialView) =>
    confirm({
      title: t('services.removeMaterialTitle'),
      message: fill(t('services.removeMaterialConfirm'), { name: m.item_name, service: service.name }),
      variant: 'danger',
      confirmText: t('services.remove'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await removeServiceMaterial(m.id);
          toast.success(t('services.materialRemoved'));
          await refresh();
        } catch (e) {
          onError(e);
        }
      },
    });

  const conflictLines = materialNoticeItems(conflicts.data ?? [], t, qty, language);

  const tone = capacityTone(service.capacity);
  return (
    <Dialog
      title={fill(t('services.materialsFor'), { name: service.name })}
      description={t('services.materialsDesc')}
      size="wide"
      onClose={onClose}
      actions={<Button onClick={onClose}>{t('common.close')}</Button>}
    >
      {conflicts.error !== null ? (
        <LoadFailedBanner message={t('services.duplicateMaterialNotice.loadFailed')} onRetry={conflicts.reload} />
      ) : conflictLines.length > 0 ? (
        <SetAsideNotice title={t('services.duplicateMaterialNotice.title')} message={t('services.duplicateMaterialNotice.body')} items={conflictLines} />
      ) : null}

      <h3>{t('services.currentMaterials')}</h3>
      <ul className="service-materials" data-testid="service-materials">
        {service.materials.map((m) => (
          <li key={m.id}>
            <div>
              <Clip as="strong" fill>
                {m.item_name}
              </Clip>
              <div className="muted">
                {fill(t('services.materialLine'), {
                  quantity: qty(m.quantity_needed),
                  unit: unitWord(t, m.quantity_needed, m.item_unit),
                  cost: money(m.item_cost_per_unit),
                  total: money(m.line_cost),
                })}
              </div>
              <div className="muted">
                {fill(t('services.stock'), { stock: qty(m.item_quantity_in_stock), unit: unitWord(t, m.item_quantity_in_stock, m.item_unit) })}
                {m.item_reserved_quantity > 0
                  ? ` ${fill(t('services.stockReservedBreakdown'), {
                      available: qty(availableStock(m.item_quantity_in_stock, m.item_reserved_quantity)),
                      reserved: qty(m.item_reserved_quantity),
                    })}`
                  : ''}
              </div>
            </div>
            <Button size="sm" variant="destructive" aria-label={`${t('services.remove')}: ${m.item_name}`} onClick={() => remove(m)}>
              {t('services.remove')}
            </Button>
          </li>
        ))}
      </ul>
      <p className={`service-materials-total capacity-${tone}`} data-testid="materials-summary">
        {fill(t('services.totalMaterialCost'), { amount: money(service.total_material_cost) })} |{' '}
        {service.capacity === null
          ? t('services.capacityUnlimited')
          : fill(t('services.capacitySummary'), { capacity: fill(t('services.patients'), { count: service.capacity }) })}
        {service.limiting_factor ? ` ${fill(t('services.limitedBy'), { item: service.limiting_factor })}` : ''}
      </p>

      <h3>{t('services.addMaterial')}</h3>
      <div className="service-material-form" ref={addForm}>
        <Field label={t('services.selectItem')} labelHidden>
          {(c) => (
            <select
              {...c}
              value={itemId}
              onChange={(e) => setItemId(e.target.value)}
              aria-label={t('services.selectItem')}
              // Nothing to choose from until the stock items are read.
              disabled={items.data === undefined && items.error === null}
              aria-busy={items.loading || undefined}
            >
              <option value="">{t('services.selectItem')}</option>
              {choices.map((i) => (
                <option key={i.id} value={i.id}>
                  {fill(t('services.inStock'), { name: i.name, stock: qty(i.quantity_in_stock), unit: unitWord(t, i.quantity_in_stock, i.unit) })}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Field label={t('services.qty')} labelHidden error={quantityError}>
          {(c) => (
            <NumberInput
              {...c}
              aria-label={t('services.qty')}
              value={quantity}
              onChange={(v) => {
                setQuantity(v);
                setQuantityError(null);
              }}
              min={0.01}
            />
          )}
        </Field>
        <Button variant="primary" onClick={() => void add()} disabled={busy || itemId === ''}>
          {busy ? t('services.adding') : t('services.addMaterial')}
        </Button>
      </div>
    </Dialog>
  );
}
