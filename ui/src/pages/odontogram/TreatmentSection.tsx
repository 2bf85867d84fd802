// The patient's treatment plan beside the practice's procedure catalogue: items are added (linked to
// a charted finding when the chart handed one over), moved through their statuses, removed, and the
// approved and completed ones not yet invoiced are billed into one draft invoice.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import {
  addTreatmentItem,
  billTreatmentItems,
  deleteDentalProcedure,
  deleteTreatmentItem,
  getTreatmentItems,
  linkDentalConditionTreatment,
  listDentalProcedures,
  updateTreatmentItemStatus,
  upsertDentalProcedure,
  type DentalPlanItem,
  type DentalProcedure,
} from '../../api/dental';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { formatMoney } from '../../lib/moneyFormat';
import { typedNumber } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { NumberInput } from '../../shared/NumberInput';
import { fieldsReadable } from '../../shared/typedField';
import { Pager, paginateItems } from '../../shared/pagination';
import { useLatestOnly } from '../../shared/useLatestOnly';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useBranding } from '../../shell/providers/BrandingProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { LOWER_PERMANENT, LOWER_PRIMARY, UPPER_PERMANENT, UPPER_PRIMARY } from './helpers';
import { toothLabel } from './toothNames';
import { billSettings, billableItems, ITEM_STATUSES, ITEMS_PER_PAGE, planTotal, procedureLabel, surfaceText } from './treatment';
import { errorMessage as message } from '../../shared/errorMessage';
import { useBusyAction } from '../../shared/useBusyAction';

/** A finding the chart hands over so that the next plan item is linked to it. */
export interface TreatmentPrefill {
  conditionId: string;
  toothFdi: number;
  surface: string | null;
}

export interface TreatmentSectionProps {
  patientId: string;
  numbering: string;
  prefill: TreatmentPrefill | null;
  onPrefillUsed: () => void;
  linkedTeeth: ReadonlyMap<string, number>;
  onItems?: (items: DentalPlanItem[]) => void;
}

const PERMANENT_TEETH = [...UPPER_PERMANENT, ...LOWER_PERMANENT];
const PRIMARY_TEETH = [...UPPER_PRIMARY, ...LOWER_PRIMARY];

