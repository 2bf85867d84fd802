import { useEffect, useState } from 'react';
import { listPrescriptionTemplates } from '../../api/prescriptions';
import { attachVisitPrescription, detachVisitPrescription, listVisitPrescriptions, recordChange, type AppointmentPrescription } from '../../api/visitPlans';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { usePageData } from '../../shared/usePageData';
import { useToast } from '../../shell/providers/ToastProvider';
import { PrescriptionAdjustDialog } from './PrescriptionAdjustDialog';
import { PrescriptionPreview } from './PrescriptionPreview';
import { adjustmentSummary, repeatedTemplates } from './prescriptionView';
import { AttachedHead, TemplateName } from './VisitPlansSection';

export const PRESCRIPTION_ENTITY = 'appointment_prescription';

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** The prescriptions issued on an appointment: adjust, print, attach and detach. */
export function VisitPrescriptionsSection({ appointmentId }: { appointmentId: string }) {
  const { t } = useLanguage();
  const toast = useToast();
  const templates = usePageData(() => listPrescriptionTemplates(false), 'visit-prescription-templates');
  const [rows, setRows] = useState<AppointmentPrescription[]>([]);
  const [choice, setChoice] = useState('');
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<AppointmentPrescription | null>(null);
  const [printing, setPrinting] = useState<string | null>(null);

  const reload = async () => {
    try {
      setRows(await listVisitPrescriptions(appointmentId));
    } catch (e) {
      console.error('[appointments] could not read the issued prescriptions:', e);
      setRows([]);
    }
  };

  useEffect(() => {
    void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [appointmentId]);

  const repeated = repeatedTemplates(rows);

  const detach = async (id: string) => {
    try {
      await detachVisitPrescription(id);
      await recordChange(PRESCRIPTION_ENTITY, 'delete', id, { id });
      await reload();
      toast.success(t('visitPlans.rxDetached'));
    } catch (e) {
      toast.error(t('common.error'), message(e));
    }
  };

  const attach = async () => {
    if (choice === '' || busy) return;
    setBusy(true);
    try {
      const row = await attachVisitPrescription(appointmentId, choice);
      await recordChange(PRESCRIPTION_ENTITY, 'create', row.id, row);
      setChoice('');
      await reload();
      toast.success(t('visitPlans.rxAttached'));
    } catch (e) {
      toast.error(t('common.error'), message(e));
    } finally {
      setBusy(false);
    }
  };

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
      <div className="visit-attached-add">
        <select aria-label={t('visitPlans.attachRxPlaceholder')} value={choice} onChange={(e) => setChoice(e.target.value)}>
          <option value="">{t('visitPlans.attachRxPlaceholder')}</option>
          {(templates.data ?? []).map((tpl) => (
            <option key={tpl.id} value={tpl.id}>
              {tpl.name}
            </option>
          ))}
        </select>
        <Button size="sm" disabled={choice === '' || busy} onClick={() => void attach()}>
          {t('visitPlans.attach')}
        </Button>
      </div>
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
