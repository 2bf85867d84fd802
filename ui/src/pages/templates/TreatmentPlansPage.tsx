import { useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { quantityWithUnit, unitWord } from '../../lib/labels';
import {
  addMilestone,
  addPlanMaterial,
  createPlanTemplate,
  deleteMilestone,
  deletePlanMaterial,
  deletePlanTemplate,
  getPlanTemplate,
  listPlanTemplates,
  setPlanMaterialQuantity,
  updateMilestone,
  updatePlanTemplate,
  type TemplateMaterial,
  type TemplateMilestone,
  type TreatmentPlanTemplateDetail,
} from '../../api/treatmentPlans';
import type { Language } from '../../i18n/catalogue';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { formatNumberText, typedNumber, typedNumberOr } from '../../lib/numbers';
import { formatQuantity } from '../../lib/quantity';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { fieldsReadable } from '../../shared/typedField';
import { useSaveWithLines } from '../../shared/useSaveWithLines';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import type { InventoryItemView } from '../../shell/generated/commands';
import {
  DEFAULT_PLAN_COLOR,
  addPending,
  capacityTone,
  changed,
  parseDay,
  parseQuantity,
  rejectsFraction,
  textOrNull,
  type PendingMaterial,
} from './templateView';
import { TemplateLinesPage, type TemplateLinesKind } from './TemplateLinesPage';
import './templates.css';

const positive = (n: number | null) => n !== null && n > 0;

const PLAN_TYPES: ReadonlySet<string> = new Set(['treatment_plan_template', 'treatment_template_milestone', 'treatment_template_material']);
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The capacity of a template as a badge. */
export function CapacityBadge({ capacity, none, zero, some }: { capacity: number; none: string; zero: string; some: string }) {
  const tone = capacityTone(capacity);
  return (
    <span className={`badge capacity-badge capacity-${tone}`} data-testid="capacity-badge" data-capacity={capacity} title={tone === 'red' ? zero : undefined}>
      {tone === 'none' ? none : `${capacity} ${some}`}
    </span>
  );
}

function useFail() {
  const { t, language } = useLanguage();
  const toast = useToast();
  return (e: unknown) => toast.error(t('common.error'), translateError(errorText(e), language));
}

/** The item choice of a material, items with free stock first, then by name. */
function ItemChoice({ items, value, onChange, label }: { items: InventoryItemView[]; value: string; onChange: (id: string) => void; label: string }) {
  const { t } = useLanguage();
  const free = (i: InventoryItemView) => i.quantity_in_stock - (i.reserved_quantity ?? 0);
  const sorted = [...items].sort((a, b) => Number(free(b) > 0) - Number(free(a) > 0) || a.name.localeCompare(b.name));
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">{t('treatmentPlans.pickMaterial')}</option>
      {sorted.map((i) => (
        <option key={i.id} value={i.id}>
          {`${i.name} (${unitWord(t, 1, i.unit)}) - ${free(i) > 0 ? fill(t('treatmentPlans.itemAvailable'), { n: formatQuantity(free(i)) }) : t('treatmentPlans.itemOutOfStock')}`}
        </option>
      ))}
    </select>
  );
}

