import { useState } from 'react';
import { inventoryCategoryLabel, quantityWithUnit } from '../../lib/labels';
import { adjustStock, createItem, updateItem, type InventoryCategory, type InventoryItemView } from '../../api/inventory';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { formatNumberText, parseNumberText, typedNumber } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { useToast } from '../../shell/providers/ToastProvider';
import { effectOf, MANUAL_TYPES, movementKey, quantityText } from './inventoryText';
import { fieldRefusal, type FieldRefusal } from '../../shared/errorMessage';

const UNITS = ['unit', 'box', 'pack', 'ml', 'mg', 'g', 'pair', 'piece'];

interface ItemForm {
  name: string;
  category_id: string;
  sku: string;
  unit: string;
  description: string;
  supplier: string;
  quantity: string;
  min_stock_alert: string;
  cost_per_unit: string;
}

function formOf(item: InventoryItemView | null, language: 'en' | 'es'): ItemForm {
  const num = (v: number | null | undefined) => (v === null || v === undefined ? '' : formatNumberText(v, language));
  return {
    name: item?.name ?? '',
    category_id: item?.category_id ?? '',
    sku: item?.sku ?? '',
    unit: item?.unit ?? 'unit',
    description: item?.description ?? '',
    supplier: item?.supplier ?? '',
    quantity: '',
    min_stock_alert: num(item?.min_stock_alert),
    cost_per_unit: num(item?.cost_per_unit),
  };
}

const orNull = (s: string) => (s.trim() === '' ? null : s.trim());