export function TreatmentSection({ patientId, numbering, prefill, onPrefillUsed, linkedTeeth, onItems }: TreatmentSectionProps) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const brandingValue = useBranding();
  const navigate = useNavigate();
  const [procedures, setProcedures] = useState<DentalProcedure[]>([]);
  const [items, setItems] = useState<DentalPlanItem[]>([]);
  const [page, setPage] = useState(0);
  const [procName, setProcName] = useState('');
  const [procCost, setProcCost] = useState('');
  const [procedureId, setProcedureId] = useState('');
  const [tooth, setTooth] = useState('');
  const [surface, setSurface] = useState('');
  const [note, setNote] = useState('');
  const [finding, setFinding] = useState<TreatmentPrefill | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const { busy, run } = useBusyAction((e) => toast.error(t('common.error'), message(e)));
  const [failed, setFailed] = useState(false);
  // Busy until the catalogue and the plan were first read (or failed to be).
  const [loaded, setLoaded] = useState(false);
  const latest = useLatestOnly();
  const onItemsRef = useRef(onItems);
  onItemsRef.current = onItems;

  const load = useCallback(async () => {
    const current = latest();
    try {
      const [p, i] = await Promise.all([listDentalProcedures(), getTreatmentItems(patientId)]);
      if (!current()) return;
      setProcedures(p);
      setItems(i);
      setFailed(false);
      onItemsRef.current?.(i);
    } catch {
      if (!current()) return;
      setProcedures([]);
      setItems([]);
      setFailed(true);
    }
    setLoaded(true);
  }, [patientId, latest]);

  // The section is keyed by patient, so its form starts empty for each one; clearing it here after the
  // first paint would throw away whatever was typed before the effect ran.
  useEffect(() => {
    void load();
  }, [load]);

  // With no procedure chosen, the first of the catalogue is.
  useEffect(() => {
    if (!procedures.some((p) => p.id === procedureId)) setProcedureId(procedures[0]?.id ?? '');
  }, [procedures, procedureId]);

  useEffect(() => {
    if (!prefill) return;
    setFinding(prefill);
    setTooth(String(prefill.toothFdi));
    setSurface(prefill.surface ?? '');
  }, [prefill]);

  const procedureForm = useRef<HTMLDivElement>(null);
  const addProcedure = () => {
    const name = procName.trim();
    if (!name || !fieldsReadable(procedureForm.current)) return;
    return run(async () => {
      const cost = typedNumber(procCost, language);
      await upsertDentalProcedure({ name, default_cost: cost });
      setProcName('');
      setProcCost('');
      await load();
      toast.success(t('dental.procedureAdded'));
    });
  };

  const removeProcedure = (p: DentalProcedure) =>
    confirm({
      title: t('dental.deleteProcedure'),
      message: fill(t('dental.deleteProcedureConfirm'), { name: p.name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: () =>
        run(async () => {
          await deleteDentalProcedure(p.id);
          await load();
          toast.success(t('dental.procedureDeleted'));
        }),
    });

  const addItem = () =>
    run(async () => {
      const chosen = procedures.find((p) => p.id === procedureId);
      if (!chosen) return;
      const item = await addTreatmentItem({
        patient_id: patientId,
        procedure_id: chosen.id,
        tooth_fdi: tooth ? Number(tooth) : null,
        surface: surface.trim() ? surface.trim() : null,
        note: note.trim() ? note.trim() : null,
        cost: chosen.default_cost ?? null,
      });
      if (finding) {
        try {
          await linkDentalConditionTreatment(finding.conditionId, item.id);
        } catch (e) {
          toast.error(t('common.error'), message(e));
        }
        setFinding(null);
        onPrefillUsed();
      }
      setSurface('');
      setNote('');
      await load();
      toast.success(t('dental.planItemAdded'));
    });

  const changeStatus = async (item: DentalPlanItem, status: string) => {
    try {
      await updateTreatmentItemStatus(item.id, status);
      await load();
    } catch (e) {
      toast.error(t('common.error'), message(e));
    }
  };

  const label = (item: DentalPlanItem) => procedureLabel(item, procedures, t);

  const removeItem = (item: DentalPlanItem) =>
    confirm({
      title: t('dental.deletePlanItem'),
      message: fill(t('dental.deletePlanItemConfirm'), { name: label(item) ?? t('dental.planItem') }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: () =>
        run(async () => {
          await deleteTreatmentItem(item.id);
          await load();
          toast.success(t('dental.planItemRemoved'));
        }),
    });

  const billable = billableItems(items);
  const bill = () =>
    run(async () => {
      setResult(null);
      const settings = billSettings(brandingValue?.brandingLoaded ? brandingValue.branding : null);
      const invoice = await billTreatmentItems({ patient_id: patientId, item_ids: billable.map((i) => i.id), ...settings });
      const line = fill(t('dental.invoiceCreated'), { number: invoice.invoice_number });
      setResult(line);
      toast.success(t('billing.invoiceCreated'), line, undefined, {
        label: t('appointments.viewInvoice'),
        onClick: () => navigate(`/billing?invoice=${encodeURIComponent(invoice.id)}`),
      });
      await load();
    });

  const itemPage = paginateItems(items, ITEMS_PER_PAGE, page);
  const canEditCatalogue = hasPermission('billing:edit');
  const canAdd = hasPermission('records:create');
  const canEdit = hasPermission('records:edit');
  const canDelete = hasPermission('records:delete');
  const canBill = hasPermission('billing:create');

  return (
    <section className="odontogram-section treatment-section" aria-labelledby="treatment-heading" aria-busy={!loaded}>
      <h2 id="treatment-heading">{t('dental.treatment')}</h2>
      {failed ? <LoadFailedBanner onRetry={() => void load()} /> : null}
      <div className="lab-recall-panels">
        <div className="lab-recall-panel">
          <h3>{t('dental.procedureCatalog')}</h3>
          {canEditCatalogue ? (
            <div className="lab-recall-form" ref={procedureForm}>
              <input
                type="text"
                aria-label={t('dental.procedureName')}
                placeholder={t('dental.procedureName')}
                value={procName}
                maxLength={200}
                onChange={(e) => setProcName(e.target.value)}
              />
              <NumberInput aria-label={t('dental.cost')} placeholder={t('dental.cost')} min={0} value={procCost} onChange={setProcCost} />
              <Button disabled={busy} onClick={() => void addProcedure()}>
                {t('dental.addProcedure')}
              </Button>
            </div>
          ) : null}
          {procedures.length === 0 && !failed ? <p className="muted">{t('dental.noProcedures')}</p> : null}
          <ul className="lab-recall-list">
            {procedures.map((p) => (
              <li key={p.id}>
                <span>
                  {p.name}
                  {p.default_cost != null ? ` (${formatMoney(p.default_cost, language)})` : ''}
                </span>
                {canEditCatalogue ? (
                  <Button size="sm" variant="destructive" disabled={busy} aria-label={`${t('common.delete')} ${p.name}`} onClick={() => removeProcedure(p)}>
                    {t('common.delete')}
                  </Button>
                ) : null}
              </li>
            ))}
          </ul>
        </div>

        <div className="lab-recall-panel">
          <h3>{t('dental.treatmentItems')}</h3>
          {canAdd ? (
            <div className="lab-recall-form">
              <select aria-label={t('dental.procedure')} value={procedureId} onChange={(e) => setProcedureId(e.target.value)}>
                {procedures.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name}
                  </option>
                ))}
              </select>
              <select aria-label={t('dental.tooth')} value={tooth} onChange={(e) => setTooth(e.target.value)}>
                <option value="">-</option>
                <optgroup label={t('dental.dentitionPermanent')}>
                  {PERMANENT_TEETH.map((n) => (
                    <option key={n} value={String(n)}>
                      {toothLabel(n, numbering)}
                    </option>
                  ))}
                </optgroup>
                <optgroup label={t('dental.dentitionPrimary')}>
                  {PRIMARY_TEETH.map((n) => (
                    <option key={n} value={String(n)}>
                      {toothLabel(n, numbering)}
                    </option>
                  ))}
                </optgroup>
              </select>
              <input
                type="text"
                aria-label={t('dental.surfaceOptional')}
                placeholder={t('dental.surfaceOptional')}
                value={surface}
                onChange={(e) => setSurface(surfaceText(e.target.value))}
              />
              <input
                type="text"
                aria-label={t('dental.noteOptional')}
                placeholder={t('dental.noteOptional')}
                value={note}
                maxLength={2000}
                onChange={(e) => setNote(e.target.value)}
              />
              <Button disabled={busy || !procedureId} onClick={() => void addItem()}>
                {t('dental.addToPlan')}
              </Button>
            </div>
          ) : null}
          {finding ? <p className="muted">{fill(t('dental.planItemFromFinding'), { tooth: toothLabel(finding.toothFdi, numbering) })}</p> : null}
          {items.length === 0 && !failed ? <p className="muted">{t('dental.noTreatmentItems')}</p> : null}
          <ul className="lab-recall-list treatment-items">
            {itemPage.items.map((item) => {
              const name = label(item);
              const from = linkedTeeth.get(item.id);
              return (
                <li key={item.id}>
                  <span>
                    {name ?? '-'}
                    {item.tooth_fdi != null ? ` · ${toothLabel(item.tooth_fdi, numbering)}` : ''}
                    {item.cost != null ? ` · ${formatMoney(item.cost, language)}` : ''}
                  </span>
                  {from != null ? <span className="badge">{fill(t('dental.fromChartedFinding'), { tooth: toothLabel(from, numbering) })}</span> : null}
                  {item.invoice_item_id ? <span className="badge">{t('dental.billed')}</span> : null}
                  <select
                    aria-label={`${t('dental.treatmentItems')} ${name ?? '-'}`}
                    value={item.status}
                    disabled={!canEdit}
                    onChange={(e) => void changeStatus(item, e.target.value)}
                  >
                    {(ITEM_STATUSES as readonly string[]).includes(item.status) ? null : <option value={item.status}>{item.status}</option>}
                    {ITEM_STATUSES.map((s) => (
                      <option key={s} value={s}>
                        {t(`dental.status.${s}`)}
                      </option>
                    ))}
                  </select>
                  {canDelete ? (
                    <Button size="sm" variant="destructive" disabled={busy} aria-label={`${t('common.delete')} ${name ?? t('dental.planItem')}`} onClick={() => removeItem(item)}>
                      {t('common.delete')}
                    </Button>
                  ) : null}
                </li>
              );
            })}
          </ul>
          <Pager page={itemPage.page} pageCount={itemPage.pageCount} onChange={setPage} label={t('dental.treatmentItemsPagination')} />
          <p className="treatment-total">
            {t('dental.total')}: {formatMoney(planTotal(items), language)}
          </p>
          {canBill ? (
            <Button variant="primary" disabled={busy || billable.length === 0} title={t('dental.billHint')} onClick={() => void bill()}>
              {`${t('dental.createInvoice')}${billable.length ? ` (${billable.length})` : ''}`}
            </Button>
          ) : null}
          {result ? (
            <p className="treatment-result" role="status">
              {result}
            </p>
          ) : null}
        </div>
      </div>
    </section>
  );
}