/** A template's planned materials: inline quantities, adding (merged into an item already planned) and removing. */
function MaterialsSection({ template, items, onChanged }: { template: TreatmentPlanTemplateDetail; items: InventoryItemView[]; onChanged: () => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const fail = useFail();
  const { confirm } = useConfirm();
  const [itemId, setItemId] = useState('');
  const [qty, setQty] = useState('1');
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const wholeOnly = (unit: string) => toast.error(t('treatmentPlans.qtyIntegerRequired'), fill(t('treatmentPlans.qtyIntegerHint'), { unit }));

  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await work();
      onChanged();
      return true;
    } catch (e) {
      fail(e);
      return false;
    } finally {
      setBusy(false);
    }
  };

  const commit = async (m: TemplateMaterial) => {
    const text = drafts[m.id];
    if (text === undefined) return;
    const restore = () => setDrafts((d) => ({ ...d, [m.id]: formatNumberText(m.planned_quantity, language) }));
    const value = parseQuantity(text, language);
    // Text that is no number stays as typed, its field saying why; a blank or 0 puts the stored quantity back.
    if (value === null && text.trim() !== '') return;
    if (value === null || !(value > 0)) return restore();
    if (value === m.planned_quantity) return;
    if (rejectsFraction(m.item_unit, value)) {
      wholeOnly(m.item_unit ?? '');
      return restore();
    }
    if (!(await run(() => setPlanMaterialQuantity(m.id, value)))) restore();
  };

  const add = async () => {
    const item = items.find((i) => i.id === itemId);
    const value = parseQuantity(qty, language);
    if (!item || value === null || !(value > 0)) return;
    if (rejectsFraction(item.unit, value)) return wholeOnly(item.unit);
    const existing = template.materials.find((m) => m.inventory_item_id === itemId);
    const ok = await run(() =>
      existing
        ? setPlanMaterialQuantity(existing.id, existing.planned_quantity + value)
        : addPlanMaterial({ template_id: template.id, inventory_item_id: itemId, planned_quantity: value }),
    );
    if (ok) {
      setItemId('');
      setQty('1');
    }
  };

  const remove = (m: TemplateMaterial) =>
    confirm({
      title: t('treatmentPlans.deleteMaterial'),
      message: fill(t('treatmentPlans.deleteMaterialConfirm'), { name: m.item_name ?? '' }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: () => void run(() => deletePlanMaterial(m.id)),
    });

  return (
    <section className="template-section" aria-label={t('treatmentPlans.plannedMaterials')}>
      <h3>{t('treatmentPlans.plannedMaterials')}</h3>
      <p className="muted">{t('treatmentPlans.materialsHint')}</p>
      {template.materials.length === 0 ? <p className="muted">{t('treatmentPlans.noMaterials')}</p> : null}
      <ul className="template-lines">
        {template.materials.map((m) => (
          <li key={m.id} data-testid="plan-material">
            <span className="template-line-name">{m.item_name}</span>
            <NumberInput
              aria-label={`${t('common.quantity')}: ${m.item_name ?? ''}`}
              className="template-qty"
              min={0}
              value={drafts[m.id] ?? formatNumberText(m.planned_quantity, language)}
              onChange={(v) => setDrafts((d) => ({ ...d, [m.id]: v }))}
              onBlur={() => void commit(m)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void commit(m);
              }}
            />
            <span className="muted">{unitWord(t, 2, m.item_unit)}</span>
            <span className="muted">{fill(t('treatmentPlans.inStock'), { n: formatQuantity(m.available_stock) })}</span>
            <Button size="sm" variant="ghost" disabled={busy} aria-label={`${t('common.delete')}: ${m.item_name ?? ''}`} onClick={() => remove(m)}>
              {t('common.delete')}
            </Button>
          </li>
        ))}
      </ul>
      <div className="template-add-row">
        <ItemChoice items={items} value={itemId} onChange={setItemId} label={t('treatmentPlans.pickMaterial')} />
        <NumberInput aria-label={t('common.quantity')} className="template-qty" min={0} value={qty} onChange={setQty} />
        <Button size="sm" disabled={busy || itemId === '' || !positive(parseQuantity(qty, language))} onClick={() => void add()}>
          {t('common.add')}
        </Button>
      </div>
    </section>
  );
}

