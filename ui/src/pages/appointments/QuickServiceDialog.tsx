import { useState } from 'react';
import { createService } from '../../api/services';
import type { Language } from '../../i18n/catalogue';
import { useLanguage } from '../../i18n/LanguageProvider';
import { typedNumber, typedNumberOr } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import type { Service } from '../../shell/generated/commands';
import { useToast } from '../../shell/providers/ToastProvider';

/** What is sent for a quick service: the trimmed name, the price (0 when empty) and the duration in
 * minutes (30 when empty or 0). Its fields refuse text that is no number before this runs. */
export function quickServiceInput(name: string, price: string, duration: string, language: Language) {
  const minutes = typedNumber(duration, language);
  return {
    name: name.trim(),
    base_price: typedNumberOr(price, language, 0),
    default_duration: minutes === null || minutes === 0 ? 30 : minutes,
  };
}

/** A service created without leaving the appointment form: a name, a price and a duration. */
export function QuickServiceDialog({ onClose, onCreated }: { onClose: () => void; onCreated: (s: Service) => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [name, setName] = useState('');
  const [price, setPrice] = useState('0');
  const [duration, setDuration] = useState('30');
  const [busy, setBusy] = useState(false);
  const create = async () => {
    if (busy) return;
    if (name.trim() === '') {
      toast.error(t('common.error'), t('appointments.serviceNameRequired'));
      return;
    }
    setBusy(true);
    try {
      const s = await createService(quickServiceInput(name, price, duration, language));
      toast.success(t('appointments.serviceCreated'));
      onCreated(s);
    } catch (e) {
      toast.error(t('common.error'), e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={t('appointments.newServiceTitle')}
      size="narrow"
      onClose={onClose}
      onSubmit={() => void create()}
      actions={
        <>
          <Button type="button" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" variant="primary" disabled={name.trim() === '' || busy}>
            {busy ? t('common.loading') : t('common.create')}
          </Button>
        </>
      }
    >
      <Field label={t('appointments.serviceName')} required>
        {(control) => <input {...control} value={name} onChange={(e) => setName(e.target.value)} required />}
      </Field>
      <Field label={t('appointments.servicePrice')}>
        {(control) => <NumberInput {...control} value={price} onChange={setPrice} min={0} />}
      </Field>
      <Field label={t('appointments.serviceDuration')}>
        {(control) => <NumberInput {...control} value={duration} onChange={setDuration} min={0} integer />}
      </Field>
    </Dialog>
  );
}
