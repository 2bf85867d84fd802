import { useEffect, useMemo, useRef, useState } from 'react';
import { unitWord } from '../../lib/labels';
import { useSearchParams } from 'react-router';
import { deleteService, listServiceCategories, listServices, type ServiceWithMaterials } from '../../api/services';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { formatMoney } from '../../lib/moneyFormat';
import { paginateItems } from '../../lib/pagination';
import { Button } from '../../shared/Button';
import { Clip } from '../../shared/Clip';
import { EmptyState, NoResultsEmpty } from '../../shared/EmptyState';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { Pager } from '../../shared/pagination';
import { SearchInput } from '../../shared/SearchInput';
import { TableSkeleton } from '../../shared/Skeleton';
import { usePageData } from '../../shared/usePageData';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { CategoriesDialog } from './CategoriesDialog';
import { MaterialsDialog } from './MaterialsDialog';
import { ServiceFormDialog } from './ServiceFormDialog';
import { capacityTone, countCategories, lowCapacityCount, matchesSearch, quantityLabel } from './servicesView';
import './services.css';

export const SERVICES_PER_PAGE = 20;

/** The entity types whose replicated changes reload the page. */
export const SERVICE_TYPES: ReadonlySet<string> = new Set(['service', 'service_category', 'service_material']);

