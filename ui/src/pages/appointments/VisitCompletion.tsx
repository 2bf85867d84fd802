import { useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { quantityWithUnit } from '../../lib/labels';
import { useNavigate } from 'react-router';
import type { Appointment } from '../../api/appointments';
import { appointmentServices, plannedMaterials, type PlannedMaterialView } from '../../api/appointmentServices';
import { getBranding } from '../../api/practice';
import { completeVisit, materialsSummary, replaceUsedMaterials, stockItems, visitCompletionConflict } from '../../api/visits';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { formatMoney } from '../../lib/moneyFormat';
import { formatNumberText, parseNumberText } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { CheckField, Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { NumberInput } from '../../shared/NumberInput';
import { fieldsReadable } from '../../shared/typedField';
import { SetAsideNotice } from '../../shared/SetAsideNotice';
import { usePageData } from '../../shared/usePageData';
import type { InventoryItemView, UnattributedUsage, UsedMaterialView, VisitCompletionConflict } from '../../shell/generated/commands';
import { useToast } from '../../shell/providers/ToastProvider';
import { isDecimalUnit, invoiceSettingsFrom, newRowId, planCompletion, planUsedMaterialsReplacement, quantityForUnit, totals, type ExpenseRow, type MaterialRow } from './visitCompletion';

/** A row as typed: numbers stay text until they are read. */
interface MaterialDraft {
  id: string;
  item_id: string;
  quantity: string;
  unit_cost: string;
}
interface ExpenseDraft {
  id: string;
  description: string;
  amount: string;
}

function useTexts() {
  const { t, language } = useLanguage();
  const tv = (key: string, vars?: Record<string, string | number>) => (vars ? fill(t(key), vars) : t(key));
  const num = (v: number) => formatNumberText(v, language);
  const money = (v: number) => formatMoney(v, language);
  // Text that is no number (yet) reads as NaN: it counts in no total, and the dialogs refuse to send
  // while any field holds such text (fieldsReadable).
  const read = (text: string) => {
    const n = parseNumberText(text, language);
    return n === null ? Number.NaN : n;
  };
  return { t, tv, language, num, money, read };
}

function toMaterialRows(drafts: readonly MaterialDraft[], read: (s: string) => number): MaterialRow[] {
  return drafts.map((d) => ({ id: d.id, item_id: d.item_id, quantity: read(d.quantity), unit_cost: read(d.unit_cost) }));
}
function toExpenseRows(drafts: readonly ExpenseDraft[], read: (s: string) => number): ExpenseRow[] {
  return drafts.map((d) => ({ id: d.id, description: d.description, amount: read(d.amount) }));
}

/** The warning about stock that came off the shelf with no lot to account for it. */
function unattributedText(list: readonly UnattributedUsage[], tv: ReturnType<typeof useTexts>['tv'], num: (v: number) => string): string {
  return tv('visitCompletion.unattributedBody', { items: list.map((u) => `${u.item_name} (${num(u.quantity)})`).join(', ') });
}

interface RowsProps {
  items: readonly InventoryItemView[];
  materials: MaterialDraft[];
  expenses: ExpenseDraft[];
  onMaterials: (rows: MaterialDraft[]) => void;
  onExpenses: (rows: ExpenseDraft[]) => void;
  /** Correction rows may not go below one step of their unit. */
  correcting?: boolean;
  /** Holds the rows, for the dialog's check that every typed number can be read. */
  container: RefObject<HTMLDivElement | null>;
}

/** The material and expense rows of a completion or a correction. */
function UsedRows({ items, materials, expenses, onMaterials, onExpenses, correcting, container }: RowsProps) {
  const { t, tv, num, money, read } = useTexts();
  const byId = useMemo(() => new Map(items.map((i) => [i.id, i])), [items]);
  const setMaterial = (id: string, change: Partial<MaterialDraft>) => onMaterials(materials.map((r) => (r.id === id ? { ...r, ...change } : r)));
  const setExpense = (id: string, change: Partial<ExpenseDraft>) => onExpenses(expenses.map((r) => (r.id === id ? { ...r, ...change } : r)));
  return (
    <div ref={container} className="visit-used-rows">
      <section className="visit-section" aria-label={t('visitCompletion.actualMaterials')}>
        <div className="visit-section-head">
          <h3>{t('visitCompletion.actualMaterials')}</h3>
          <Button variant="secondary" onClick={() => onMaterials([...materials, { id: newRowId(), item_id: '', quantity: '1', unit_cost: '0' }])}>
            {t('visitCompletion.addMaterial')}
          </Button>
        </div>
        {materials.length === 0 ? <p className="muted">{t('visitCompletion.noMaterials')}</p> : null}
        {materials.map((r, index) => {
          const item = byId.get(r.item_id);
          const decimal = isDecimalUnit(item?.unit);
          const lineTotal = read(r.quantity) * read(r.unit_cost);
          return (
            <div className="visit-row" key={r.id} data-row="material">
              <Field label={tv('visitCompletion.itemOfRow', { n: index + 1 })} labelHidden>
                {(control) => (
                  <select
                    {...control}
                    value={r.item_id}
                    onChange={(e) => {
                      const chosen = byId.get(e.target.value);
                      setMaterial(r.id, { item_id: e.target.value, ...(chosen ? { unit_cost: num(chosen.cost_per_unit) } : {}) });
                    }}
                  >
                    <option value="">{t('visitCompletion.selectItem')}</option>
                    {items.map((i) => (
                      <option key={i.id} value={i.id}>
                        {i.name} ({num(i.quantity_in_stock)} {t('visitCompletion.inStock')})
                      </option>
                    ))}
                  </select>
                )}
              </Field>
              <Field label={tv('visitCompletion.quantityOfRow', { n: index + 1 })} labelHidden>
                {(control) => (
                  <NumberInput
                    {...control}
                    placeholder={t('visitCompletion.quantity')}
                    value={r.quantity}
                    min={correcting ? (decimal ? 0.01 : 1) : 0}
                    integer={!decimal}
                    onChange={(text) => {
                      const v = read(text);
                      setMaterial(r.id, { quantity: Number.isFinite(v) && !decimal && !Number.isInteger(v) ? num(quantityForUnit(v, item?.unit)) : text });
                    }}
                  />
                )}
              </Field>
              <Field label={tv('visitCompletion.unitCostOfRow', { n: index + 1 })} labelHidden>
                {(control) => <NumberInput {...control} value={r.unit_cost} min={0} onChange={(text) => setMaterial(r.id, { unit_cost: text })} />}
              </Field>
              <span className="visit-row-total">{money(Number.isFinite(lineTotal) ? lineTotal : 0)}</span>
              <Button variant="ghost" aria-label={tv('visitCompletion.removeRow', { n: index + 1 })} onClick={() => onMaterials(materials.filter((x) => x.id !== r.id))}>
                ×
              </Button>
            </div>
          );
        })}
      </section>
      <section className="visit-section" aria-label={t('visitCompletion.otherExpenses')}>
        <div className="visit-section-head">
          <h3>{t('visitCompletion.otherExpenses')}</h3>
          <Button variant="secondary" onClick={() => onExpenses([...expenses, { id: newRowId(), description: '', amount: '0' }])}>
            {t('visitCompletion.addExpense')}
          </Button>
        </div>
        {expenses.length === 0 ? <p className="muted">{t('visitCompletion.noExpenses')}</p> : null}
        {expenses.map((r, index) => (
          <div className="visit-row" key={r.id} data-row="expense">
            <Field label={tv('visitCompletion.descriptionOfRow', { n: index + 1 })} labelHidden>
              {(control) => <input {...control} type="text" placeholder={t('visitCompletion.description')} value={r.description} onChange={(e) => setExpense(r.id, { description: e.target.value })} />}
            </Field>
            <Field label={tv('visitCompletion.amountOfRow', { n: index + 1 })} labelHidden>
              {(control) => <NumberInput {...control} value={r.amount} min={0} onChange={(text) => setExpense(r.id, { amount: text })} />}
            </Field>
            <Button variant="ghost" aria-label={tv('visitCompletion.removeExpense', { n: index + 1 })} onClick={() => onExpenses(expenses.filter((x) => x.id !== r.id))}>
              ×
            </Button>
          </div>
        ))}
      </section>
    </div>
  );
}

/** A line of "Services Performed". */
interface ServiceShown {
  id: string;
  name: string;
  fee: number;
}

interface CompletionData {
  items: InventoryItemView[];
  branding: Awaited<ReturnType<typeof getBranding>> | undefined;
  services: ServiceShown[];
  planned: PlannedMaterialView[];
}

/**
 * What the dialog opens with: the stock items, the branding, the visit's service lines and what was
 * planned for it. A visit without service lines bills its own fee, so that fee is its one service.
 */
async function loadCompletion(appointment: Appointment, ownFeeName: string): Promise<CompletionData> {
  const [items, branding, lines, planned] = await Promise.all([
    stockItems(),
    getBranding().catch(() => undefined),
    appointmentServices(appointment.id),
    plannedMaterials(appointment.id),
  ]);
  const services: ServiceShown[] = lines.map((l) => ({ id: l.id, name: l.service_name, fee: l.service_fee }));
  const ownFee = appointment.service_fee ?? 0;
  if (services.length === 0 && ownFee > 0) services.push({ id: appointment.id, name: ownFeeName, fee: ownFee });
  return { items, branding, services, planned };
}

/** The planned materials as a list with their line costs and total. */
function PlannedList({ planned }: { planned: readonly PlannedMaterialView[] }) {
  const { t, num, money } = useTexts();
  if (planned.length === 0) return null;
  return (
    <section className="visit-section" aria-label={t('appointments.plannedMaterials')}>
      <h3>{t('appointments.plannedMaterials')}</h3>
      <ul className="visit-used-list">
        {planned.map((p) => (
          <li key={p.id}>
            <span>{`${p.item_name} x ${quantityWithUnit(t, num(p.quantity_planned), p.quantity_planned, p.item_unit)}`}</span>
            <span>{money(p.line_cost)}</span>
          </li>
        ))}
      </ul>
      <dl className="visit-figures">
        <dt>{t('appointments.plannedTotal')}</dt>
        <dd data-figure="planned-total">{money(planned.reduce((sum, p) => sum + p.line_cost, 0))}</dd>
      </dl>
    </section>
  );
}

export interface CompleteVisitDialogProps {
  appointment: Appointment;
  title: string;
  onClose: () => void;
  /** After an answer, well or not: the schedule is read again. */
  onSettled: () => void;
}

/** "Complete Appointment": what the visit earns and costs, then one completion with its stock, expenses and invoice. */
export function CompleteVisitDialog({ appointment, title, onClose, onSettled }: CompleteVisitDialogProps) {
  const { t, tv, language, num, money, read } = useTexts();
  const toast = useToast();
  const navigate = useNavigate();
  const data = usePageData(() => loadCompletion(appointment, title), `complete|${appointment.id}`);
  const [materials, setMaterials] = useState<MaterialDraft[]>([]);
  // The material rows start as what was planned, once; a later read (after a failed completion)
  // leaves what the user typed alone.
  const [seeded, setSeeded] = useState(false);
  const loaded = data.data;
  useEffect(() => {
    if (seeded || !loaded) return;
    setSeeded(true);
    const start = loaded.planned.map((p) => ({ id: newRowId(), item_id: p.item_id, quantity: num(p.quantity_planned), unit_cost: num(p.item_cost_per_unit) }));
    setMaterials((typed) => [...start, ...typed]);
  }, [seeded, loaded, num]);
  const [expenses, setExpenses] = useState<ExpenseDraft[]>([]);
  const rows = useRef<HTMLDivElement>(null);
  const [createInvoice, setCreateInvoice] = useState(true);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const items = data.data?.items ?? [];
  const services = data.data?.services ?? [];
  const fee = services.reduce((sum, l) => sum + l.fee, 0);
  const hasService = services.length > 0;
  const sums = totals(fee, toMaterialRows(materials, read), toExpenseRows(expenses, read));

  const submit = async () => {
    if (!fieldsReadable(rows.current)) return;
    const plan = planCompletion(
      appointment.id,
      toMaterialRows(materials, read),
      toExpenseRows(expenses, read),
      items,
      createInvoice ? invoiceSettingsFrom(data.data?.branding) : null,
      tv,
      (v, unit) => `${num(v)} ${unit}`.trim(),
    );
    if (!plan.ok) {
      setError(plan.error);
      toast.error(t('common.error'), plan.error);
      return;
    }
    setSending(true);
    setError(null);
    try {
      const done = await completeVisit(plan.value);
      if (done.unattributed.length > 0) toast.warning(t('visitCompletion.unattributedTitle'), unattributedText(done.unattributed, tv, num), 12000);
      if (done.invoice_error)
        toast.warning(t('visitCompletion.invoiceFailedTitle'), `${translateError(done.invoice_error, language)} ${t('visitCompletion.invoiceFailedAdvice')}`, 12000, {
          label: t('visitCompletion.goToBilling'),
          onClick: () => navigate('/billing'),
        });
      const invoiceId = done.invoice?.id;
      toast.success(
        t('visitCompletion.completedTitle'),
        t('visitCompletion.completedBody'),
        undefined,
        invoiceId ? { label: t('visitCompletion.viewInvoice'), onClick: () => navigate(`/billing?invoice=${encodeURIComponent(invoiceId)}`) } : undefined,
      );
      setMaterials([]);
      setExpenses([]);
      setCreateInvoice(true);
      onSettled();
      onClose();
    } catch (e) {
      const message = translateError(e instanceof Error ? e.message : String(e), language);
      setError(message);
      toast.error(t('common.error'), message);
      data.reload();
      onSettled();
    } finally {
      setSending(false);
    }
  };

  return (
    <Dialog
      title={`${t('visitCompletion.title')} - ${title}`}
      onClose={onClose}
      size="wide"
      className="visit-completion-dialog"
      actions={
        <>
          <Button variant="secondary" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button variant="primary" onClick={() => void submit()} disabled={sending || !seeded}>
            {sending ? t('visitCompletion.loading') : t('visitCompletion.submit')}
          </Button>
        </>
      }
    >
      {error ? (
        <div role="alert" className="notice notice-error">
          {error}
        </div>
      ) : null}
      {data.error ? <LoadFailedBanner message={data.error} onRetry={data.reload} /> : null}
      <section className="visit-section" aria-label={t('visitCompletion.servicesPerformed')}>
        <h3>{t('visitCompletion.servicesPerformed')}</h3>
        {hasService ? (
          <dl className="visit-figures">
            {services.map((l) => (
              <div key={l.id} className="visit-figure-line">
                <dt>{l.name}</dt>
                <dd>{money(l.fee)}</dd>
              </div>
            ))}
            <dt>{t('visitCompletion.totalServiceRevenue')}</dt>
            <dd data-figure="service-revenue">{money(fee)}</dd>
          </dl>
        ) : data.settled && !data.error ? (
          <p className="muted">{t('visitCompletion.noServices')}</p>
        ) : null}
      </section>
      <PlannedList planned={data.data?.planned ?? []} />
      <UsedRows items={items} materials={materials} expenses={expenses} onMaterials={setMaterials} onExpenses={setExpenses} container={rows} />
      <section className="visit-section" aria-label={t('visitCompletion.profitAnalysis')}>
        <h3>{t('visitCompletion.profitAnalysis')}</h3>
        <dl className="visit-figures">
          <dt>{t('visitCompletion.totalServiceRevenue')}</dt>
          <dd>+{money(sums.revenue)}</dd>
          <dt>{t('visitCompletion.materialCosts')}</dt>
          <dd>−{money(sums.materials)}</dd>
          <dt>{t('visitCompletion.otherExpenses')}</dt>
          <dd>−{money(sums.expenses)}</dd>
          <dt>{t('visitCompletion.netProfit')}</dt>
          <dd className={sums.profit >= 0 ? 'figure-good' : 'figure-bad'} data-figure="net-profit">
            {money(sums.profit)}
          </dd>
          {hasService ? (
            <>
              <dt>{t('visitCompletion.profitMargin')}</dt>
              <dd>{sums.margin.toLocaleString(language === 'es' ? 'es-MX' : 'en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 })} %</dd>
            </>
          ) : null}
        </dl>
      </section>
      <CheckField label={t('visitCompletion.createInvoice')} checked={createInvoice} onChange={setCreateInvoice} />
      <p className="notice" role="note">
        {t('visitCompletion.cannotUndo')}
      </p>
    </Dialog>
  );
}

interface SummaryData {
  used: UsedMaterialView[];
  items: InventoryItemView[];
  planned: PlannedMaterialView[];
  actual: number;
  variance: number;
}

async function loadSummary(appointmentId: string): Promise<SummaryData> {
  const [summary, items] = await Promise.all([materialsSummary(appointmentId), stockItems()]);
  return { used: summary.used_materials, items, planned: summary.planned_materials, actual: summary.total_used_cost, variance: summary.variance };
}

export interface MaterialsDialogProps {
  appointment: Appointment;
  title: string;
  onClose: () => void;
}

/** "Appointment Materials Summary": what a completed visit recorded, its correction and any second completion. */
/** What the visit used, with its total and the difference from the plan; editing starts from here. */
function UsedList({ used, actual, variance, onEdit }: { used: UsedMaterialView[]; actual: number; variance: number; onEdit: () => void }) {
  const { t, num, money } = useTexts();
  return (
  <section className="visit-section" aria-label={t('visitCompletion.actualMaterials')}>
    <div className="visit-section-head">
      <h3>{t('visitCompletion.actualMaterials')}</h3>
      {used.length > 0 ? (
        <Button variant="secondary" onClick={onEdit}>
          {t('common.edit')}
        </Button>
      ) : null}
    </div>
    {used.length === 0 ? (
      <>
        <p className="muted">{t('visitCompletion.noMaterials')}</p>
        <Button variant="secondary" onClick={onEdit}>
          {t('visitCompletion.addMaterial')}
        </Button>
      </>
    ) : (
      <>
        <ul className="visit-used-list">
          {used.map((l) => (
            <li key={l.id}>
              <span>
                {l.is_other_expense
                  ? `[${t('visitCompletion.otherExpenses')}] ${l.other_expense_description ?? ''}`
                  : `${l.item_name ?? ''} x ${quantityWithUnit(t, num(l.quantity_used), l.quantity_used, l.item_unit)}`}
              </span>
              <span>{money(l.total_cost)}</span>
            </li>
          ))}
        </ul>
        <dl className="visit-figures">
          <dt>{t('visitCompletion.actualTotal')}</dt>
          <dd data-figure="actual-total">{money(actual)}</dd>
          <dt>{t('appointments.variance')}</dt>
          <dd data-figure="variance" className={variance > 0 ? 'figure-bad' : variance < 0 ? 'figure-good' : undefined}>
            {variance > 0 ? '+' : ''}
            {money(variance)}
            {variance !== 0 ? ` (${t(variance > 0 ? 'appointments.overBudget' : 'appointments.underBudget')}: ${money(Math.abs(variance))})` : ''}
          </dd>
        </dl>
      </>
    )}
  </section>
  );
}

export function MaterialsDialog({ appointment, title, onClose }: MaterialsDialogProps) {
  const { t, tv, language, num, money, read } = useTexts();
  const toast = useToast();
  const summary = usePageData(() => loadSummary(appointment.id), `summary|${appointment.id}`);
  const conflict = usePageData<VisitCompletionConflict | null>(() => visitCompletionConflict(appointment.id), `conflict|${appointment.id}`);
  const [editing, setEditing] = useState(false);
  const rows = useRef<HTMLDivElement>(null);
  const [materials, setMaterials] = useState<MaterialDraft[]>([]);
  const [expenses, setExpenses] = useState<ExpenseDraft[]>([]);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const used = summary.data?.used ?? [];
  const items = summary.data?.items ?? [];
  const actual = summary.data?.actual ?? 0;
  const planned = summary.data?.planned ?? [];
  const variance = summary.data?.variance ?? 0;

  const startEdit = () => {
    setMaterials(used.filter((l) => !l.is_other_expense).map((l) => ({ id: l.id, item_id: l.item_id ?? '', quantity: num(l.quantity_used), unit_cost: num(l.unit_cost) })));
    setExpenses(used.filter((l) => l.is_other_expense).map((l) => ({ id: l.id, description: l.other_expense_description ?? '', amount: num(l.total_cost) })));
    setError(null);
    setEditing(true);
  };

  const save = async () => {
    if (!fieldsReadable(rows.current)) return;
    const plan = planUsedMaterialsReplacement(toMaterialRows(materials, read), toExpenseRows(expenses, read), (id) => items.find((i) => i.id === id)?.name ?? null, tv);
    if (!plan.ok) {
      setError(plan.error);
      toast.error(t('common.error'), plan.error);
      return;
    }
    setSaving(true);
    try {
      const done = await replaceUsedMaterials(appointment.id, plan.value);
      if (done.unattributed.length > 0) toast.warning(t('visitCompletion.unattributedTitle'), unattributedText(done.unattributed, tv, num), 12000);
      setError(null);
      setEditing(false);
      summary.reload();
      conflict.reload();
    } catch (e) {
      const message = translateError(e instanceof Error ? e.message : String(e), language);
      setError(message);
      toast.error(t('common.error'), message);
      summary.reload();
    } finally {
      setSaving(false);
    }
  };

  const set = conflict.data;
  const sumRows = totals(0, toMaterialRows(materials, read), toExpenseRows(expenses, read));

  return (
    <Dialog
      title={`${t('visitCompletion.summaryTitle')} - ${title}`}
      onClose={onClose}
      size="wide"
      className="visit-materials-dialog"
      actions={
        editing ? (
          <>
            <Button variant="secondary" onClick={() => setEditing(false)}>
              {t('common.cancel')}
            </Button>
            <Button variant="primary" onClick={() => void save()} disabled={saving}>
              {saving ? t('visitCompletion.loading') : t('common.save')}
            </Button>
          </>
        ) : (
          <Button variant="secondary" onClick={onClose}>
            {t('common.close')}
          </Button>
        )
      }
    >
      {error ? (
        <div role="alert" className="notice notice-error">
          {error}
        </div>
      ) : null}
      {summary.error ? <LoadFailedBanner message={summary.error} onRetry={summary.reload} /> : null}
      {conflict.error ? <LoadFailedBanner message={t('visitCompletion.conflictLoadFailed')} onRetry={conflict.reload} /> : null}
      {set ? (
        <SetAsideNotice
          title={t('visitCompletion.conflictTitle')}
          message={set.set_aside.length > 0 ? t('visitCompletion.conflictBody') : t('visitCompletion.conflictNothing')}
          items={set.set_aside.map((l) =>
            l.is_other_expense ? `${l.other_expense_description ?? ''}: ${money(l.quantity_used * l.unit_cost)}` : `${l.item_name ?? ''} x ${quantityWithUnit(t, num(l.quantity_used), l.quantity_used, l.item_unit)}`,
          )}
        />
      ) : null}
      <PlannedList planned={planned} />
      {editing ? (
        <>
          <UsedRows items={items} materials={materials} expenses={expenses} onMaterials={setMaterials} onExpenses={setExpenses} correcting container={rows} />
          <dl className="visit-figures">
            <dt>{t('visitCompletion.materialsTotal')}</dt>
            <dd>{money(sumRows.materials)}</dd>
            <dt>{t('visitCompletion.otherExpenses')}</dt>
            <dd>{money(sumRows.expenses)}</dd>
            <dt>{t('visitCompletion.totalCost')}</dt>
            <dd>{money(sumRows.materials + sumRows.expenses)}</dd>
          </dl>
        </>
      ) : (
        <UsedList used={used} actual={actual} variance={variance} onEdit={startEdit} />
      )}
    </Dialog>
  );
}
