// Periodontal charting: one exam at a time, one tooth at a time, six sites per tooth; every typed
// value is checked before anything is written.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createPerioExam, deletePerioExam, getPerioExams, getPerioMeasurements, setPerioMeasurement, type PerioExam, type PerioMeasurement } from '../../api/dental';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { useLatestOnly } from '../../shared/useLatestOnly';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import {
  LOWER_PERMANENT,
  LOWER_PRIMARY,
  PERIO_MAX_MM,
  PERIO_SITES,
  UPPER_PERMANENT,
  UPPER_PRIMARY,
  perioProblems,
  perioSummary,
  perioWrites,
  siteNameKey,
  type SiteInput,
} from './helpers';
import { toothLabel } from './toothNames';
import { errorMessage as message } from '../../shared/errorMessage';
import { useBusyAction } from '../../shared/useBusyAction';

const emptyInputs = (): Record<string, SiteInput> =>
  Object.fromEntries(PERIO_SITES.map((s) => [s, { depth: '', recession: '', bleeding: false }]));

function inputsFrom(measurements: readonly PerioMeasurement[], tooth: number): Record<string, SiteInput> {
  const inputs = emptyInputs();
  for (const m of measurements) {
    if (m.tooth_fdi !== tooth || !inputs[m.site]) continue;
    inputs[m.site] = {
      depth: m.pocket_depth_mm === null || m.pocket_depth_mm === undefined ? '' : String(m.pocket_depth_mm),
      recession: m.recession_mm === null || m.recession_mm === undefined ? '' : String(m.recession_mm),
      bleeding: m.bleeding === 1,
    };
  }
  return inputs;
}

/** Fields typed for one tooth of one exam and not saved yet; `key` names the exam and tooth. */
interface Draft {
  key: string;
  sites: Record<string, Partial<SiteInput>>;
}

const noDraft: Draft = { key: '', sites: {} };
const noMeasurements: PerioMeasurement[] = [];

/** The stored values of the tooth with the typed fields laid over them. */
function withDraft(base: Record<string, SiteInput>, draft: Record<string, Partial<SiteInput>>): Record<string, SiteInput> {
  const out = { ...base };
  for (const [site, typed] of Object.entries(draft)) if (out[site]) out[site] = { ...out[site], ...typed };
  return out;
}

/** The draft without the fields whose typed value was just saved; anything typed since stays. */
function withoutSaved(draft: Record<string, Partial<SiteInput>>, saved: Record<string, SiteInput>): Record<string, Partial<SiteInput>> {
  const out: Record<string, Partial<SiteInput>> = {};
  for (const [site, typed] of Object.entries(draft)) {
    const left = Object.fromEntries(Object.entries(typed).filter(([field, value]) => saved[site]?.[field as keyof SiteInput] !== value));
    if (Object.keys(left).length > 0) out[site] = left;
  }
  return out;
}

