import { useState } from 'react';
import { listServices } from '../../api/services';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { Field } from '../../shared/Field';
import { usePageData } from '../../shared/usePageData';
import type { Service } from '../../shell/generated/commands';
import { QuickServiceDialog } from './QuickServiceDialog';

/** The end time of a visit starting at `start` (HH:MM) that lasts `minutes`; past the day's last hour it is 23:59. */
export function endAfter(start: string, minutes: number): string {
  const [h, m] = start.split(':').map(Number);
  const total = h * 60 + m + Math.max(0, Math.round(minutes));
  if (!Number.isFinite(total)) return start;
  const hours = Math.floor(total / 60);
  if (hours > 23) return '23:59';
  return `${String(hours).padStart(2, '0')}:${String(total % 60).padStart(2, '0')}`;
}

interface Props {
  value: string;
  disabled: boolean;
  onChange: (serviceId: string, service: Service | undefined) => void;
}

/** The visit type an edited appointment records, with a quick way to create one. */
export function ServiceTemplateField({ value, disabled, onChange }: Props) {
  const { t } = useLanguage();
  const services = usePageData(() => listServices(), 'booking-services');
  const [quick, setQuick] = useState(false);
  const all = services.data ?? [];
  const choices = all.filter((s) => s.is_active !== 0 || s.id === value);
  return (
    <div className="service-template-field">
      <Field label={t('appointments.serviceTemplate')} hint={t('appointments.serviceTemplateEditHint')}>
        {(control) => (
          <select {...control} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value, all.find((s) => s.id === e.target.value))}>
            <option value="">{t('common.none')}</option>
            {choices.map((s) => (
              <option key={s.id} value={s.id}>
                {fill(t('appointments.serviceTemplateOption'), { name: s.name, minutes: s.default_duration ?? 0 })}
              </option>
            ))}
          </select>
        )}
      </Field>
      {disabled ? null : (
        <Button type="button" onClick={() => setQuick(true)}>
          {t('appointments.quickNewService')}
        </Button>
      )}
      {quick ? (
        <QuickServiceDialog
          onClose={() => setQuick(false)}
          onCreated={(s) => {
            setQuick(false);
            services.reload();
            onChange(s.id, s);
          }}
        />
      ) : null}
    </div>
  );
}
