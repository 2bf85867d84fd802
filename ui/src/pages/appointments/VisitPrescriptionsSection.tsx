import { useState } from 'react';
import { listPrescriptionTemplates } from '../../api/prescriptions';
import { attachVisitPrescription, detachVisitPrescription, listVisitPrescriptions, type AppointmentPrescription } from '../../api/visitPlans';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { usePageData } from '../../shared/usePageData';
import { PrescriptionAdjustDialog } from './PrescriptionAdjustDialog';
import { PrescriptionPreview } from './PrescriptionPreview';
import { adjustmentSummary } from './prescriptionView';
import { AttachedHead, AttachPicker, TemplateName, useAttachedTemplates, type AttachedKind } from './VisitAttached';

export const PRESCRIPTION_ENTITY = 'appointment_prescription';

const PRESCRIPTIONS: AttachedKind<AppointmentPrescription> = {
  entity: PRESCRIPTION_ENTITY,
  list: listVisitPrescriptions,
  attach: attachVisitPrescription,
  detach: detachVisitPrescription,
  readFailure: '[appointments] could not read the issued prescriptions:',
  attachedKey: 'visitPlans.rxAttached',
  detachedKey: 'visitPlans.rxDetached',
};

/** The prescriptions issued on an appointment: adjust, print, attach and detach. */
export function VisitPrescriptionsSection({ appointmentId }: { appointmentId: string }) {
  const { t } = useLanguage();
  const templates = usePageData(() => listPrescriptionTemplates(false), 'visit-prescription-templates');
  const { rows, repeated, reload, detach, attach, choice, setChoice, busy } = useAttachedTemplates(appointmentId, PRESCRIPTIONS);
  const [editing, setEditing] = useState<AppointmentPrescription | null>(null);
  const [printing, setPrinting] = useState<string | null>(null);

  return (
    <section className="visit-attached" aria-labelledby="visit-rx-title">
      <AttachedHead id="visit-rx-title" title={t('visitPlans.prescriptionsTitle')} count={rows.length} />
      {rows.length > 0 ? (
        <ul className="visit-attached-list">
          {rows.map((rx) => {
            const summary = adjustmentSummary(rx);
            return (
              <li key={rx.id} className="visit-attached-row">
                <TemplateName name={rx.template_name} repeated={repeated.has(rx.template_id)} />
                {summary ? <span className="muted visit-rx-summary">{summary}</span> : null}
                <span className="visit-attached-actions">
                  <Button size="sm" aria-label={fill(t('visitPlans.editNamed'), { name: rx.template_name })} onClick={() => setEditing(rx)}>
                    {t('visitPlans.edit')}
                  </Button>
                  <Button size="sm" aria-label={fill(t('visitPlans.printNamed'), { name: rx.template_name })} onClick={() => setPrinting(rx.id)}>
                    {t('visitPlans.print')}
                  </Button>
                  <Button size="sm" variant="ghost" aria-label={fill(t('visitPlans.detachNamed'), { name: rx.template_name })} onClick={() => void detach(rx.id)}>
                    {t('visitPlans.detach')}
                  </Button>
                </span>
              </li>
            );
          })}
        </ul>
      ) : null}
      <AttachPicker
        placeholder={t('visitPlans.attachRxPlaceholder')}
        options={(templates.data ?? []).map((tpl) => ({ id: tpl.id, label: tpl.name }))}
        choice={choice}
        setChoice={setChoice}
        busy={busy}
        onAttach={() => void attach()}
      />
      {editing ? (
        <PrescriptionAdjustDialog
          prescription={editing}
          onClose={() => setEditing(null)}
          onSaved={async () => {
            setEditing(null);
            await reload();
          }}
        />
      ) : null}
      {printing ? <PrescriptionPreview appointmentId={appointmentId} prescriptionId={printing} onClose={() => setPrinting(null)} /> : null}
    </section>
  );
}