/** A template's milestones: in order, each editable in place, with the form that adds one. */
function MilestonesSection({ template, onChanged }: { template: TreatmentPlanTemplateDetail; onChanged: () => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const fail = useFail();
  const { confirm } = useConfirm();
  const [title, setTitle] = useState('');
  const [day, setDay] = useState('');
  const [description, setDescription] = useState('');
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<{ m: TemplateMilestone; title: string; description: string; day: string } | null>(null);

  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await work();
      onChanged();
      return true;
    } catch (e) {
      fail(e);
      return false;
    } finally {
      setBusy(false);
    }
  };

  const addRow = useRef<HTMLDivElement>(null);
  const editRow = useRef<HTMLLIElement>(null);
  const add = async () => {
    if (!fieldsReadable(addRow.current)) return;
    const ok = await run(() =>
      addMilestone({
        template_id: template.id,
        title: title.trim(),
        description: textOrNull(description),
        day_offset: parseDay(day, language),
        order_index: template.milestones.length,
      }),
    );
    if (ok) {
      setTitle('');
      setDay('');
      setDescription('');
    }
  };

  const save = async () => {
    if (!editing) return;
    if (editing.title.trim() === '') return toast.error(t('common.error'), t('treatmentPlans.milestoneTitleRequired'));
    if (!fieldsReadable(editRow.current)) return;
    const base = { title: editing.m.title, description: editing.m.description ?? '', day_offset: editing.m.day_offset ?? null };
    const next = { title: editing.title.trim(), description: editing.description.trim(), day_offset: parseDay(editing.day, language) };
    const input = changed<Record<string, unknown>>(base, next);
    if (await run(() => updateMilestone(editing.m.id, input))) setEditing(null);
  };

  const remove = (m: TemplateMilestone) =>
    confirm({
      title: t('treatmentPlans.deleteMilestone'),
      message: fill(t('treatmentPlans.deleteMilestoneConfirm'), { name: m.title }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: () => void run(() => deleteMilestone(m.id)),
    });

  return (
    <section className="template-section" aria-label={t('treatmentPlans.milestones')}>
      <h3>{t('treatmentPlans.milestones')}</h3>
      {template.milestones.length === 0 ? <p className="muted">{t('treatmentPlans.noMilestones')}</p> : null}
      <ol className="template-lines">
        {template.milestones.map((m) =>
          editing?.m.id === m.id ? (
            <li key={m.id} className="template-edit-row" ref={editRow}>
              <input aria-label={t('treatmentPlans.milestoneTitle')} value={editing.title} onChange={(e) => setEditing({ ...editing, title: e.target.value })} />
              <NumberInput aria-label={t('treatmentPlans.milestoneDay')} className="template-qty" min={0} integer value={editing.day} onChange={(v) => setEditing({ ...editing, day: v })} />
              <input aria-label={t('treatmentPlans.milestoneDescription')} value={editing.description} onChange={(e) => setEditing({ ...editing, description: e.target.value })} />
              <Button size="sm" variant="primary" disabled={busy} onClick={() => void save()}>
                {t('common.save')}
              </Button>
              <Button size="sm" variant="ghost" disabled={busy} onClick={() => setEditing(null)}>
                {t('common.cancel')}
              </Button>
            </li>
          ) : (
            <li key={m.id} data-testid="plan-milestone">
              <strong>{m.title}</strong>
              {m.day_offset !== null ? <span className="badge">{fill(t('treatmentPlans.dayN'), { n: m.day_offset })}</span> : null}
              {m.description ? <span className="muted">{m.description}</span> : null}
              <Button size="sm" variant="ghost" disabled={busy} onClick={() => setEditing({ m, title: m.title, description: m.description ?? '', day: m.day_offset === null ? '' : String(m.day_offset) })}>
                {t('common.edit')}
              </Button>
              <Button size="sm" variant="ghost" disabled={busy} aria-label={`${t('common.delete')}: ${m.title}`} onClick={() => remove(m)}>
                {t('common.delete')}
              </Button>
            </li>
          ),
        )}
      </ol>
      <div className="template-add-row" ref={addRow}>
        <input aria-label={t('treatmentPlans.milestonePlaceholder')} placeholder={t('treatmentPlans.milestonePlaceholder')} value={title} onChange={(e) => setTitle(e.target.value)} />
        <NumberInput
          aria-label={t('treatmentPlans.milestoneDay')}
          title={t('treatmentPlans.milestoneDayTooltip')}
          placeholder={t('treatmentPlans.milestoneDayPlaceholder')}
          className="template-qty"
          min={0}
          integer
          value={day}
          onChange={setDay}
        />
        <input aria-label={t('treatmentPlans.milestoneDescription')} placeholder={t('treatmentPlans.milestoneDescPlaceholder')} value={description} onChange={(e) => setDescription(e.target.value)} />
        <Button size="sm" disabled={busy || title.trim() === ''} onClick={() => void add()}>
          {t('common.add')}
        </Button>
      </div>
    </section>
  );
}

interface PlanForm {
  name: string;
  description: string;
  diagnosis: string;
  notes: string;
  expected_sessions: string;
  estimated_duration_days: string;
  color: string;
}

function formOf(t: TreatmentPlanTemplateDetail | null): PlanForm {
  return {
    name: t?.name ?? '',
    description: t?.description ?? '',
    diagnosis: t?.diagnosis ?? '',
    notes: t?.notes ?? '',
    expected_sessions: String(t?.expected_sessions ?? 1),
    estimated_duration_days: t?.estimated_duration_days == null ? '' : String(t.estimated_duration_days),
    color: t?.color ?? DEFAULT_PLAN_COLOR,
  };
}