/** Creates an item (with its opening stock) or changes the fields of one; the stock moves only by movements. */
export function ItemFormDialog({
  item,
  categories,
  onClose,
  onSaved,
}: {
  item: InventoryItemView | null;
  categories: readonly InventoryCategory[];
  onClose: () => void;
  onSaved: () => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [form, setForm] = useState<ItemForm>(() => formOf(item, language));
  const [nameError, setNameError] = useState<string | null>(null);
  const [refused, setRefused] = useState<FieldRefusal | null>(null);
  const [saving, setSaving] = useState(false);
  const set = (k: keyof ItemForm) => (v: string) => setForm((f) => ({ ...f, [k]: v }));
  const number = (text: string) => typedNumber(text, language);

  const save = async () => {
    if (saving) return;
    if (form.name.trim() === '') {
      setNameError(t('inventory.itemNameRequired'));
      return;
    }
    setSaving(true);
    setRefused(null);
    try {
      // An empty cost or opening stock is 0; an empty low-stock threshold is none.
      const common = {
        name: form.name.trim(),
        category_id: orNull(form.category_id),
        sku: orNull(form.sku),
        unit: form.unit,
        description: orNull(form.description),
        supplier: orNull(form.supplier),
        min_stock_alert: number(form.min_stock_alert),
        cost_per_unit: form.cost_per_unit.trim() === '' ? 0 : number(form.cost_per_unit),
      };
      if (item) {
        await updateItem(item.id, common);
        toast.success(t('inventory.itemUpdated'), t('inventory.itemUpdatedDesc'));
      } else {
        const saved = await createItem({ ...common, quantity_in_stock: form.quantity.trim() === '' ? 0 : number(form.quantity) });
        toast.success(t('inventory.itemCreated'), fill(t('inventory.itemCreatedDesc'), { name: saved.name }));
      }
      onSaved();
    } catch (e) {
      setRefused(fieldRefusal(e));
      toast.error(t('inventory.saveFailed'), translateError(e instanceof Error ? e.message : String(e), language));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog
      title={item ? t('inventory.editItem') : t('inventory.newItem')}
      onClose={onClose}
      size="wide"
      refusal={refused}
      onSubmit={() => void save()}
      actions={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button type="submit" variant="primary" disabled={saving}>
            {saving ? t('inventory.saving') : item ? t('inventory.update') : t('inventory.create')}
          </Button>
        </>
      }
    >
      <div className="inventory-form-grid">
        <Field label={t('inventory.name')} required error={nameError} argument="name">
          {(c) => (
            <input
              {...c}
              value={form.name}
              placeholder={t('inventory.namePlaceholder')}
              onChange={(e) => {
                set('name')(e.target.value);
                setNameError(null);
              }}
            />
          )}
        </Field>
        <Field label={t('inventory.category')}>
          {(c) => (
            <select {...c} value={form.category_id} onChange={(e) => set('category_id')(e.target.value)}>
              <option value="">{t('inventory.noCategory')}</option>
              {categories.map((cat) => (
                <option key={cat.id} value={cat.id}>
                  {inventoryCategoryLabel(t, cat.id, cat.name)}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Field label={t('inventory.sku')} argument="sku">{(c) => <input {...c} value={form.sku} placeholder={t('inventory.skuPlaceholder')} onChange={(e) => set('sku')(e.target.value)} />}</Field>
        <Field label={t('inventory.unit')}>
          {(c) => (
            <select {...c} value={form.unit} onChange={(e) => set('unit')(e.target.value)}>
              {(UNITS.includes(form.unit) ? UNITS : [form.unit, ...UNITS]).map((u) => (
                <option key={u} value={u}>
                  {UNITS.includes(u) ? t(`inventory.unitOptions.${u}`) : u}
                </option>
              ))}
            </select>
          )}
        </Field>
        {item ? (
          <Field label={t('inventory.quantityInStock')} hint={t('inventory.stockEditHint')}>
            {(c) => <input {...c} value={quantityWithUnit(t, quantityText(item.quantity_in_stock, language), item.quantity_in_stock, item.unit)} readOnly />}
          </Field>
        ) : (
          <Field label={t('inventory.quantityInStock')}>{(c) => <NumberInput {...c} min={0} value={form.quantity} onChange={set('quantity')} />}</Field>
        )}
        <Field label={t('inventory.minStockAlert')}>{(c) => <NumberInput {...c} min={0} value={form.min_stock_alert} onChange={set('min_stock_alert')} />}</Field>
        <Field label={t('inventory.costPerUnit')}>{(c) => <NumberInput {...c} min={0} value={form.cost_per_unit} onChange={set('cost_per_unit')} />}</Field>
        <Field label={t('inventory.supplier')} argument="supplier">
          {(c) => <input {...c} value={form.supplier} placeholder={t('inventory.supplierPlaceholder')} onChange={(e) => set('supplier')(e.target.value)} />}
        </Field>
        <Field label={t('common.description')} className="inventory-form-wide" argument="description">
          {(c) => <textarea {...c} rows={2} value={form.description} placeholder={t('inventory.descriptionPlaceholder')} onChange={(e) => set('description')(e.target.value)} />}
        </Field>
      </div>
    </Dialog>
  );
}

/** Records one manual movement: stock added, taken, written off, returned or set to a counted level. */
export function AdjustStockDialog({ item, onClose, onSaved }: { item: InventoryItemView; onClose: () => void; onSaved: () => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [type, setType] = useState<string>('add');
  const [quantity, setQuantity] = useState('');
  const [notes, setNotes] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const parsed = quantity.trim() === '' ? null : parseNumberText(quantity, language);
  const effect = effectOf(type);
  const newTotal =
    parsed === null ? null : effect === 'replaces' ? parsed : effect === 'removes' ? Math.max(0, item.quantity_in_stock - parsed) : item.quantity_in_stock + parsed;

  const save = async () => {
    if (saving) return;
    if (parsed === null || parsed < 0) {
      setError(t('inventory.quantityRequired'));
      return;
    }
    setSaving(true);
    try {
      const saved = await adjustStock({ item_id: item.id, transaction_type: type, quantity: parsed, notes: orNull(notes) });
      toast.success(t('inventory.stockAdjusted'), fill(t('inventory.stockAdjustedDesc'), { name: saved.name, quantity: quantityText(saved.quantity_in_stock ?? 0, language) }));
      onSaved();
    } catch (e) {
      toast.error(t('inventory.adjustFailed'), translateError(e instanceof Error ? e.message : String(e), language));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog
      title={`${t('inventory.adjustStock')}: ${item.name}`}
      onClose={onClose}
      onSubmit={() => void save()}
      actions={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button type="submit" variant="primary" disabled={saving}>
            {saving ? t('inventory.saving') : t('inventory.apply')}
          </Button>
        </>
      }
    >
      <p className="muted">
        {t('inventory.currentStock')}: {quantityWithUnit(t, quantityText(item.quantity_in_stock, language), item.quantity_in_stock, item.unit)}
        {item.reserved_quantity ? ` · ${t('inventory.reserved')}: ${quantityText(item.reserved_quantity, language)}` : ''}
      </p>
      <Field label={t('inventory.transactionType')}>
        {(c) => (
          <select {...c} value={type} onChange={(e) => setType(e.target.value)}>
            {MANUAL_TYPES.map((m) => (
              <option key={m} value={m}>
                {t(movementKey(m))}
              </option>
            ))}
          </select>
        )}
      </Field>
      <Field
        label={effect === 'replaces' ? t('inventory.newQuantity') : t('common.quantity')}
        required
        error={error}
        hint={t(effect === 'adds' ? 'inventory.effectAdds' : effect === 'removes' ? 'inventory.effectRemoves' : 'inventory.effectReplaces')}
      >
        {(c) => (
          <NumberInput
            {...c}
            min={0}
            value={quantity}
            onChange={(v) => {
              setQuantity(v);
              setError(null);
            }}
          />
        )}
      </Field>
      {newTotal !== null ? (
        <p className="muted">
          {t('inventory.newTotal')}: {quantityWithUnit(t, quantityText(newTotal, language), newTotal, item.unit)}
        </p>
      ) : null}
      <Field label={t('inventory.notesOptional')}>
        {(c) => <input {...c} value={notes} placeholder={t('inventory.adjustReasonPlaceholder')} onChange={(e) => setNotes(e.target.value)} />}
      </Field>
    </Dialog>
  );
}
