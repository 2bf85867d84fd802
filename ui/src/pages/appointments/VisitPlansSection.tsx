import { useEffect, useRef, useState } from 'react';
import { listPlanTemplates } from '../../api/treatmentPlans';
import { attachVisitPlan, detachVisitPlan, listVisitPlans, recordChange, setVisitPlanFinal, setVisitPlanSession, type AppointmentTreatmentPlan } from '../../api/visitPlans';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { usePageData } from '../../shared/usePageData';
import { useToast } from '../../shell/providers/ToastProvider';
import { repeatedTemplates, sessionNumber } from './prescriptionView';

const ENTITY = 'appointment_treatment_plan';

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** The section head: its title and how many are attached. */
export function AttachedHead({ id, title, count }: { id: string; title: string; count: number }) {
  const { t } = useLanguage();
  return (
    <div className="visit-attached-head">
      <h3 id={id}>{title}</h3>
      <span className="muted">{count === 0 ? t('visitPlans.noneAttached') : fill(t('visitPlans.attachedCount'), { n: count })}</span>
    </div>
  );
}

/** A template's name, marked when the same template is attached to the visit more than once. */
export function TemplateName({ name, repeated }: { name: string; repeated: boolean }) {
  const { t } = useLanguage();
  return (
    <strong className="visit-attached-name">
      {name}
      {repeated ? (
        <span className="visit-attached-repeat" title={t('visitPlans.duplicate')}>
          <span aria-hidden="true">*</span>
          <span className="sr-only">{t('visitPlans.duplicate')}</span>
        </span>
      ) : null}
    </strong>
  );
}

/** The treatment plans attached to an open appointment: its session in each course, attach and detach. */
export function VisitPlansSection({ appointmentId }: { appointmentId: string }) {
  const { t } = useLanguage();
  const toast = useToast();
  const templates = usePageData(() => listPlanTemplates(false), 'visit-plan-templates');
  const [plans, setPlans] = useState<AppointmentTreatmentPlan[]>([]);
  // The session number as typed per plan, and the last one the system holds.
  const [typed, setTyped] = useState<Record<string, string>>({});
  const saved = useRef<Record<string, number>>({});
  const [finals, setFinals] = useState<Record<string, boolean>>({});
  const [choice, setChoice] = useState('');
  const [busy, setBusy] = useState(false);

  const reload = async () => {
    let rows: AppointmentTreatmentPlan[] = [];
    try {
      rows = await listVisitPlans(appointmentId);
    } catch (e) {
      console.error('[appointments] could not read the attached treatment plans:', e);
    }
    saved.current = Object.fromEntries(rows.map((r) => [r.id, r.session_number]));
    setTyped(Object.fromEntries(rows.map((r) => [r.id, String(r.session_number)])));
    setFinals(Object.fromEntries(rows.map((r) => [r.id, r.is_final_session === 1])));
    setPlans(rows);
  };

  useEffect(() => {
    void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [appointmentId]);

  const repeated = repeatedTemplates(plans);

  const typeSession = (id: string, text: string) => setTyped((m) => ({ ...m, [id]: text.trim() === '' ? '' : String(sessionNumber(text)) }));

  const leaveSession = async (id: string) => {
    const value = sessionNumber(typed[id] ?? '');
    setTyped((m) => ({ ...m, [id]: String(value) }));
    const before = saved.current[id];
    if (value === before) return;
    // Taken as saved at once, so that Enter followed by leaving the field sends it only once.
    saved.current = { ...saved.current, [id]: value };
    try {
      await setVisitPlanSession(id, value);
    } catch (e) {
      saved.current = { ...saved.current, [id]: before ?? 1 };
      setTyped((m) => ({ ...m, [id]: String(before ?? 1) }));
      toast.error(t('common.error'), message(e));
    }
  };

  const toggleFinal = async (id: string, next: boolean) => {
    const before = finals[id] ?? false;
    setFinals((m) => ({ ...m, [id]: next }));
    try {
      await setVisitPlanFinal(id, next);
    } catch (e) {
      setFinals((m) => ({ ...m, [id]: before }));
      toast.error(t('common.error'), message(e));
    }
  };

  const detach = async (id: string) => {
    try {
      await detachVisitPlan(id);
      await recordChange(ENTITY, 'delete', id, { id });
      await reload();
      toast.success(t('visitPlans.planDetached'));
    } catch (e) {
      toast.error(t('common.error'), message(e));
    }
  };

  const attach = async () => {
    if (choice === '' || busy) return;
    setBusy(true);
    try {
      const row = await attachVisitPlan(appointmentId, choice);
      await recordChange(ENTITY, 'create', row.id, row);
      setChoice('');
      await reload();
      toast.success(t('visitPlans.planAttached'));
    } catch (e) {
      toast.error(t('common.error'), message(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="visit-attached" aria-labelledby="visit-plans-title">
      <AttachedHead id="visit-plans-title" title={t('visitPlans.plansTitle')} count={plans.length} />
      {plans.length > 0 ? (
        <ul className="visit-attached-list">
          {plans.map((p) => (
            <li key={p.id} className="visit-attached-row">
              <TemplateName name={p.template_name} repeated={repeated.has(p.template_id)} />
              <label className="visit-plan-session">
                <span>{t('visitPlans.session')}</span>
                <input
                  type="text"
                  inputMode="numeric"
                  size={3}
                  aria-label={fill(t('visitPlans.sessionOf'), { name: p.template_name })}
                  value={typed[p.id] ?? ''}
                  onChange={(e) => typeSession(p.id, e.target.value)}
                  onBlur={() => void leaveSession(p.id)}
                  onKeyDown={(e) => {
                    // Enter saves the session, not the appointment form around it.
                    if (e.key === 'Enter') {
                      e.preventDefault();
                      void leaveSession(p.id);
                    }
                  }}
                />
                <span>/ {p.expected_sessions}</span>
              </label>
              <label className="visit-plan-final">
                <input type="checkbox" checked={finals[p.id] ?? false} onChange={(e) => void toggleFinal(p.id, e.target.checked)} />
                {t('visitPlans.finalSession')}
              </label>
              <Button size="sm" variant="ghost" aria-label={fill(t('visitPlans.detachNamed'), { name: p.template_name })} onClick={() => void detach(p.id)}>
                {t('visitPlans.detach')}
              </Button>
            </li>
          ))}
        </ul>
      ) : null}
      <div className="visit-attached-add">
        <select aria-label={t('visitPlans.attachPlanPlaceholder')} value={choice} onChange={(e) => setChoice(e.target.value)}>
          <option value="">{t('visitPlans.attachPlanPlaceholder')}</option>
          {(templates.data ?? []).map((tpl) => (
            <option key={tpl.id} value={tpl.id}>
              {tpl.name}
              {tpl.expected_sessions > 1 ? ` ${fill(t('visitPlans.sessions'), { n: tpl.expected_sessions })}` : ''}
            </option>
          ))}
        </select>
        <Button size="sm" disabled={choice === '' || busy} onClick={() => void attach()}>
          {t('visitPlans.attach')}
        </Button>
      </div>
    </section>
  );
}
