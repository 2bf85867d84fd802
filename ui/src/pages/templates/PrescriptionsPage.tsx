import { useState, type Dispatch, type SetStateAction } from 'react';
import { unitWord } from '../../lib/labels';
import {
  addMedication,
  createPrescriptionTemplate,
  deleteMedication,
  deletePrescriptionTemplate,
  listPrescriptionTemplates,
  updateMedication,
  updatePrescriptionTemplate,
  type PrescriptionTemplateDetail,
  type PrescriptionTemplateItem,
} from '../../api/prescriptions';
import type { Language } from '../../i18n/catalogue';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { formatNumberText, numberProblem, typedNumberOr } from '../../lib/numbers';
import { formatQuantity, isDecimalUnit } from '../../lib/quantity';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { useSaveWithLines } from '../../shared/useSaveWithLines';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import type { InventoryItemView } from '../../shell/generated/commands';
import { CapacityBadge } from './TreatmentPlansPage';
import { changed, parseQuantity, rejectsFractionalDispense, textOrNull } from './templateView';
import { TemplateLinesPage, type TemplateLinesKind } from './TemplateLinesPage';
import './templates.css';

export { rejectsFractionalDispense } from './templateView';

const RX_TYPES: ReadonlySet<string> = new Set(['prescription_template', 'prescription_template_item']);
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

interface MedicationForm {
  inventory_item_id: string;
  medication_name: string;
  dosage: string;
  frequency: string;
  duration: string;
  quantity: string;
  refills: string;
  instructions: string;
}

const EMPTY_MEDICATION: MedicationForm = { inventory_item_id: '', medication_name: '', dosage: '', frequency: '', duration: '', quantity: '1', refills: '0', instructions: '' };

/** A medication ready to send, or the text of the first check it fails. */
export function checkMedication(
  f: MedicationForm,
  items: InventoryItemView[],
  t: (key: string) => string,
  language: Language,
  inPlace = false,
): { ok: true; item: InventoryItemView | undefined; quantity: number; refills: number } | { ok: false; title: string; message: string } {
  if (f.medication_name.trim() === '' || f.dosage.trim() === '' || f.frequency.trim() === '')
    return { ok: false, title: t('common.error'), message: t(inPlace ? 'prescriptions.editFieldsRequired' : 'prescriptions.itemFieldsRequired') };
  // What the number fields say about their own text comes first, in the same words.
  const unreadable = numberProblem(f.quantity, {}, t, language) ?? (inPlace ? null : numberProblem(f.refills, REFILL_LIMITS, t, language));
  if (unreadable) return { ok: false, title: t('common.error'), message: unreadable };
  const quantity = parseQuantity(f.quantity, language);
  if (quantity === null || !(quantity > 0)) return { ok: false, title: t('common.error'), message: t(inPlace ? 'prescriptions.editQtyMustBePositive' : 'prescriptions.rxQtyMustBePositive') };
  const item = items.find((i) => i.id === f.inventory_item_id);
  if (rejectsFractionalDispense(item?.unit, item !== undefined, quantity))
    return { ok: false, title: t('treatmentPlans.qtyIntegerRequired'), message: fill(t('treatmentPlans.qtyIntegerHint'), { unit: item?.unit ?? '' }) };
  return { ok: true, item, quantity, refills: inPlace ? 0 : typedNumberOr(f.refills, language, 0) };
}

const REFILL_LIMITS = { min: 0, integer: true };

function inputOf(templateId: string, f: MedicationForm, quantity: number, refills: number) {
  return {
    template_id: templateId,
    inventory_item_id: f.inventory_item_id === '' ? null : f.inventory_item_id,
    medication_name: f.medication_name.trim(),
    dosage: f.dosage.trim(),
    frequency: f.frequency.trim(),
    duration: textOrNull(f.duration),
    quantity_per_dispense: quantity,
    instructions: textOrNull(f.instructions),
    refills_allowed: refills,
  };
}

