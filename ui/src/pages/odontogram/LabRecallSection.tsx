// Lab cases and recall schedules of the selected patient, side by side. A status change sends the
// case's whole stored record with the new status, so no date, cost or note is lost on the way.
import { useCallback, useEffect, useState } from 'react';
import {
  deleteLabCase,
  deleteRecare,
  getLabCases,
  getPatientRecare,
  upsertLabCase,
  upsertRecare,
  type LabCase,
  type PatientRecare,
} from '../../api/dental';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { addMonths, todayText } from '../../lib/dates';
import { Button } from '../../shared/Button';
import { DateInput } from '../../shared/DateInput';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { Pager, paginateItems } from '../../shared/pagination';
import { useLatestOnly } from '../../shared/useLatestOnly';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { errorMessage as message } from '../../shared/errorMessage';
import { useBusyAction } from '../../shared/useBusyAction';

export const CASE_TYPES = ['crown', 'bridge', 'denture', 'aligner', 'other'] as const;
export const LAB_STATUSES = ['draft', 'sent', 'in_lab', 'received', 'seated', 'cancelled'] as const;
export const RECARE_TYPES = ['hygiene', 'perio_maintenance', 'exam'] as const;
export const RECARE_INTERVALS = [3, 4, 6, 12] as const;
const CASES_PER_PAGE = 20;

/** What a status change sends: every stored field of the case, with the new status. */
export function statusChangeInput(c: LabCase, status: string) {
  return {
    id: c.id,
    patient_id: c.patient_id,
    appointment_id: c.appointment_id ?? null,
    case_type: c.case_type,
    lab_vendor: c.lab_vendor ?? null,
    sent_at: c.sent_at ?? null,
    due_at: c.due_at ?? null,
    received_at: c.received_at ?? null,
    status,
    cost: c.cost ?? null,
    note: c.note ?? null,
  };
}

