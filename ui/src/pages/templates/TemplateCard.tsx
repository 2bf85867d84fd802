import type { ReactNode } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { Button } from '../../shared/Button';

export interface TemplateCardProps {
  testId: string;
  name: string;
  description: string | null;
  diagnosis: string | null;
  /** Shown in the head before the name (a colour dot) and after it (badges). */
  lead?: ReactNode;
  badges: ReactNode;
  /** The texts of the details button and of the diagnosis line. */
  detailsText: string;
  diagnosisText: string;
  open: boolean;
  toggle: () => void;
  onEdit: () => void;
  /** The template's lists, shown while the card is open. */
  children: ReactNode;
}

/** One template of a catalogue: its head with badges, its description, and its details when unfolded. */
export function TemplateCard({ testId, name, description, diagnosis, lead, badges, detailsText, diagnosisText, open, toggle, onEdit, children }: TemplateCardProps) {
  const { t } = useLanguage();
  return (
    <li className="template-card" data-testid={testId}>
      <div className="template-card-head" onClick={toggle}>
        {lead}
        <h2>{name}</h2>
        {badges}
      </div>
      {description ? <p className="muted">{description}</p> : null}
      <div className="template-card-actions">
        <Button size="sm" aria-expanded={open} aria-label={`${open ? t('common.close') : detailsText}: ${name}`} onClick={toggle}>
          {open ? t('common.close') : detailsText}
        </Button>
        <Button size="sm" aria-label={`${t('common.edit')}: ${name}`} onClick={onEdit}>
          {t('common.edit')}
        </Button>
      </div>
      {open ? (
        <div className="template-details">
          {diagnosis ? <p>{`${diagnosisText}: ${diagnosis}`}</p> : null}
          {children}
        </div>
      ) : null}
    </li>
  );
}
