import type { ReactNode } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { fill } from '../i18n/lookup';
import { Button } from './Button';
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
      <h2 className="empty-title">{title}</h2>
      {description ? <p>{description}</p> : null}
      {action ? (
        <Button variant="primary" onClick={action.onClick}>
          {action.label}
        </Button>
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
      title={t('empty.noPatientsTitle')}
      description={t('empty.noPatientsDesc')}
      action={onAdd ? { label: t('empty.addPatient'), onClick: onAdd } : undefined}
    />
  );
}

export function NoResultsEmpty({ query }: { query: string }) {
  const { t } = useLanguage();
  return (
    <EmptyState
      icon={EmptyIcons.search}
      title={t('empty.noResultsTitle')}
      description={fill(t('empty.noResultsDesc'), { query })}
    />
  );
}