/** The fields of a medication; an edit leaves out the inventory link and the refills, which stay as stored. */
function MedicationFields({ form, setForm, items, editing = false }: { form: MedicationForm; setForm: (f: MedicationForm) => void; items: InventoryItemView[]; editing?: boolean }) {
  const { t } = useLanguage();
  const item = items.find((i) => i.id === form.inventory_item_id);
  const set = (key: keyof MedicationForm) => (e: { target: { value: string } }) => setForm({ ...form, [key]: e.target.value });
  return (
    <div className="template-form">
      {editing ? null : (
        <Field label={t('prescriptions.linkToInventory')}>
        {(c) => (
          <select {...c}
            value={form.inventory_item_id}
            onChange={(e) => {
              const chosen = items.find((i) => i.id === e.target.value);
              setForm({ ...form, inventory_item_id: e.target.value, medication_name: form.medication_name.trim() === '' && chosen ? chosen.name : form.medication_name });
            }}
          >
            <option value="">{`(${t('prescriptions.externalPharmacy')})`}</option>
            {items.map((i) => (
              <option key={i.id} value={i.id}>{`${i.name} (${unitWord(t, 1, i.unit)})`}</option>
            ))}
          </select>
        )}
      </Field>
      )}
      <Field label={t('prescriptions.medicationName')} required>
        {(c) => (
          <input {...c} value={form.medication_name} onChange={set('medication_name')} />
        )}
      </Field>
      <Field label={t('prescriptions.dosage')} required>
        {(c) => (
          <input {...c} placeholder={t('prescriptions.dosagePlaceholder')} value={form.dosage} onChange={set('dosage')} />
        )}
      </Field>
      <Field label={t('prescriptions.frequency')} required>
        {(c) => (
          <input {...c} placeholder={t('prescriptions.frequencyPlaceholder')} value={form.frequency} onChange={set('frequency')} />
        )}
      </Field>
      <Field label={t('prescriptions.duration')}>
        {(c) => (
          <input {...c} placeholder={t('prescriptions.durationPlaceholder')} value={form.duration} onChange={set('duration')} />
        )}
      </Field>
      <Field label={t('prescriptions.qtyPerDispense')}>
        {(c) => (
          <NumberInput {...c} min={0} integer={item !== undefined && !isDecimalUnit(item.unit)} value={form.quantity} onChange={(v) => setForm({ ...form, quantity: v })} />
        )}
      </Field>
      {editing ? null : (
        <Field label={t('prescriptions.refills')}>
        {(c) => (
          <NumberInput {...c} {...REFILL_LIMITS} value={form.refills} onChange={(v) => setForm({ ...form, refills: v })} />
        )}
      </Field>
      )}
      <Field label={t('prescriptions.instructions')}>
        {(c) => (
          <input {...c} value={form.instructions} onChange={set('instructions')} />
        )}
      </Field>
    </div>
  );
}