export function PerioSection({ patientId, numbering }: { patientId: string; numbering: string }) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const [exams, setExams] = useState<PerioExam[]>([]);
  const [examId, setExamId] = useState('');
  // The measurements as read, with the exam they belong to: a list read for another exam is never shown.
  const [loaded, setLoaded] = useState<{ examId: string; list: PerioMeasurement[] }>({ examId: '', list: noMeasurements });
  const [tooth, setTooth] = useState(11);
  // What the user typed is kept apart from what was read, so a reload of the same exam (after a new
  // exam is created, after a save) never overwrites a field being typed.
  const [draft, setDraft] = useState<Draft>(noDraft);
  const { busy, run } = useBusyAction((e) => toast.error(t('common.error'), message(e)));
  const [failed, setFailed] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const examLoad = useLatestOnly();
  const measureLoad = useLatestOnly();
  const selectedRef = useRef('');
  selectedRef.current = examId;

  const loadExams = useCallback(
    async (keep?: string) => {
      const current = examLoad();
      try {
        const list = await getPerioExams(patientId);
        if (!current()) return;
        setExams(list);
        const wanted = keep ?? selectedRef.current;
        setExamId(list.some((e) => e.id === wanted) ? wanted : (list[0]?.id ?? ''));
      } catch {
        if (!current()) return;
        setExams([]);
        setFailed(true);
      }
    },
    [patientId, examLoad],
  );

  const loadMeasurements = useCallback(
    async (id: string) => {
      const current = measureLoad();
      if (!id) {
        setLoaded({ examId: '', list: noMeasurements });
        return;
      }
      try {
        const list = await getPerioMeasurements(id);
        if (current()) setLoaded({ examId: id, list });
      } catch {
        if (!current()) return;
        setLoaded({ examId: id, list: noMeasurements });
        setFailed(true);
      }
    },
    [measureLoad],
  );

  useEffect(() => {
    setExamId('');
    selectedRef.current = '';
    setLoaded({ examId: '', list: noMeasurements });
    setDraft(noDraft);
    setTooth(11);
    setFailed(false);
    setProblem(null);
    void loadExams('');
  }, [patientId, loadExams]);

  useEffect(() => {
    void loadMeasurements(examId);
  }, [examId, loadMeasurements]);

  const measurements = loaded.examId === examId ? loaded.list : noMeasurements;
  const draftKey = `${examId}|${tooth}`;
  const inputs = useMemo(
    () => withDraft(inputsFrom(measurements, tooth), draft.key === draftKey ? draft.sites : {}),
    [measurements, tooth, draft, draftKey],
  );

  // Another exam or tooth starts clean: unsaved typing belongs to the tooth it was typed for. Typing
  // already made for the exam and tooth now shown stays: this effect can run after the first key
  // press on a freshly shown exam.
  useEffect(() => {
    setDraft((cur) => (cur.key === draftKey ? cur : noDraft));
    setProblem(null);
  }, [draftKey]);

  const retry = () => {
    setFailed(false);
    void loadExams().then(() => loadMeasurements(selectedRef.current));
  };

  const newExam = () =>
    run(async () => {
      const exam = await createPerioExam(patientId);
      setExamId(exam.id);
      selectedRef.current = exam.id;
      await loadExams(exam.id);
      toast.success(t('dental.examCreated'));
    });

  const removeExam = () => {
    const exam = exams.find((e) => e.id === examId);
    if (!exam) return;
    confirm({
      title: t('dental.deleteExam'),
      message: fill(t('dental.deleteExamConfirm'), { date: exam.exam_date.slice(0, 10) }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: () =>
        run(async () => {
          await deletePerioExam(exam.id);
          selectedRef.current = '';
          setExamId('');
          await loadExams('');
        }),
    });
  };

  const saveTooth = () => {
    const { outOfRange, notWhole } = perioProblems(inputs);
    if (outOfRange.length > 0) {
      setProblem(fill(t('dental.perioOutOfRange'), { sites: outOfRange.join(', ') }));
      return;
    }
    if (notWhole.length > 0) {
      setProblem(fill(t('dental.perioNotWhole'), { sites: notWhole.join(', ') }));
      return;
    }
    setProblem(null);
    const stored = new Set(measurements.filter((m) => m.tooth_fdi === tooth).map((m) => m.site));
    const writes = perioWrites(inputs, stored);
    const examNow = examId;
    const toothNow = tooth;
    const keyNow = draftKey;
    const sent = inputs;
    void run(async () => {
      for (const w of writes) {
        await setPerioMeasurement({ perio_exam_id: examNow, tooth_fdi: toothNow, ...w });
      }
      await loadMeasurements(examNow);
      setDraft((cur) => (cur.key === keyNow ? { key: keyNow, sites: withoutSaved(cur.sites, sent) } : cur));
      toast.success(fill(t('dental.toothSaved'), { tooth: toothNow }));
    });
  };

  const summary = useMemo(() => perioSummary(measurements), [measurements]);
  const setInput = (site: string, change: Partial<SiteInput>) =>
    setDraft((cur) => {
      const sites = cur.key === draftKey ? cur.sites : {};
      return { key: draftKey, sites: { ...sites, [site]: { ...sites[site], ...change } } };
    });
  const siteName = (site: string, n: number) => t(siteNameKey(site, n));
  const canCreate = hasPermission('records:create');
  const canEdit = hasPermission('records:edit');
  const canDelete = hasPermission('records:delete');
  const toothOptions = (teeth: number[]) =>
    teeth.map((n) => (
      <option key={n} value={n}>
        {toothLabel(n, numbering)}
      </option>
    ));

  return (
    <section className="odontogram-section perio-section" aria-labelledby="perio-heading">
      <h2 id="perio-heading">{t('dental.perio')}</h2>
      {failed ? <LoadFailedBanner onRetry={retry} /> : null}
      <div className="perio-bar">
        <select aria-label={t('dental.perioExam')} value={examId} onChange={(e) => setExamId(e.target.value)}>
          <option value="">{t('dental.perioNoExam')}</option>
          {exams.map((e) => (
            <option key={e.id} value={e.id}>
              {e.exam_date.slice(0, 10)}
            </option>
          ))}
        </select>
        {canCreate ? (
          <Button disabled={busy} onClick={() => void newExam()}>
            {t('dental.perioNewExam')}
          </Button>
        ) : null}
        {examId && canDelete ? (
          <Button variant="destructive" disabled={busy} onClick={removeExam}>
            {t('common.delete')}
          </Button>
        ) : null}
      </div>

      {examId ? (
        <div className="perio-panel">
          <label className="field perio-tooth">
            <span className="field-label">{t('dental.tooth')}</span>
            <select value={tooth} onChange={(e) => setTooth(Number(e.target.value))}>
              <optgroup label={t('dental.dentitionPermanent')}>{toothOptions([...UPPER_PERMANENT, ...LOWER_PERMANENT])}</optgroup>
              <optgroup label={t('dental.dentitionPrimary')}>{toothOptions([...UPPER_PRIMARY, ...LOWER_PRIMARY])}</optgroup>
            </select>
          </label>
          <table className="perio-table">
            <thead>
              <tr>
                <th scope="col">{t('dental.site')}</th>
                <th scope="col">{t('dental.pocketColumn')}</th>
                <th scope="col">{t('dental.recession')}</th>
                <th scope="col">{t('dental.bleeding')}</th>
              </tr>
            </thead>
            <tbody>
              {PERIO_SITES.map((site) => {
                const name = siteName(site, tooth);
                const input = inputs[site];
                return (
                  <tr key={site}>
                    <th scope="row" title={name}>
                      {site}
                    </th>
                    <td>
                      <input
                        type="text"
                        inputMode="numeric"
                        autoComplete="off"
                        aria-label={`${t('dental.pocketColumn')} ${site} ${name}`}
                        placeholder={`0-${PERIO_MAX_MM}`}
                        value={input.depth}
                        onChange={(e) => setInput(site, { depth: e.target.value })}
                      />
                    </td>
                    <td>
                      <input
                        type="text"
                        inputMode="numeric"
                        autoComplete="off"
                        aria-label={`${t('dental.recession')} ${site} ${name}`}
                        placeholder={`0-${PERIO_MAX_MM}`}
                        value={input.recession}
                        onChange={(e) => setInput(site, { recession: e.target.value })}
                      />
                    </td>
                    <td>
                      <input
                        type="checkbox"
                        aria-label={`${t('dental.bleeding')} ${site} ${name}`}
                        checked={input.bleeding}
                        onChange={(e) => setInput(site, { bleeding: e.target.checked })}
                      />
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          {problem ? (
            <p role="alert" className="field-error">
              {problem}
            </p>
          ) : null}
          {canEdit ? (
            <Button variant="primary" busyText={busy ? t('common.saving') : null} onClick={saveTooth}>
              {t('dental.perioSaveTooth')}
            </Button>
          ) : null}

          {measurements.length > 0 ? (
            <>
              <p className="perio-summary">
                <span>{`${t('dental.bopPct')}: ${summary.bopPct}%`}</span>
                <span>{`${t('dental.meanPd')}: ${summary.meanPd} mm`}</span>
                <span>{`${t('dental.sitesRecorded')}: ${summary.sitesRecorded}`}</span>
              </p>
              <h3>{t('dental.perioRecorded')}</h3>
              <ul className="perio-recorded">
                {measurements.map((m) => {
                  const cal = summary.calBySite.get(`${m.tooth_fdi}-${m.site}`);
                  return (
                    <li key={m.id}>
                      {`${t('dental.tooth')} ${toothLabel(m.tooth_fdi, numbering)} `}
                      <abbr title={siteName(m.site, m.tooth_fdi)}>{m.site}</abbr>
                      {`: ${m.pocket_depth_mm ?? '-'}mm`}
                      {m.recession_mm !== null && m.recession_mm !== undefined ? ` / ${m.recession_mm}mm` : ''}
                      {cal !== undefined ? ` · ${t('dental.cal')} ${cal}` : ''}
                      {m.bleeding === 1 ? ' (BoP)' : ''}
                    </li>
                  );
                })}
              </ul>
            </>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}
