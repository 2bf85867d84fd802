import { useLanguage } from '../i18n/LanguageProvider';
import { specialtyOptions } from '../lib/specialties';

export function SpecialtySelect({ id, value, onChange }: { id?: string; value: string; onChange: (id: string) => void }) {
  const { t } = useLanguage();
  return (
    <select id={id} value={value} onChange={(e) => onChange(e.target.value)}>
      {specialtyOptions(value).map((s) => (
        <option key={s} value={s}>
          {t(`specialty.${s}`, s)}
        </option>
      ))}
    </select>
  );
}
