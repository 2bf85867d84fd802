import { useState } from 'react';
import { createPortal } from 'react-dom';
import { adjustVisitPrescription, recordChange, type AppointmentPrescription } from '../../api/visitPlans';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatNumberText } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { useToast } from '../../shell/providers/ToastProvider';
import { adjustmentInput, type AdjustForm } from './prescriptionView';

/** This patient's dose, frequency, duration, quantity and note on an issued prescription. */
export function PrescriptionAdjustDialog({ prescription: rx, onClose, onSaved }: { prescription: AppointmentPrescription; onClose: () => void; onSaved: () => void | Promise<void> }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const several = rx.item_count > 1;
  const [form, setForm] = useState<AdjustForm>({
    dosage: rx.dosage_override ?? '',
    frequency: rx.frequency_override ?? '',
    duration: rx.duration_override ?? '',
    quantity: rx.dispensed_quantity === null ? '' : formatNumberText(rx.dispensed_quantity, language),
    notes: rx.clinician_notes ?? '',
  });
  const [saving, setSaving] = useState(false);
  const change = (patch: Partial<AdjustForm>) => setForm((f) => ({ ...f, ...patch }));

  const save = async () => {
    if (saving) return;
    const planned = adjustmentInput(form, rx.item_count, language);
    if (!planned.ok) {
      toast.error(t('common.error'), t('visitPlans.quantityNegative'));
      return;
    }
    setSaving(true);
    try {
      await adjustVisitPrescription(rx.id, planned.input);
      await recordChange('appointment_prescription', 'update', rx.id, { id: rx.id, ...planned.input });
      await onSaved();
      toast.success(t('visitPlans.rxUpdated'));
    } catch (e) {
      toast.error(t('common.error'), e instanceof Error ? e.message : String(e));
    } finally {
      setSaving(false);
    }
  };

  // Opened from inside the appointment form: drawn apart from it, and its submit stays its own.
  return createPortal(
    <div className="rx-adjust-layer" onSubmit={(e) => e.stopPropagation()}>
    <Dialog
      title={t('visitPlans.adjustTitle')}
      description={t('visitPlans.adjustHint')}
      onClose={onClose}
      onSubmit={() => void save()}
      actions={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button type="submit" variant="primary" busyText={saving ? t('common.saving') : null}>
            {t('common.save')}
          </Button>
        </>
      }
    >
      {several ? (
        <p className="notice notice-info">{t('visitPlans.severalMedications')}</p>
      ) : (
        <>
          <Field label={t('visitPlans.dosage')}>{(c) => <input {...c} value={form.dosage} onChange={(e) => change({ dosage: e.target.value })} />}</Field>
          <Field label={t('visitPlans.frequency')}>{(c) => <input {...c} value={form.frequency} onChange={(e) => change({ frequency: e.target.value })} />}</Field>
          <Field label={t('visitPlans.duration')}>{(c) => <input {...c} value={form.duration} onChange={(e) => change({ duration: e.target.value })} />}</Field>
          <Field label={t('visitPlans.quantityDispensed')}>
            {(c) => <NumberInput {...c} value={form.quantity} onChange={(v) => change({ quantity: v })} />}
          </Field>
        </>
      )}
      <Field label={t('visitPlans.rxNotes')}>{(c) => <textarea {...c} value={form.notes} onChange={(e) => change({ notes: e.target.value })} />}</Field>
    </Dialog>
    </div>,
    document.body,
  );
}
