// The one page of the templates with lines (prescription templates with their medications, treatment
// plan templates with their milestones and materials): its store reads the templates and the stock
// items their lines may name, and keeps the template the dialog edits following the reloaded row.
import { useState, type ReactNode } from 'react';
import { materialChoices } from '../../api/services';
import { useLanguage } from '../../i18n/LanguageProvider';
import { Button } from '../../shared/Button';
import { CardCatalogue } from '../../shared/CardCatalogue';
import { EmptyState } from '../../shared/EmptyState';
import { usePageData } from '../../shared/usePageData';
import { useAccess } from '../../shell/providers/AccessProvider';
import type { InventoryItemView } from '../../shell/generated/commands';
import { TemplateCard } from './TemplateCard';
import { TEMPLATES_PER_PAGE, matchesTemplate } from './templateView';
import './templates.css';

interface TemplateRow {
  id: string;
  name: string;
  description: string | null;
  diagnosis: string | null;
}

/** The templates, the stock items to pick from, and which template the dialog edits (null: a new one). */
export function useTemplateStore<T extends TemplateRow>(load: () => Promise<T[]>, key: string, itemsKey: string, entities: ReadonlySet<string>) {
  const [dialog, setDialog] = useState<{ template: T | null } | null>(null);
  const templates = usePageData(load, key, { entities });
  const inventory = usePageData(() => materialChoices(), itemsKey);
  const all = templates.data ?? [];
  // The edit dialog follows the reloaded row, so line changes show at once.
  const editing = dialog?.template ? (all.find((x) => x.id === dialog.template?.id) ?? dialog.template) : null;
  return { templates, items: inventory.data ?? [], dialog, setDialog, editing };
}

export interface TemplateLinesKind<T extends TemplateRow> {
  /** The texts' area: `<area>.templatesTitle`, `.newTemplate`, `.searchTemplates`, … */
  area: 'prescriptions' | 'treatmentPlans';
  permission: string;
  load: () => Promise<T[]>;
  pageKey: string;
  itemsKey: string;
  entities: ReadonlySet<string>;
  testId: string;
  /** The text key (in the area) of the empty catalogue's action, given whether the member may create; null for none. */
  emptyAction: (canCreate: boolean) => string | null;
  lead?: (x: T) => ReactNode;
  badges: (x: T) => ReactNode;
  /** The template's lists, shown while its card is open. */
  lines: (x: T, items: InventoryItemView[], onChanged: () => void) => ReactNode;
  dialog: (template: T | null, items: InventoryItemView[], onClose: () => void, onChanged: () => void) => ReactNode;
}

export function TemplateLinesPage<T extends TemplateRow>({ kind }: { kind: TemplateLinesKind<T> }) {
  const { t } = useLanguage();
  const { hasPermission } = useAccess();
  const canCreate = hasPermission(kind.permission);
  const { templates, items, dialog, setDialog, editing } = useTemplateStore(kind.load, kind.pageKey, kind.itemsKey, kind.entities);
  const create = () => setDialog({ template: null });
  const text = (key: string) => t(`${kind.area}.${key}`);
  const emptyAction = kind.emptyAction(canCreate);

  return (
    <section className="templates-page">
      <header className="page-header">
        <div>
          <h1>{text('templatesTitle')}</h1>
          <p className="muted">{text('templatesSubtitle')}</p>
        </div>
        {canCreate ? (
          <Button variant="primary" onClick={create}>
            {text('newTemplate')}
          </Button>
        ) : null}
      </header>
      <CardCatalogue
        list={templates}
        matches={matchesTemplate}
        perPage={TEMPLATES_PER_PAGE}
        searchLabel={text('searchTemplates')}
        pagerLabel={text('pagination')}
        empty={<EmptyState icon="documents" title={text('emptyTitle')} description={text('emptyDesc')} action={emptyAction === null ? undefined : { label: text(emptyAction), onClick: create }} />}
        card={(x, open, toggle) => (
          <TemplateCard
            key={x.id}
            testId={kind.testId}
            name={x.name}
            description={x.description}
            diagnosis={x.diagnosis}
            lead={kind.lead?.(x)}
            badges={kind.badges(x)}
            detailsText={text('details')}
            diagnosisText={text('diagnosis')}
            open={open}
            toggle={toggle}
            onEdit={() => setDialog({ template: x })}
          >
            {kind.lines(x, items, templates.reload)}
          </TemplateCard>
        )}
      />
      {dialog ? kind.dialog(editing, items, () => setDialog(null), templates.reload) : null}
    </section>
  );
}
