import { useRef, useState } from 'react';
import { listPlanTemplates } from '../../api/treatmentPlans';
import { attachVisitPlan, detachVisitPlan, listVisitPlans, setVisitPlanFinal, setVisitPlanSession, type AppointmentTreatmentPlan } from '../../api/visitPlans';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { usePageData } from '../../shared/usePageData';
import { useToast } from '../../shell/providers/ToastProvider';
import { sessionNumber } from './prescriptionView';
import { errorMessage as message } from '../../shared/errorMessage';
import { AttachedHead, AttachPicker, TemplateName, useAttachedTemplates, type AttachedKind } from './VisitAttached';

const PLANS: AttachedKind<AppointmentTreatmentPlan> = {
  entity: 'appointment_treatment_plan',
  list: listVisitPlans,
  attach: attachVisitPlan,
  detach: detachVisitPlan,
  readFailure: '[appointments] could not read the attached treatment plans:',
  attachedKey: 'visitPlans.planAttached',
  detachedKey: 'visitPlans.planDetached',
};

/** The treatment plans attached to an open appointment: its session in each course, attach and detach. */
export function VisitPlansSection({ appointmentId }: { appointmentId: string }) {
  const { t } = useLanguage();
  const toast = useToast();
  const templates = usePageData(() => listPlanTemplates(false), 'visit-plan-templates');
  // The session number as typed per plan, and the last one the system holds.
  const [typed, setTyped] = useState<Record<string, string>>({});
  const saved = useRef<Record<string, number>>({});
  const [finals, setFinals] = useState<Record<string, boolean>>({});
  const { rows: plans, repeated, detach, attach, choice, setChoice, busy } = useAttachedTemplates(appointmentId, PLANS, (rows) => {
    saved.current = Object.fromEntries(rows.map((r) => [r.id, r.session_number]));
    setTyped(Object.fromEntries(rows.map((r) => [r.id, String(r.session_number)])));
    setFinals(Object.fromEntries(rows.map((r) => [r.id, r.is_final_session === 1])));
  });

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
      <AttachPicker
        placeholder={t('visitPlans.attachPlanPlaceholder')}
        options={(templates.data ?? []).map((tpl) => ({
          id: tpl.id,
          label: tpl.expected_sessions > 1 ? `${tpl.name} ${fill(t('visitPlans.sessions'), { n: tpl.expected_sessions })}` : tpl.name,
        }))}
        choice={choice}
        setChoice={setChoice}
        busy={busy}
        onAttach={() => void attach()}
      />
    </section>
  );
}
