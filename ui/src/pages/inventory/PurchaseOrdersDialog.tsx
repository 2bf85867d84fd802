import { useEffect, useRef, useState } from 'react';
import { listItems, type InventoryItemView } from '../../api/inventory';
import {
  createPurchaseOrder,
  deletePurchaseOrder,
  listPurchaseOrders,
  orderLines,
  orderTotal,
  receiptConflicts,
  receivePurchaseOrder,
  updatePurchaseOrder,
  type OrderLine,
  type POReceiptConflict,
  type PurchaseOrder,
} from '../../api/purchasing';
import type { Language } from '../../i18n/catalogue';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill, pluralText } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { changedFields } from '../../lib/changedFields';
import { formatDate } from '../../lib/dates';
import { formatMoney } from '../../lib/moneyFormat';
import { formatNumberText, typedNumber } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { NumberInput } from '../../shared/NumberInput';
import { Pager } from '../../shared/pagination';
import { SetAsideNotice } from '../../shared/SetAsideNotice';
import { fieldsReadable } from '../../shared/typedField';
import { usePageData } from '../../shared/usePageData';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { quantityText, stampText } from './inventoryText';

export const ORDER_PAGE_SIZE = 15;
const ORDER_TYPES: ReadonlySet<string> = new Set(['purchase_order', 'inventory_transaction', 'inventory_item']);
const EDITABLE_STATUSES = ['draft', 'ordered', 'cancelled'] as const;

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function todayIso(): string {
  const d = new Date();
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** An order line as typed: quantity and cost as the member wrote them. */
interface LineForm {
  item_id: string;
  name: string | null;
  quantity: string;
  unit_cost: string;
}

interface Form {
  id: string | null;
  vendor: string;
  status: string;
  orderDate: string;
  expectedDate: string;
  notes: string;
  lines: LineForm[];
  /** The lines as stored, sent unchanged while the order is locked. */
  storedLines: OrderLine[];
  locked: boolean;
  cancelled: boolean;
  /** What the edited order held when it was opened, for sending only the changed fields. */
  start: Start | null;
}

type Start = {
  vendor: string | null;
  status: string;
  order_date: string | null;
  expected_date: string | null;
  notes: string | null;
};

const EMPTY_FORM: Form = { id: null, vendor: '', status: 'ordered', orderDate: '', expectedDate: '', notes: '', lines: [], storedLines: [], locked: false, cancelled: false, start: null };

const lineFormOf = (l: OrderLine, language: Language): LineForm => ({
  item_id: l.item_id,
  name: l.name,
  quantity: formatNumberText(l.quantity, language),
  unit_cost: l.unit_cost === null ? '' : formatNumberText(l.unit_cost, language),
});

type TypedLine = Omit<OrderLine, 'quantity'> & { quantity: number | null };

/** The typed lines as stored: an empty cost is none, an empty quantity stays empty (and is refused). */
const typedLines = (lines: readonly LineForm[], language: Language): TypedLine[] =>
  lines.map((l) => ({ item_id: l.item_id, name: l.name, quantity: typedNumber(l.quantity, language), unit_cost: typedNumber(l.unit_cost, language) }));

const counted = (l: TypedLine): l is OrderLine => l.quantity !== null && l.quantity > 0;

function formOf(o: PurchaseOrder, language: Language): Form {
  return {
    id: o.id,
    vendor: o.vendor ?? '',
    status: o.status,
    orderDate: (o.order_date ?? '').slice(0, 10),
    expectedDate: (o.expected_date ?? '').slice(0, 10),
    notes: o.notes ?? '',
    lines: orderLines(o).map((l) => lineFormOf(l, language)),
    storedLines: orderLines(o),
    locked: o.status === 'received' || o.has_delivery,
    cancelled: o.status === 'cancelled',
    start: {
      vendor: o.vendor ?? null,
      status: o.status,
      order_date: o.order_date ? o.order_date.slice(0, 10) : null,
      expected_date: o.expected_date ? o.expected_date.slice(0, 10) : null,
      notes: o.notes ?? null,
    },
  };
}

const orNull = (s: string) => (s.trim() === '' ? null : s.trim());

/** Purchase orders: the list with receipt notices, the order form, receiving and deleting. */
export function PurchaseOrdersDialog({ onClose, onStockChanged }: { onClose: () => void; onStockChanged: () => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const [page, setPage] = useState(0);
  const [form, setForm] = useState<Form>(EMPTY_FORM);
  const [busy, setBusy] = useState(false);
  const orders = usePageData(() => listPurchaseOrders(page * ORDER_PAGE_SIZE, ORDER_PAGE_SIZE), `orders\n${page}`, { entities: ORDER_TYPES });
  const items = usePageData(async () => (await listItems({ kind: 'all' }, 0, 500)).items, 'order-items', { entities: ORDER_TYPES });
  const notices = usePageData(() => receiptConflicts().catch(() => [] as POReceiptConflict[]), 'order-notices', { entities: ORDER_TYPES });
  const itemList: InventoryItemView[] = items.data ?? [];
  // A new line starts at the item's own cost.
  const costText = (item: InventoryItemView | undefined) => (item ? formatNumberText(item.cost_per_unit, language) : '');
  const itemName = (l: { item_id: string; name: string | null }) => itemList.find((i) => i.id === l.item_id)?.name ?? l.name ?? l.item_id;
  const lineCount = (n: number) => pluralText(t, 'inventory.poLineCount', n);
  const summary = (o: PurchaseOrder) => {
    const lines = orderLines(o);
    return `${o.vendor ?? t('inventory.noVendor')} · ${lineCount(lines.length)} · ${formatMoney(orderTotal(lines), language)}`;
  };
  const reload = () => {
    orders.reload();
    notices.reload();
  };
  useEffect(() => {
    if (orders.error) toast.error(t('common.error'), `${t('inventory.loadPurchaseOrdersFailed')}: ${orders.error}`);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once per failure
  }, [orders.error]);

  const run = async (action: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    try {
      await action();
    } catch (e) {
      toast.error(t('common.error'), translateError(errorText(e), language));
    } finally {
      setBusy(false);
    }
  };

  const linesForm = useRef<HTMLDivElement>(null);
  const checkedLines = (): OrderLine[] | null => {
    const typed = form.lines.filter((l) => l.item_id !== '').map((l) => ({ ...l, name: itemName(l) }));
    if (typed.length === 0) {
      toast.error(t('common.error'), t('inventory.poNeedsLines'));
      return null;
    }
    if (!fieldsReadable(linesForm.current)) return null;
    const lines = typedLines(typed, language);
    const below = lines.filter((l) => l.quantity !== null && l.quantity < 0);
    if (below.length > 0) {
      toast.error(t('common.error'), fill(t('inventory.poLineNegativeQuantity'), { items: below.map((l) => itemName(l)).join(', ') }));
      return null;
    }
    const empty = lines.filter((l) => !counted(l));
    if (empty.length > 0) {
      toast.error(t('common.error'), fill(t('inventory.poLineNeedsQuantity'), { items: empty.map((l) => itemName(l)).join(', ') }));
      return null;
    }
    return lines.filter(counted);
  };

  const save = () =>
    run(async () => {
      const lines = form.locked ? form.storedLines : checkedLines();
      if (!lines) return;
      if (form.id === null) {
        await createPurchaseOrder({ vendor: orNull(form.vendor), status: 'ordered', order_date: todayIso(), expected_date: null, notes: null, lines });
        toast.success(t('inventory.poCreated'));
      } else {
        const edited: Start = {
          vendor: orNull(form.vendor),
          status: form.status,
          order_date: orNull(form.orderDate),
          expected_date: orNull(form.expectedDate),
          notes: orNull(form.notes),
        };
        await updatePurchaseOrder(form.id, { ...changedFields<Start>(form.start, edited), lines });
        toast.success(t('inventory.poUpdated'));
      }
      setForm(EMPTY_FORM);
      reload();
    });

  const askReceive = (o: PurchaseOrder) =>
    confirm({
      title: t('inventory.receivePoTitle'),
      message: `${summary(o)}\n${t('inventory.receivePoConfirm')}`,
      confirmText: t('inventory.receive'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        run(async () => {
          const r = await receivePurchaseOrder(o.id);
          toast.success(t('inventory.poReceived'));
          if (r.skipped_lines.length > 0)
            toast.warning(
              t('inventory.receiveSkippedTitle'),
              fill(t('inventory.receiveSkippedLines'), { lines: r.skipped_lines.map((s) => `${s.item_name} (x${quantityText(s.quantity, language)})`).join(', ') }),
            );
          reload();
          onStockChanged();
        }),
    });

  const askDelete = (o: PurchaseOrder) =>
    confirm({
      title: t('inventory.deletePo'),
      message: t('inventory.deletePoConfirm'),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        run(async () => {
          await deletePurchaseOrder(o.id);
          if (form.id === o.id) setForm(EMPTY_FORM);
          reload();
        }),
    });

  const setLine = (k: number, patch: Partial<LineForm>) => setForm((f) => ({ ...f, lines: f.lines.map((l, i) => (i === k ? { ...l, ...patch } : l)) }));
  const addLine = () => {
    if (form.locked) return;
    const first = itemList[0];
    setForm((f) => ({ ...f, lines: [...f.lines, { item_id: first?.id ?? '', name: first?.name ?? null, quantity: '1', unit_cost: costText(first) }] }));
  };

  const noticeOf = (id: string) => (notices.data ?? []).find((n) => n.purchase_order_id === id);
  const rows = orders.data?.purchase_orders ?? [];
  const pageCount = Math.max(1, Math.ceil((orders.data?.total ?? 0) / ORDER_PAGE_SIZE));

  // Escape leaves an edit in progress first; a second press closes the dialog.
  const escape = () => (form.id !== null ? setForm(EMPTY_FORM) : onClose());
  const noticeLine = (d: POReceiptConflict['differences'][number]) =>
    fill(t('inventory.poSetAside.receivedTwiceLine'), {
      item: d.item_name,
      counted: quantityText(d.counted_quantity, language),
      countedAt: d.counted_at ? stampText(d.counted_at, language) : d.counted_at,
      setAside: quantityText(d.set_aside_quantity, language),
      setAsideAt: d.set_aside_at ? stampText(d.set_aside_at, language) : d.set_aside_at,
    });

  return (
    <Dialog title={t('inventory.purchaseOrders')} size="wide" onClose={escape} actions={<Button onClick={onClose}>{t('common.close')}</Button>}>
      {orders.error ? <LoadFailedBanner message={`${t('inventory.loadPurchaseOrdersFailed')}: ${orders.error}`} onRetry={reload} /> : null}
      <section aria-label={form.id === null ? t('inventory.newPurchaseOrder') : t('inventory.editPurchaseOrder')} className="po-form">
        <h2 className="inventory-subtitle">{form.id === null ? t('inventory.newPurchaseOrder') : t('inventory.editPurchaseOrder')}</h2>
        <Field label={t('inventory.vendor')}>{(c) => <input {...c} value={form.vendor} onChange={(e) => setForm({ ...form, vendor: e.target.value })} />}</Field>
        {form.id !== null ? (
          <>
            <Field label={t('inventory.orderDate')}>{(c) => <input {...c} type="date" value={form.orderDate} onChange={(e) => setForm({ ...form, orderDate: e.target.value })} />}</Field>
            <Field label={t('inventory.expectedDate')}>
              {(c) => <input {...c} type="date" value={form.expectedDate} onChange={(e) => setForm({ ...form, expectedDate: e.target.value })} />}
            </Field>
            {!form.locked && !form.cancelled ? (
              <Field label={t('inventory.status')}>
                {(c) => (
                  <select {...c} value={form.status} onChange={(e) => setForm({ ...form, status: e.target.value })}>
                    {EDITABLE_STATUSES.map((s) => (
                      <option key={s} value={s}>
                        {t(`inventory.poStatus.${s}`)}
                      </option>
                    ))}
                  </select>
                )}
              </Field>
            ) : null}
            <Field label={t('inventory.poNotes')}>{(c) => <textarea {...c} value={form.notes} onChange={(e) => setForm({ ...form, notes: e.target.value })} />}</Field>
          </>
        ) : null}
        {form.cancelled ? (
          <p className="muted">
            {t('inventory.poCancelledCannotReopen')}{' '}
            <Button size="sm" disabled={busy} onClick={() => setForm({ ...EMPTY_FORM, vendor: form.vendor, lines: form.lines.map((l) => ({ ...l })) })}>
              {t('inventory.poCopyToNew')}
            </Button>
          </p>
        ) : null}
        {form.locked ? (
          <>
            <p className="muted">{t('inventory.poReceivedLinesLocked')}</p>
            <ul>
              {form.storedLines.map((l, k) => (
                <li key={k}>{`${itemName(l)} · ${quantityText(l.quantity, language)} · ${l.unit_cost === null ? '—' : formatMoney(l.unit_cost, language)}`}</li>
              ))}
            </ul>
          </>
        ) : (
          <div className="po-lines" ref={linesForm}>
            {itemList.length === 0 ? <p className="muted">{t('inventory.poNeedsInventoryItems')}</p> : null}
            {form.lines.map((l, k) => (
              <div className="po-line" key={k}>
                <Field label={t('inventory.item')}>
                  {(c) => (
                    <select
                      {...c}
                      value={l.item_id}
                      onChange={(e) => {
                        const item = itemList.find((i) => i.id === e.target.value);
                        setLine(k, { item_id: e.target.value, name: item?.name ?? null, unit_cost: costText(item) });
                      }}
                    >
                      {itemList.map((i) => (
                        <option key={i.id} value={i.id}>
                          {i.name}
                        </option>
                      ))}
                    </select>
                  )}
                </Field>
                <Field label={t('inventory.poQuantity')}>
                  {(c) => <NumberInput {...c} min={0} value={l.quantity} onChange={(v) => setLine(k, { quantity: v })} />}
                </Field>
                <Field label={t('inventory.unitCost')}>
                  {(c) => <NumberInput {...c} min={0} value={l.unit_cost} onChange={(v) => setLine(k, { unit_cost: v })} />}
                </Field>
                <Button size="sm" aria-label={`${t('inventory.poRemoveLine')}: ${itemName(l)}`} onClick={() => setForm((f) => ({ ...f, lines: f.lines.filter((_, i) => i !== k) }))}>
                  ×
                </Button>
              </div>
            ))}
            <Button size="sm" onClick={addLine} disabled={busy || itemList.length === 0}>
              {`+ ${t('inventory.addLine')}`}
            </Button>
          </div>
        )}
        <div className="po-form-actions">
          {form.id !== null ? (
            <Button onClick={() => setForm(EMPTY_FORM)} disabled={busy}>
              {t('common.cancel')}
            </Button>
          ) : null}
          <Button variant="primary" onClick={() => void save()} disabled={busy || (form.id === null && form.lines.length === 0)}>
            {form.id === null ? t('inventory.poCreate') : t('common.save')}
          </Button>
        </div>
      </section>

      <h2 className="inventory-subtitle">{t('inventory.purchaseOrders')}</h2>
      {rows.length === 0 && !orders.loading ? <p className="muted">{t('inventory.noPurchaseOrders')}</p> : null}
      <ul className="po-list">
        {rows.map((o) => {
          const lines = orderLines(o);
          const notice = noticeOf(o.id);
          return (
            <li key={o.id} className="po-row" data-status={o.status}>
              <div className="po-row-head">
                <strong>{o.vendor ?? t('inventory.noVendor')}</strong>
                <span className="muted">
                  {`${lineCount(lines.length)} · ${formatMoney(orderTotal(lines), language)}`}
                  {o.received_date ? ` · ${fill(t('inventory.receivedOn'), { date: formatDate(o.received_date, language) })}` : ''}
                </span>
                <span className={`inventory-badge po-status-${o.status}`}>{t(`inventory.poStatus.${o.status}`)}</span>
                <span className="inventory-actions">
                  <Button size="sm" disabled={busy} onClick={() => setForm(formOf(o, language))} aria-label={`${t('common.edit')}: ${o.vendor ?? t('inventory.noVendor')}`}>
                    {t('common.edit')}
                  </Button>
                  {o.status !== 'received' && o.status !== 'cancelled' ? (
                    <Button size="sm" disabled={busy} onClick={() => askReceive(o)} aria-label={`${t('inventory.receive')}: ${o.vendor ?? t('inventory.noVendor')}`}>
                      {t('inventory.receive')}
                    </Button>
                  ) : null}
                  {!o.has_delivery ? (
                    <Button size="sm" variant="destructive" disabled={busy} onClick={() => askDelete(o)} aria-label={`${t('common.delete')}: ${o.vendor ?? t('inventory.noVendor')}`}>
                      {t('common.delete')}
                    </Button>
                  ) : null}
                </span>
              </div>
              {notice && notice.differences.length > 0 ? (
                <SetAsideNotice
                  title={t('inventory.poSetAside.receivedTwiceTitle')}
                  message={t('inventory.poSetAside.receivedTwiceBody')}
                  items={notice.differences.map(noticeLine)}
                  action={t('inventory.poSetAside.receivedTwiceAction')}
                />
              ) : null}
              {notice?.cancelled_holding_stock ? (
                <SetAsideNotice title={t('inventory.poSetAside.cancelledReceivedTitle')} message={t('inventory.poSetAside.cancelledReceivedBody')} />
              ) : null}
            </li>
          );
        })}
      </ul>
      <Pager page={page} pageCount={pageCount} onChange={setPage} label={t('inventory.poPagination')} />
    </Dialog>
  );
}
