import { useEffect, useState } from 'react';
import { inventoryCategoryLabel, quantityWithUnit } from '../../lib/labels';
import { deleteItem, listCategories, listItems, type InventoryItemView, type ItemListMode } from '../../api/inventory';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill, pluralText } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { Button } from '../../shared/Button';
import { DataTable, type Column } from '../../shared/DataTable';
import { EmptyState, NoResultsEmpty } from '../../shared/EmptyState';
import { CheckField } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { SearchInput } from '../../shared/SearchInput';
import { TableSkeleton } from '../../shared/Skeleton';
import { usePageData } from '../../shared/usePageData';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { ExpiryPanel } from './ExpiryPanel';
import { AdjustStockDialog, ItemFormDialog } from './ItemDialogs';
import { ItemDetailDialog } from './ItemDetailDialog';
import { CategoriesDialog, LocationsDialog } from './ManageDialogs';
import { PurchaseOrdersDialog } from './PurchaseOrdersDialog';
import { quantityText, statusKey } from './inventoryText';
import './inventory.css';

export const PAGE_SIZE = 25;
export const SEARCH_DELAY_MS = 300;

/** The entity types whose replicated changes reload the page. */
export const INVENTORY_TYPES: ReadonlySet<string> = new Set([
  'inventory_item',
  'inventory_category',
  'inventory_location',
  'inventory_transaction',
  'inventory_lot',
  'inventory_stock',
]);

type Tab = 'items' | 'expiry';
type Open =
  | { kind: 'new' }
  | { kind: 'edit'; item: InventoryItemView }
  | { kind: 'adjust'; item: InventoryItemView }
  | { kind: 'detail'; item: InventoryItemView }
  | { kind: 'categories' }
  | { kind: 'locations' }
  | { kind: 'orders' };