type Open =
  | { kind: 'new' }
  | { kind: 'edit'; service: ServiceWithMaterials }
  | { kind: 'materials'; service: ServiceWithMaterials }
  | { kind: 'categories' };

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The service catalogue: services with their materials, cost and capacity, and their categories. */
export default function ServicesPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const canEdit = hasPermission('billing:edit');
  const [params, setParams] = useSearchParams();
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [open, setOpen] = useState<Open | null>(null);
  const [banner, setBanner] = useState<string | null>(null);

  const services = usePageData(() => listServices(), 'services', { entities: SERVICE_TYPES });
  const categories = usePageData(() => listServiceCategories(), 'service-categories', { entities: SERVICE_TYPES });
  const all = services.data ?? [];
  const money = (v: number) => formatMoney(v, language);

  // "?action=new" opens the new-service dialog once the services have loaded.
  const linkHandled = useRef(false);
  useEffect(() => {
    if (linkHandled.current || services.data === undefined || params.get('action') !== 'new') return;
    linkHandled.current = true;
    if (canEdit) setOpen({ kind: 'new' });
    const next = new URLSearchParams(params);
    next.delete('action');
    setParams(next, { replace: true });
  }, [services.data, params, setParams, canEdit]);

  const shown = useMemo(() => all.filter((s) => matchesSearch(s, search)), [all, search]);
  const window = paginateItems(shown, SERVICES_PER_PAGE, page);
  const reload = () => {
    services.reload();
    categories.reload();
  };

  const fail = (e: unknown) => {
    const text = translateError(errorText(e), language);
    setBanner(text);
    toast.error(t('common.error'), text);
  };

  const askDelete = (s: ServiceWithMaterials, label: string) => {
    const count = s.materials.length;
    const linked = count === 0 ? '' : ` ${fill(t(count === 1 ? 'services.materialsLinkedOne' : 'services.materialsLinked'), { count })}`;
    confirm({
      title: t('services.deleteService'),
      message: fill(t('services.deleteConfirm'), { name: label }) + linked,
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await deleteService(s.id);
          reload();
          toast.success(fill(t('services.deletedTitle'), { name: label }));
        } catch (e) {
          fail(e);
        }
      },
    });
  };

  const label = (s: ServiceWithMaterials, index: number) =>
    s.name.trim() === '' ? fill(t('services.unnamedService'), { number: window.start + index + 1 }) : s.name;

  return (
    <section className="services-page">
      <header className="page-header services-header">
        <div>
          <h1>{t('services.title')}</h1>
          <p className="muted">{t('services.subtitle')}</p>
        </div>
        {canEdit ? (
          <div className="services-header-actions">
            <Button onClick={() => setOpen({ kind: 'categories' })}>{t('services.manageCategories')}</Button>
            <Button variant="primary" onClick={() => setOpen({ kind: 'new' })}>
              {t('services.newService')}
            </Button>
          </div>
        ) : null}
      </header>

      <div className="services-overview">
        <div className="services-stat">
          <span className="muted">{t('services.totalServices')}</span>
          <strong data-testid="services-total">{all.length}</strong>
        </div>
        <div className="services-stat">
          <span className="muted">{t('services.lowCapacityAlerts')}</span>
          <strong data-testid="services-low" className={lowCapacityCount(all) > 0 ? 'capacity-orange' : undefined}>
            {lowCapacityCount(all)}
          </strong>
        </div>
        <div className="services-stat">
          <span className="muted">{t('services.categories')}</span>
          <strong>{countCategories(all)}</strong>
        </div>
      </div>

      {banner ? (
        <div className="notice notice-error" role="alert">
          <span>{banner}</span>
          <Button size="sm" variant="ghost" aria-label={t('common.close')} onClick={() => setBanner(null)}>
            ×
          </Button>
        </div>
      ) : null}

      <div className="services-toolbar">
        <SearchInput
          value={search}
          onChange={(v) => {
            setSearch(v);
            setPage(0);
          }}
          label={t('services.searchServices')}
          placeholder={t('services.searchServices')}
        />
        {search.trim() !== '' ? <span className="muted">{fill(t('services.searchCount'), { shown: shown.length, total: all.length })}</span> : null}
      </div>

      {services.error !== null ? (
        <LoadFailedBanner message={fill(t('services.loadFailed'), { error: translateError(services.error, language) })} onRetry={reload} />
      ) : services.loading && all.length === 0 ? (
        <TableSkeleton label={t('services.loading')} rows={4} columns={3} />
      ) : all.length === 0 ? (
        <EmptyState
          icon="services"
          title={t('services.noServices')}
          description={t('services.noServicesDesc')}
          action={canEdit ? { label: t('services.createFirst'), onClick: () => setOpen({ kind: 'new' }) } : undefined}
        />
      ) : shown.length === 0 ? (
        <NoResultsEmpty query={search} />
      ) : (
        <>
          <ul className="services-grid" aria-label={t('services.title')}>
            {window.items.map((s, i) => {
              const name = label(s, i);
              return (
                <li key={s.id} className="service-card" data-testid="service-card">
                  <div className="service-card-head">
                    <Clip as="h2" fill>
                      {name}
                    </Clip>
                    {s.category ? <Clip className="badge">{s.category}</Clip> : null}
                  </div>
                  {s.description ? <p className="muted">{s.description}</p> : null}
                  <div className="service-facts">
                    <div>{fill(t('services.duration'), { minutes: s.default_duration ?? 30 })}</div>
                    <div>{fill(t('services.price'), { amount: money(s.base_price) })}</div>
                    <div>{fill(t('services.materialCost'), { amount: money(s.total_material_cost) })}</div>
                    <div className={`capacity-${capacityTone(s.capacity)}`} data-testid="service-capacity">
                      {t('services.capacity')}{' '}
                      {s.capacity === null ? t('services.capacityUnlimited') : fill(t('services.patients'), { count: s.capacity })}
                      {s.limiting_factor ? ` ${fill(t('services.limitedBy'), { item: s.limiting_factor })}` : ''}
                    </div>
                  </div>
                  {s.materials.length > 0 ? (
                    <ul className="service-chips">
                      {s.materials.map((m) => (
                        <Clip as="li" key={m.id} className="chip">
                          {fill(t('services.materialChip'), { quantity: quantityLabel(m.quantity_needed, language), unit: unitWord(t, m.quantity_needed, m.item_unit), name: m.item_name })}
                        </Clip>
                      ))}
                    </ul>
                  ) : null}
                  {canEdit ? (
                    <div className="service-card-actions">
                      <Button size="sm" title={t('services.allocateMaterialsTooltip')} aria-label={`${t('services.materials')}: ${name}`} onClick={() => setOpen({ kind: 'materials', service: s })}>
                        {t('services.materials')}
                      </Button>
                      <Button size="sm" aria-label={`${t('common.edit')}: ${name}`} onClick={() => setOpen({ kind: 'edit', service: s })}>
                        {t('common.edit')}
                      </Button>
                      <Button size="sm" variant="destructive" aria-label={`${t('common.delete')}: ${name}`} onClick={() => askDelete(s, name)}>
                        {t('common.delete')}
                      </Button>
                    </div>
                  ) : null}
                </li>
              );
            })}
          </ul>
          <Pager page={window.page} pageCount={window.pageCount} onChange={setPage} label={t('services.pagination')} />
        </>
      )}

      {open?.kind === 'new' || open?.kind === 'edit' ? (
        <ServiceFormDialog
          service={open.kind === 'edit' ? open.service : null}
          categories={categories.data ?? []}
          onClose={() => setOpen(null)}
          onError={fail}
          onSaved={(created) => {
            reload();
            if (created) setOpen({ kind: 'materials', service: created });
            else setOpen(null);
          }}
        />
      ) : null}
      {open?.kind === 'materials' ? (
        <MaterialsDialog service={open.service} onClose={() => setOpen(null)} onChanged={services.reload} onError={fail} />
      ) : null}
      {open?.kind === 'categories' ? (
        <CategoriesDialog
          onClose={() => setOpen(null)}
          onChanged={reload}
          onError={fail}
        />
      ) : null}
    </section>
  );
}