/** A template's medications: listed, added, edited in place and removed; every change saves at once. */
function MedicationsSection({ template, items, onChanged }: { template: PrescriptionTemplateDetail; items: InventoryItemView[]; onChanged: () => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const [adding, setAdding] = useState(false);
  const [form, setForm] = useState<MedicationForm>(EMPTY_MEDICATION);
  const [editing, setEditing] = useState<{ item: PrescriptionTemplateItem; form: MedicationForm } | null>(null);
  const [busy, setBusy] = useState(false);
  const fail = (e: unknown) => toast.error(t('common.error'), translateError(errorText(e), language));

  const run = async (work: () => Promise<unknown>, done: string) => {
    setBusy(true);
    try {
      await work();
      toast.success(done);
      onChanged();
      return true;
    } catch (e) {
      fail(e);
      return false;
    } finally {
      setBusy(false);
    }
  };

  const add = async () => {
    const check = checkMedication(form, items, t, language);
    if (!check.ok) return toast.error(check.title, check.message);
    if (await run(() => addMedication(inputOf(template.id, form, check.quantity, check.refills)), fill(t('prescriptions.medicationAdded'), { name: form.medication_name.trim() }))) {
      setForm(EMPTY_MEDICATION);
      setAdding(false);
    }
  };

  const save = async () => {
    if (!editing) return;
    const check = checkMedication({ ...editing.form, inventory_item_id: editing.item.inventory_item_id ?? '' }, items, t, language, true);
    if (!check.ok) return toast.error(check.title, check.message);
    const of = (f: MedicationForm) => ({
      medication_name: f.medication_name.trim(),
      dosage: f.dosage.trim(),
      frequency: f.frequency.trim(),
      duration: f.duration.trim(),
      quantity_per_dispense: parseQuantity(f.quantity, language),
      instructions: f.instructions.trim(),
    });
    const input = changed<Record<string, unknown>>(of(formOfItem(editing.item)), of(editing.form));
    if (await run(() => updateMedication(editing.item.id, input), t('prescriptions.medicationUpdated'))) setEditing(null);
  };

  const remove = (item: PrescriptionTemplateItem) =>
    confirm({
      title: t('prescriptions.deleteMedication'),
      message: fill(t('prescriptions.deleteMedicationConfirm'), { name: item.medication_name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: () => void run(() => deleteMedication(item.id), t('prescriptions.medicationDeleted')),
    });

  return (
    <section className="template-section" aria-label={t('prescriptions.medications')}>
      <div className="template-add-row">
        <h3>{t('prescriptions.medications')}</h3>
        <Button size="sm" onClick={() => setAdding(!adding)}>
          {adding ? t('common.cancel') : `+ ${t('prescriptions.addMedication')}`}
        </Button>
      </div>
      {template.items.length === 0 ? <p className="muted">{t('prescriptions.noItems')}</p> : null}
      <ul className="template-lines">
        {template.items.map((item) =>
          editing?.item.id === item.id ? (
            <li key={item.id}>
              <MedicationFields form={editing.form} setForm={(f) => setEditing({ ...editing, form: { ...f, inventory_item_id: editing.form.inventory_item_id } })} items={items} editing />
              <Button size="sm" variant="primary" disabled={busy} onClick={() => void save()}>
                {t('common.save')}
              </Button>
              <Button size="sm" variant="ghost" onClick={() => setEditing(null)}>
                {t('common.cancel')}
              </Button>
            </li>
          ) : (
            <li key={item.id} data-testid="rx-medication">
              <span className="template-line-name">{item.medication_name}</span>
              <span>{[item.dosage, item.frequency, item.duration].filter((x) => x).join(' · ')}</span>
              {item.instructions ? <span className="muted">{item.instructions}</span> : null}
              <span className="muted">{`${formatQuantity(item.quantity_per_dispense)} ${t('prescriptions.perDispense')}`}</span>
              {item.inventory_item_id && item.available_stock !== null ? (
                <span className="muted">{`${t('prescriptions.stock')}: ${formatQuantity(item.available_stock)}`}</span>
              ) : null}
              <Button size="sm" variant="ghost" disabled={busy} onClick={() => setEditing({ item, form: formOfItem(item) })}>
                {t('common.edit')}
              </Button>
              <Button size="sm" variant="ghost" disabled={busy} aria-label={`${t('common.delete')}: ${item.medication_name}`} onClick={() => remove(item)}>
                {t('common.delete')}
              </Button>
            </li>
          ),
        )}
      </ul>
      {adding ? (
        <div>
          <MedicationFields form={form} setForm={setForm} items={items} />
          <Button size="sm" variant="primary" disabled={busy} onClick={() => void add()}>
            {t('common.add')}
          </Button>
        </div>
      ) : null}
    </section>
  );
}

function formOfItem(item: PrescriptionTemplateItem): MedicationForm {
  return {
    inventory_item_id: item.inventory_item_id ?? '',
    medication_name: item.medication_name,
    dosage: item.dosage,
    frequency: item.frequency,
    duration: item.duration ?? '',
    quantity: formatNumberText(item.quantity_per_dispense ?? 1, 'en'),
    refills: String(item.refills_allowed ?? 0),
    instructions: item.instructions ?? '',
  };
}

interface PendingMedication {
  form: MedicationForm;
  quantity: number;
  refills: number;
  itemName: string | null;
}

/** The medications of a template not saved yet, written with it when it is saved. */
function PendingMedications({
  pending,
  setPending,
  items,
}: {
  pending: PendingMedication[];
  setPending: Dispatch<SetStateAction<PendingMedication[]>>;
  items: InventoryItemView[];
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [medication, setMedication] = useState<MedicationForm>(EMPTY_MEDICATION);
  const addPending = () => {
    const check = checkMedication(medication, items, t, language);
    if (!check.ok) return toast.error(check.title, check.message);
    setPending((list) => [...list, { form: medication, quantity: check.quantity, refills: check.refills, itemName: check.item?.name ?? null }]);
    setMedication(EMPTY_MEDICATION);
  };
  return (
    <section className="template-section" aria-label={t('prescriptions.medications')}>
      <h3>{t('prescriptions.medications')}</h3>
      <ul className="template-lines">
        {pending.map((p, i) => (
          <li key={i} data-testid="pending-medication">
            <span className="template-line-name">{p.form.medication_name}</span>
            <span>{[p.form.dosage, p.form.frequency, p.form.duration].filter((x) => x.trim()).join(' · ')}</span>
            <span className="muted">{`${formatQuantity(p.quantity)} ${t('prescriptions.perDispense')} · ${p.itemName ?? `(${t('prescriptions.externalPharmacy')})`}`}</span>
            <Button type="button" size="sm" variant="ghost" onClick={() => setPending((l) => l.filter((x) => x !== p))}>
              {t('common.remove')}
            </Button>
          </li>
        ))}
      </ul>
      <MedicationFields form={medication} setForm={setMedication} items={items} />
      <Button
        type="button"
        size="sm"
        disabled={medication.medication_name.trim() === '' || medication.dosage.trim() === '' || medication.frequency.trim() === '' || medication.quantity.trim() === ''}
        onClick={addPending}
      >
        {`+ ${t('prescriptions.addMedication')}`}
      </Button>
    </section>
  );
}

function RxDialog({ template, items, onClose, onChanged }: { template: PrescriptionTemplateDetail | null; items: InventoryItemView[]; onClose: () => void; onChanged: () => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const [form, setForm] = useState({ name: template?.name ?? '', description: template?.description ?? '', diagnosis: template?.diagnosis ?? '', notes: template?.notes ?? '' });
  const [pending, setPending] = useState<PendingMedication[]>([]);
  const [busy, setBusy] = useState(false);
  const fail = (e: unknown) => toast.error(t('common.error'), translateError(errorText(e), language));
  const saveNew = useSaveWithLines({
    create: createPrescriptionTemplate,
    update: updatePrescriptionTemplate,
    addLine: (id, p: PendingMedication) => addMedication(inputOf(id, p.form, p.quantity, p.refills)),
    lineName: (p) => p.form.medication_name,
    texts: {
      lineFailed: t('prescriptions.itemAddFailed'),
      partialTitle: t('prescriptions.createdPartialTitle'),
      partialOnly: t('prescriptions.createdPartialBodyOnly'),
      partialSingle: t('prescriptions.createdPartialBodySingle'),
      partialMany: t('prescriptions.createdPartialBody'),
    },
  });
  const set = (key: keyof typeof form) => (e: { target: { value: string } }) => setForm((f) => ({ ...f, [key]: e.target.value }));
  const fieldsOf = (f: typeof form) => ({ name: f.name.trim(), description: textOrNull(f.description), diagnosis: textOrNull(f.diagnosis), notes: textOrNull(f.notes) });

  const save = async () => {
    setBusy(true);
    try {
      const fields = fieldsOf(form);
      if (template) {
        const base = fieldsOf({ name: template.name, description: template.description ?? '', diagnosis: template.diagnosis ?? '', notes: template.notes ?? '' });
        await updatePrescriptionTemplate(template.id, changed<Record<string, unknown>>(base, fields));
        toast.success(t('prescriptions.updatedTitle'));
        onChanged();
        onClose();
        return;
      }
      const failed = await saveNew(fields, pending);
      onChanged();
      if (failed.length > 0) {
        setPending(failed);
        return;
      }
      toast.success(t('prescriptions.createdTitle'));
      onClose();
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  const remove = () => {
    if (!template) return;
    confirm({
      title: t('prescriptions.deleteConfirmTitle'),
      message: fill(t('prescriptions.deleteConfirmMessage'), { name: template.name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          const archived = await deletePrescriptionTemplate(template.id);
          if (archived) toast.info(t('prescriptions.archivedInUseTitle'), t('prescriptions.archivedInUseBody'), 8000);
          else toast.success(t('prescriptions.deletedTitle'));
          onChanged();
          onClose();
        } catch (e) {
          fail(e);
        }
      },
    });
  };

  return (
    <Dialog
      title={template ? t('prescriptions.editTemplate') : t('prescriptions.newTemplate')}
      onClose={onClose}
      size="wide"
      onSubmit={() => void save()}
      actions={
        <>
          {template ? (
            <Button type="button" variant="destructive" onClick={remove}>
              {t('common.delete')}
            </Button>
          ) : null}
          <Button type="button" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" variant="primary" disabled={busy || form.name.trim() === ''}>
            {t('common.save')}
          </Button>
        </>
      }
    >
      <div className="template-form">
        <Field label={t('prescriptions.nameField')} required>
          {(c) => (
            <input {...c} value={form.name} onChange={set('name')} />
          )}
        </Field>
        <Field label={t('prescriptions.diagnosis')}>
          {(c) => (
            <input {...c} value={form.diagnosis} onChange={set('diagnosis')} />
          )}
        </Field>
        <Field label={t('prescriptions.descriptionField')}>
          {(c) => (
            <textarea {...c} value={form.description} onChange={set('description')} />
          )}
        </Field>
        <Field label={t('prescriptions.clinicalNotes')}>
          {(c) => (
            <textarea {...c} value={form.notes} onChange={set('notes')} />
          )}
        </Field>
      </div>
      <p className="muted">{t('prescriptions.medicationsHint')}</p>
      {template ? (
        <>
          <p className="muted">{t('prescriptions.medicationsSaveImmediately')}</p>
          <MedicationsSection template={template} items={items} onChanged={onChanged} />
        </>
      ) : (
        <PendingMedications pending={pending} setPending={setPending} items={items} />
      )}
    </Dialog>
  );
}

const PRESCRIPTIONS: TemplateLinesKind<PrescriptionTemplateDetail> = {
  area: 'prescriptions',
  permission: 'prescriptions:create',
  load: () => listPrescriptionTemplates(false),
  pageKey: 'prescription-templates',
  itemsKey: 'prescription-items',
  entities: RX_TYPES,
  testId: 'rx-card',
  emptyAction: () => 'newTemplate',
  badges: (x) => <RxBadges template={x} />,
  lines: (x, items, onChanged) => <MedicationsSection template={x} items={items} onChanged={onChanged} />,
  dialog: (template, items, onClose, onChanged) => <RxDialog template={template} items={items} onClose={onClose} onChanged={onChanged} />,
};

function RxBadges({ template: x }: { template: PrescriptionTemplateDetail }) {
  const { t } = useLanguage();
  return (
    <>
      <span className="badge">{fill(t(x.items.length === 1 ? 'prescriptions.itemCountOne' : 'prescriptions.itemCount'), { count: x.items.length })}</span>
      <CapacityBadge
        capacity={x.capacity_fills}
        none={t('prescriptions.externalPharmacy')}
        zero={t('prescriptions.capacityZero')}
        some={fill(t('prescriptions.capacityUnit'), { n: x.capacity_fills })}
      />
    </>
  );
}

/** Prescription templates with their medications and how many fills the stock allows. */
export function PrescriptionsPage() {
  return <TemplateLinesPage kind={PRESCRIPTIONS} />;
}

export default PrescriptionsPage;