export default function InventoryPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const canManage = hasPermission('inventory:manage');

  const [tab, setTab] = useState<Tab>('items');
  const [searchText, setSearchText] = useState('');
  const [query, setQuery] = useState('');
  const [categoryId, setCategoryId] = useState('');
  const [lowOnly, setLowOnly] = useState(false);
  const [page, setPage] = useState(0);
  const [open, setOpen] = useState<Open | null>(null);

  useEffect(() => {
    if (searchText === query) return;
    const timer = setTimeout(() => {
      setQuery(searchText);
      setPage(0);
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [searchText, query]);

  const mode: ItemListMode =
    query.trim() !== ''
      ? { kind: 'search', query }
      : lowOnly
        ? { kind: 'low' }
        : categoryId !== ''
          ? { kind: 'category', categoryId }
          : { kind: 'all' };
  const list = usePageData(() => listItems(mode, page * PAGE_SIZE, PAGE_SIZE), `${JSON.stringify(mode)}\n${page}`, { entities: INVENTORY_TYPES });
  const categories = usePageData(() => listCategories(), 'categories', { entities: INVENTORY_TYPES });
  const rows = list.data?.items ?? [];
  const total = list.data?.total ?? 0;
  const pageCount = Math.max(1, Math.ceil(total / PAGE_SIZE));
  const reload = () => {
    list.reload();
    categories.reload();
  };

  const askDelete = (item: InventoryItemView) => {
    confirm({
      title: t('inventory.deleteItem'),
      message: fill(t('inventory.deleteItemConfirm'), { name: item.name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await deleteItem(item.id);
          toast.success(t('inventory.itemDeleted'), t('inventory.itemDeletedDesc'));
          reload();
        } catch (e) {
          toast.error(t('inventory.deleteFailed'), translateError(e instanceof Error ? e.message : String(e), language));
        }
      },
    });
  };

  const columns: Column<InventoryItemView>[] = [
    {
      key: 'name',
      header: t('inventory.item'),
      grow: true,
      cell: (i) => (
        <>
          <span className="inventory-item-name">{i.name}</span>
          {i.sku ? <span className="muted"> · {i.sku}</span> : null}
        </>
      ),
    },
    {
      key: 'category',
      header: t('inventory.category'),
      cell: (i) =>
        i.category_name ? (
          <span className="inventory-category">
            <span className="inventory-swatch" style={{ background: i.category_color ?? undefined }} aria-hidden="true" />
            {inventoryCategoryLabel(t, i.category_id, i.category_name)}
          </span>
        ) : (
          <span className="muted">{t('inventory.uncategorized')}</span>
        ),
    },
    {
      key: 'stock',
      header: t('inventory.stock'),
      align: 'end',
      cell: (i) => quantityWithUnit(t, quantityText(i.quantity_in_stock, language), i.quantity_in_stock, i.unit),
    },
    {
      key: 'reserved',
      header: t('inventory.reserved'),
      align: 'end',
      cell: (i) => quantityText(i.reserved_quantity ?? 0, language),
    },
    {
      key: 'status',
      header: t('inventory.status'),
      cell: (i) => <span className={`inventory-status inventory-status-${i.stock_status.toLowerCase()}`}>{t(statusKey(i.stock_status))}</span>,
    },
    {
      key: 'actions',
      header: t('inventory.actions'),
      align: 'end',
      className: 'inventory-actions',
      cell: (i) => (
        <>
          <Button size="sm" onClick={() => setOpen({ kind: 'detail', item: i })} aria-label={`${t('inventory.details')}: ${i.name}`}>
            {t('inventory.details')}
          </Button>
          {canManage ? (
            <>
              <Button size="sm" onClick={() => setOpen({ kind: 'adjust', item: i })} aria-label={`${t('inventory.adjustStock')}: ${i.name}`}>
                {t('inventory.adjustStock')}
              </Button>
              <Button size="sm" onClick={() => setOpen({ kind: 'edit', item: i })} aria-label={`${t('common.edit')}: ${i.name}`}>
                {t('common.edit')}
              </Button>
              <Button size="sm" variant="destructive" onClick={() => askDelete(i)} aria-label={`${t('common.delete')}: ${i.name}`}>
                {t('common.delete')}
              </Button>
            </>
          ) : null}
        </>
      ),
    },
  ];

  const searching = query.trim() !== '';
  return (
    <section className="inventory-page">
      <header className="page-header inventory-header">
        <div>
          <h1>{t('inventory.title')}</h1>
          <p className="muted">{t('inventory.pageSubtitle')}</p>
        </div>
        <div className="inventory-header-actions">
          <Button onClick={() => setOpen({ kind: 'orders' })}>{t('inventory.purchaseOrders')}</Button>
        </div>
        {canManage ? (
          <div className="inventory-header-actions">
            <Button onClick={() => setOpen({ kind: 'categories' })}>{t('inventory.manageCategories')}</Button>
            <Button onClick={() => setOpen({ kind: 'locations' })}>{t('inventory.manageLocations')}</Button>
            <Button variant="primary" onClick={() => setOpen({ kind: 'new' })}>
              {t('inventory.addItem')}
            </Button>
          </div>
        ) : null}
      </header>

      <div className="inventory-tabs" role="tablist" aria-label={t('inventory.title')}>
        <button type="button" role="tab" aria-selected={tab === 'items'} className={tab === 'items' ? 'active' : undefined} onClick={() => setTab('items')}>
          {t('inventory.tabItems')}
        </button>
        <button type="button" role="tab" aria-selected={tab === 'expiry'} className={tab === 'expiry' ? 'active' : undefined} onClick={() => setTab('expiry')}>
          {t('inventory.tabExpiry')}
        </button>
      </div>

      {tab === 'expiry' ? (
        <ExpiryPanel />
      ) : (
        <>
          <div className="inventory-toolbar">
            <SearchInput value={searchText} onChange={setSearchText} label={t('inventory.searchLabel')} placeholder={t('inventory.searchPlaceholder')} />
            <label className="inventory-filter">
              <span className="sr-only">{t('inventory.category')}</span>
              <select
                aria-label={t('inventory.category')}
                value={categoryId}
                onChange={(e) => {
                  setCategoryId(e.target.value);
                  setPage(0);
                }}
              >
                <option value="">{t('inventory.allCategories')}</option>
                {(categories.data ?? []).map((c) => (
                  <option key={c.id} value={c.id}>
                    {inventoryCategoryLabel(t, c.id, c.name)}
                  </option>
                ))}
              </select>
            </label>
            <CheckField
              label={t('inventory.lowStockOnly')}
              checked={lowOnly}
              onChange={(v) => {
                setLowOnly(v);
                setPage(0);
              }}
            />
          </div>

          {list.error !== null ? (
            <LoadFailedBanner message={`${t('inventory.loadFailed')}: ${translateError(list.error, language)}`} onRetry={list.reload} />
          ) : list.loading && rows.length === 0 ? (
            <TableSkeleton label={t('inventory.loading')} rows={5} columns={6} />
          ) : rows.length === 0 ? (
            searching ? (
              <NoResultsEmpty query={query} />
            ) : (
              <EmptyState
                icon="inventory"
                title={t('inventory.noItems')}
                description={t('inventory.noItemsDesc')}
                action={canManage ? { label: t('inventory.addFirst'), onClick: () => setOpen({ kind: 'new' }) } : undefined}
              />
            )
          ) : (
            <DataTable
              label={t('inventory.title')}
              className="inventory-table"
              columns={columns}
              rows={rows}
              rowKey={(i) => i.id}
              busy={list.loading}
              total={pluralText(t, 'inventory.itemTotal', total)}
              pager={{ page, pageCount, onChange: setPage, label: t('inventory.pagination') }}
            />
          )}
        </>
      )}

      {open?.kind === 'new' || open?.kind === 'edit' ? (
        <ItemFormDialog
          item={open.kind === 'edit' ? open.item : null}
          categories={categories.data ?? []}
          onClose={() => setOpen(null)}
          onSaved={() => {
            setOpen(null);
            reload();
          }}
        />
      ) : null}
      {open?.kind === 'adjust' ? (
        <AdjustStockDialog
          item={open.item}
          onClose={() => setOpen(null)}
          onSaved={() => {
            setOpen(null);
            reload();
          }}
        />
      ) : null}
      {open?.kind === 'detail' ? <ItemDetailDialog item={open.item} canManage={canManage} onClose={() => setOpen(null)} onChanged={reload} /> : null}
      {open?.kind === 'categories' ? <CategoriesDialog onClose={() => setOpen(null)} onChanged={reload} /> : null}
      {open?.kind === 'locations' ? <LocationsDialog onClose={() => setOpen(null)} /> : null}
      {open?.kind === 'orders' ? <PurchaseOrdersDialog onClose={() => setOpen(null)} onStockChanged={reload} /> : null}
    </section>
  );
}
