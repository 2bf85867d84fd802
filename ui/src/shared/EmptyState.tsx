import type { ReactNode } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { fill } from '../i18n/lookup';
import { Icon, type IconName } from './Icon';

export interface EmptyStateProps {
  /** An icon name, or a node drawn as given. */
  icon?: IconName | ReactNode;
  title: string;
  description?: string;
  action?: { label: string; onClick: () => void };
}

export function EmptyState({ icon, title, description, action }: EmptyStateProps) {
  return (
    <div className="empty-state">
      {icon ? (
        <div className="empty-icon" aria-hidden="true">
          {typeof icon === 'string' ? <Icon name={icon} /> : icon}
        </div>
      ) : null}
      <h3>{title}</h3>
      {description ? <p>{description}</p> : null}
      {action ? (
        <button type="button" onClick={action.onClick}>
          {action.label}
        </button>
      ) : null}
    </div>
  );
}

export const EmptyIcons = {
  calendar: 'calendar',
  notes: 'notes',
  invoice: 'invoice',
  document: 'documents',
  bell: 'bell',
  patients: 'patients',
  search: 'search',
  box: 'inventory',
} as const satisfies Record<string, IconName>;

export function NoPatientsEmpty({ onAdd }: { onAdd?: () => void }) {
  const { t } = useLanguage();
  return (
    <EmptyState
      icon={EmptyIcons.patients}
      title={t('empty.noPatientsTitle', 'No patients yet')}
      description={t('empty.noPatientsDesc', 'Get started by adding your first patient to the system.')}
      action={onAdd ? { label: t('empty.addPatient', 'Add Patient'), onClick: onAdd } : undefined}
    />
  );
}

export function NoResultsEmpty({ query }: { query: string }) {
  const { t } = useLanguage();
  return (
    <EmptyState
      icon={EmptyIcons.search}
      title={t('empty.noResultsTitle', 'No results found')}
      description={fill(t('empty.noResultsDesc', 'No matches found for "{query}". Try adjusting your search terms.'), { query })}
    />
  );
}

export function NoTreatmentPlansEmpty({ onAdd }: { onAdd?: () => void }) {
  const { t } = useLanguage();
  return (
    <EmptyState
      icon={EmptyIcons.notes}
      title={t('empty.noTreatmentPlansTitle', 'No treatment plans yet')}
      description={t('empty.noTreatmentPlansDesc', 'Treatment plans for a patient will appear here once created.')}
      action={onAdd ? { label: t('empty.addTreatmentPlan', 'New Treatment Plan'), onClick: onAdd } : undefined}
    />
  );
}