/** The form as stored: blank sessions are 1, blank days none (the fields refuse anything but whole numbers). */
function fieldsOf(f: PlanForm, language: Language) {
  return {
    name: f.name.trim(),
    description: textOrNull(f.description),
    diagnosis: textOrNull(f.diagnosis),
    notes: textOrNull(f.notes),
    expected_sessions: typedNumberOr(f.expected_sessions, language, 1),
    estimated_duration_days: typedNumber(f.estimated_duration_days, language),
    color: f.color || DEFAULT_PLAN_COLOR,
  };
}

/** The new-template and edit-template dialog. */
/** The planned materials of a template not saved yet, written with it when it is saved. */
function PendingMaterials({
  pending,
  setPending,
  items,
}: {
  pending: PendingMaterial[];
  setPending: Dispatch<SetStateAction<PendingMaterial[]>>;
  items: InventoryItemView[];
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [itemId, setItemId] = useState('');
  const [qty, setQty] = useState('1');
  const addPendingItem = () => {
    const item = items.find((i) => i.id === itemId);
    const value = parseQuantity(qty, language);
    if (!item || value === null || !(value > 0)) return;
    if (rejectsFraction(item.unit, value)) return toast.error(t('treatmentPlans.qtyIntegerRequired'), fill(t('treatmentPlans.qtyIntegerHint'), { unit: item.unit }));
    setPending((list) => addPending(list, { inventory_item_id: item.id, item_name: item.name, item_unit: item.unit, planned_quantity: value }));
    setItemId('');
    setQty('1');
  };
  return (
    <section className="template-section" aria-label={t('treatmentPlans.plannedMaterials')}>
      <h3>{t('treatmentPlans.plannedMaterials')}</h3>
      <p className="muted">{t('treatmentPlans.materialsHint')}</p>
      <ul className="template-lines">
        {pending.map((m) => (
          <li key={m.inventory_item_id} data-testid="pending-material">
            <span className="template-line-name">{m.item_name}</span>
            <span>{quantityWithUnit(t, formatQuantity(m.planned_quantity), m.planned_quantity, m.item_unit)}</span>
            <Button type="button" size="sm" variant="ghost" onClick={() => setPending((l) => l.filter((x) => x !== m))}>
              {t('common.remove')}
            </Button>
          </li>
        ))}
      </ul>
      <div className="template-add-row">
        <ItemChoice items={items} value={itemId} onChange={setItemId} label={t('treatmentPlans.pickMaterial')} />
        <NumberInput aria-label={t('common.quantity')} className="template-qty" min={0} value={qty} onChange={setQty} />
        <Button type="button" size="sm" disabled={itemId === '' || !positive(parseQuantity(qty, language))} onClick={addPendingItem}>
          {t('common.add')}
        </Button>
      </div>
    </section>
  );
}

/** The template's own fields: its name, sessions and days, diagnosis, description, notes and colour. */
function PlanFields({ form, setForm }: { form: PlanForm; setForm: Dispatch<SetStateAction<PlanForm>> }) {
  const { t } = useLanguage();
  const set = (key: keyof PlanForm) => (e: { target: { value: string } }) => setForm((f) => ({ ...f, [key]: e.target.value }));
  return (
    <div className="template-form">
      <Field label={t('treatmentPlans.nameField')} required>
        {(c) => (
          <input {...c} value={form.name} onChange={set('name')} />
        )}
      </Field>
      <Field label={t('treatmentPlans.expectedSessions')}>
        {(c) => (
          <NumberInput {...c} min={1} integer value={form.expected_sessions} onChange={(v) => setForm((f) => ({ ...f, expected_sessions: v }))} />
        )}
      </Field>
      <Field label={t('treatmentPlans.estimatedDays')}>
        {(c) => (
          <NumberInput {...c} min={0} integer value={form.estimated_duration_days} onChange={(v) => setForm((f) => ({ ...f, estimated_duration_days: v }))} />
        )}
      </Field>
      <Field label={t('treatmentPlans.diagnosis')}>
        {(c) => (
          <input {...c} value={form.diagnosis} onChange={set('diagnosis')} />
        )}
      </Field>
      <Field label={t('treatmentPlans.descriptionField')}>
        {(c) => (
          <textarea {...c} value={form.description} onChange={set('description')} />
        )}
      </Field>
      <Field label={t('treatmentPlans.clinicalNotes')}>
        {(c) => (
          <textarea {...c} value={form.notes} onChange={set('notes')} />
        )}
      </Field>
      <Field label={t('treatmentPlans.color')}>
        {(c) => (
          <input {...c} type="color" value={form.color} onChange={set('color')} />
        )}
      </Field>
    </div>
  );
}

function PlanDialog({
  template,
  items,
  onClose,
  onChanged,
}: {
  template: TreatmentPlanTemplateDetail | null;
  items: InventoryItemView[];
  onClose: () => void;
  onChanged: () => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const fail = useFail();
  const { confirm } = useConfirm();
  const [form, setForm] = useState(() => formOf(template));
  const [pending, setPending] = useState<PendingMaterial[]>([]);
  const [busy, setBusy] = useState(false);
  const saveNew = useSaveWithLines({
    create: createPlanTemplate,
    update: updatePlanTemplate,
    addLine: (id, m: PendingMaterial) => addPlanMaterial({ template_id: id, inventory_item_id: m.inventory_item_id, planned_quantity: m.planned_quantity, notes: null }),
    lineName: (m) => m.item_name,
    texts: {
      lineFailed: t('treatmentPlans.materialAddFailed'),
      partialTitle: t('treatmentPlans.createdPartialTitle'),
      partialOnly: t('treatmentPlans.createdPartialBodyOnly'),
      partialSingle: t('treatmentPlans.createdPartialBodySingle'),
      partialMany: t('treatmentPlans.createdPartialBody'),
    },
  });

  const save = async () => {
    setBusy(true);
    try {
      const fields = fieldsOf(form, language);
      if (template) {
        const input = changed<Record<string, unknown>>(fieldsOf(formOf(template), language), fields);
        await updatePlanTemplate(template.id, input);
        toast.success(t('treatmentPlans.updatedTitle'));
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
      toast.success(t('treatmentPlans.createdTitle'));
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
      title: t('treatmentPlans.deleteConfirmTitle'),
      message: fill(t('treatmentPlans.deleteConfirmMessage'), { name: template.name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await deletePlanTemplate(template.id);
          let still = false;
          try {
            still = (await getPlanTemplate(template.id)) !== null;
          } catch (e) {
            console.warn('reading a deleted template back failed', e);
          }
          if (still) toast.info(t('treatmentPlans.archivedInUseTitle'), t('treatmentPlans.archivedInUseBody'), 8000);
          else toast.success(t('treatmentPlans.deletedTitle'));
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
      title={template ? t('treatmentPlans.editTemplate') : t('treatmentPlans.newTemplate')}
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
      <PlanFields form={form} setForm={setForm} />
      {template ? (
        <>
          <p className="muted">{t('treatmentPlans.materialsSaveImmediately')}</p>
          <MaterialsSection template={template} items={items} onChanged={onChanged} />
        </>
      ) : (
        <PendingMaterials pending={pending} setPending={setPending} items={items} />
      )}
    </Dialog>
  );
}

const TREATMENT_PLANS: TemplateLinesKind<TreatmentPlanTemplateDetail> = {
  area: 'treatmentPlans',
  permission: 'records:create',
  load: () => listPlanTemplates(false),
  pageKey: 'treatment-plan-templates',
  itemsKey: 'treatment-plan-items',
  entities: PLAN_TYPES,
  testId: 'plan-card',
  emptyAction: (canCreate) => (canCreate ? 'emptyAction' : null),
  lead: (x) => (x.color ? <span className="template-dot" style={{ background: x.color }} aria-hidden="true" /> : null),
  badges: (x) => <PlanBadges template={x} />,
  lines: (x, items, onChanged) => (
    <>
      <MilestonesSection template={x} onChanged={onChanged} />
      <MaterialsSection template={x} items={items} onChanged={onChanged} />
    </>
  ),
  dialog: (template, items, onClose, onChanged) => <PlanDialog template={template} items={items} onClose={onClose} onChanged={onChanged} />,
};

function PlanBadges({ template: x }: { template: TreatmentPlanTemplateDetail }) {
  const { t } = useLanguage();
  return (
    <>
      {x.expected_sessions > 1 ? <span className="badge">{fill(t('treatmentPlans.sessionsCount'), { count: x.expected_sessions })}</span> : null}
      <CapacityBadge
        capacity={x.capacity_applications}
        none={t('treatmentPlans.capacityUnlimited')}
        zero={t('treatmentPlans.capacityZero')}
        some={fill(t('treatmentPlans.capacityUnit'), { n: x.capacity_applications })}
      />
    </>
  );
}

/** Treatment plan templates with their milestones, planned materials and stock capacity. */
export function TreatmentPlansPage() {
  return <TemplateLinesPage kind={TREATMENT_PLANS} />;
}

export default TreatmentPlansPage;