export function LabRecallSection({ patientId }: { patientId: string }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const [cases, setCases] = useState<LabCase[]>([]);
  const [recalls, setRecalls] = useState<PatientRecare[]>([]);
  const [page, setPage] = useState(0);
  const [caseType, setCaseType] = useState<string>('crown');
  const [vendor, setVendor] = useState('');
  const [recareType, setRecareType] = useState<string>('hygiene');
  const [interval, setIntervalMonths] = useState(6);
  const [due, setDue] = useState(() => addMonths(todayText(), 6));
  const [dueTyped, setDueTyped] = useState(false);
  const { busy, run } = useBusyAction((e) => toast.error(t('common.error'), message(e)));
  const [failed, setFailed] = useState(false);
  const latest = useLatestOnly();

  const load = useCallback(async () => {
    const current = latest();
    try {
      const [c, r] = await Promise.all([getLabCases(patientId), getPatientRecare(patientId)]);
      if (!current()) return;
      setCases(c);
      setRecalls(r);
      setFailed(false);
    } catch {
      if (!current()) return;
      setCases([]);
      setRecalls([]);
      setFailed(true);
    }
  }, [patientId, latest]);

  // Keyed by patient: the form starts fresh for each one without an effect clearing what was typed.
  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (!dueTyped) setDue(addMonths(todayText(), interval));
  }, [interval, dueTyped]);

  const caseLabel = (type: string) => ((CASE_TYPES as readonly string[]).includes(type) ? t(`dental.caseType.${type}`) : type);
  const recareLabel = (type: string) =>
    (RECARE_TYPES as readonly string[]).includes(type) ? t(`dental.recareType.${type}`) : type;
  const lower = (text: string) => text.toLocaleLowerCase(language);

  const addCase = () =>
    run(async () => {
      await upsertLabCase({ patient_id: patientId, case_type: caseType, lab_vendor: vendor.trim() ? vendor : null, status: 'sent' });
      setVendor('');
      await load();
      toast.success(t('dental.labCaseAdded'));
    });

  const changeStatus = (c: LabCase, status: string) =>
    run(async () => {
      await upsertLabCase(statusChangeInput(c, status));
      await load();
    });

  const removeCase = (c: LabCase) => {
    const known = c.case_type !== 'other' && (CASE_TYPES as readonly string[]).includes(c.case_type);
    const key = known
      ? c.lab_vendor
        ? 'dental.deleteLabCaseConfirm'
        : 'dental.deleteLabCaseConfirmNoVendor'
      : c.lab_vendor
        ? 'dental.deleteLabCaseConfirmGeneric'
        : 'dental.deleteLabCaseConfirmGenericNoVendor';
    confirm({
      title: t('dental.deleteLabCase'),
      message: fill(t(key), { type: lower(caseLabel(c.case_type)), vendor: c.lab_vendor ?? '' }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: () =>
        run(async () => {
          await deleteLabCase(c.id);
          await load();
        }),
    });
  };

  const addRecall = () =>
    run(async () => {
      await upsertRecare({
        patient_id: patientId,
        recare_type: recareType,
        interval_months: interval,
        next_due_at: due ? due : null,
        is_active: true,
      });
      setDueTyped(false);
      setDue(addMonths(todayText(), interval));
      await load();
      toast.success(t('dental.recallAdded'));
    });

  const removeRecall = (r: PatientRecare) =>
    confirm({
      title: t('dental.deleteRecare'),
      message: fill(t('dental.deleteRecareConfirm'), { type: lower(recareLabel(r.recare_type)) }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: () =>
        run(async () => {
          await deleteRecare(r.id);
          await load();
        }),
    });

  const casePage = paginateItems(cases, CASES_PER_PAGE, page);
  const canEditCases = hasPermission('records:edit');
  const canDeleteCases = hasPermission('records:delete');
  const canEditRecalls = hasPermission('appointments:edit');
  const canDeleteRecalls = hasPermission('appointments:delete');

  return (
    <section className="odontogram-section lab-recall-section" aria-labelledby="lab-recall-heading">
      <h2 id="lab-recall-heading">{t('dental.labRecall')}</h2>
      {failed ? <LoadFailedBanner onRetry={() => void load()} /> : null}
      <div className="lab-recall-panels">
        <div className="lab-recall-panel">
          <h3>{t('dental.labCases')}</h3>
          {canEditCases ? (
            <div className="lab-recall-form">
              <select aria-label={t('dental.caseType')} value={caseType} onChange={(e) => setCaseType(e.target.value)}>
                {CASE_TYPES.map((type) => (
                  <option key={type} value={type}>
                    {caseLabel(type)}
                  </option>
                ))}
              </select>
              <input
                type="text"
                aria-label={t('dental.labVendor')}
                placeholder={t('dental.labVendor')}
                value={vendor}
                maxLength={200}
                onChange={(e) => setVendor(e.target.value)}
              />
              <Button disabled={busy} onClick={() => void addCase()}>
                {t('dental.addProcedure')}
              </Button>
            </div>
          ) : null}
          {cases.length === 0 && !failed ? <p className="muted">{t('dental.noLabCases')}</p> : null}
          <ul className="lab-recall-list">
            {casePage.items.map((c) => (
              <li key={c.id}>
                <span>
                  {caseLabel(c.case_type)}
                  {c.lab_vendor ? ` · ${c.lab_vendor}` : ''}
                </span>
                <select
                  aria-label={`${t('dental.labCases')} ${caseLabel(c.case_type)}`}
                  value={c.status}
                  disabled={!canEditCases}
                  onChange={(e) => void changeStatus(c, e.target.value)}
                >
                  {(LAB_STATUSES as readonly string[]).includes(c.status) ? null : <option value={c.status}>{c.status}</option>}
                  {LAB_STATUSES.map((s) => (
                    <option key={s} value={s}>
                      {t(`dental.labStatus.${s}`)}
                    </option>
                  ))}
                </select>
                {canDeleteCases ? (
                  <Button size="sm" variant="destructive" disabled={busy} onClick={() => removeCase(c)}>
                    {t('common.delete')}
                  </Button>
                ) : null}
              </li>
            ))}
          </ul>
          <Pager page={casePage.page} pageCount={casePage.pageCount} onChange={setPage} label={t('dental.labCasesPagination')} />
        </div>

        <div className="lab-recall-panel">
          <h3>{t('dental.recall')}</h3>
          {canEditRecalls ? (
            <div className="lab-recall-form">
              <select aria-label={t('dental.recareType')} value={recareType} onChange={(e) => setRecareType(e.target.value)}>
                {RECARE_TYPES.map((type) => (
                  <option key={type} value={type}>
                    {recareLabel(type)}
                  </option>
                ))}
              </select>
              <select aria-label={t('dental.intervalMonths')} value={interval} onChange={(e) => setIntervalMonths(Number(e.target.value))}>
                {RECARE_INTERVALS.map((n) => (
                  <option key={n} value={n}>
                    {`${n} ${t('dental.months')}`}
                  </option>
                ))}
              </select>
              <DateInput
                aria-label={t('dental.nextDue')}
                value={due}
                onChange={(v: string) => {
                  setDue(v);
                  setDueTyped(true);
                }}
              />
              <Button disabled={busy} onClick={() => void addRecall()}>
                {t('dental.addProcedure')}
              </Button>
            </div>
          ) : null}
          {recalls.length === 0 && !failed ? <p className="muted">{t('dental.noRecare')}</p> : null}
          <ul className="lab-recall-list">
            {recalls.map((r) => (
              <li key={r.id}>
                <span>
                  {recareLabel(r.recare_type)}
                  {r.next_due_at ? ` · ${r.next_due_at.slice(0, 10)}` : ''}
                </span>
                {canDeleteRecalls ? (
                  <Button size="sm" variant="destructive" disabled={busy} onClick={() => removeRecall(r)}>
                    {t('common.delete')}
                  </Button>
                ) : null}
              </li>
            ))}
          </ul>
        </div>
      </div>
    </section>
  );
}
