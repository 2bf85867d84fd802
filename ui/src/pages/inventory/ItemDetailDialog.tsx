import { useRef, useState } from 'react';
import {
  createLot,
  deleteLot,
  itemHistory,
  itemLots,
  listLocations,
  setStockAtLocation,
  stockByLocation,
  voidMovement,
  type InventoryItemView,
  type InventoryLot,
  type InventoryMovementView,
} from '../../api/inventory';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { formatDate } from '../../lib/dates';
import { typedNumber } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { DataTable, type Column } from '../../shared/DataTable';
import { DateInput } from '../../shared/DateInput';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { fieldsReadable } from '../../shared/typedField';
import { usePageData } from '../../shared/usePageData';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { INVENTORY_TYPES } from './InventoryPage';
import { movementKey, quantityText, stampText } from './inventoryText';

export const HISTORY_PAGE = 20;

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** One item's movement history, its spread over locations and its lots. */
export function ItemDetailDialog({
  item,
  canManage,
  onClose,
  onChanged,
}: {
  item: InventoryItemView;
  canManage: boolean;
  onClose: () => void;
  onChanged: () => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const [historyPage, setHistoryPage] = useState(0);
  const history = usePageData(() => itemHistory(item.id, historyPage * HISTORY_PAGE, HISTORY_PAGE), `${item.id}\n${historyPage}`, { entities: INVENTORY_TYPES });
  const spread = usePageData(() => stockByLocation(item.id), item.id, { entities: INVENTORY_TYPES });
  const locations = usePageData(() => listLocations(), 'locations', { entities: INVENTORY_TYPES });
  const lots = usePageData(() => itemLots(item.id), item.id, { entities: INVENTORY_TYPES });

  const [placeAt, setPlaceAt] = useState('');
  const [placeQty, setPlaceQty] = useState('');
  const [lotNumber, setLotNumber] = useState('');
  const [lotExpiry, setLotExpiry] = useState('');
  const [lotQty, setLotQty] = useState('');
  const [lotLocation, setLotLocation] = useState('');
  const [lotError, setLotError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const refresh = () => {
    history.reload();
    spread.reload();
    lots.reload();
    onChanged();
  };
  const run = async (work: () => Promise<void>, failure: string) => {
    if (busy) return;
    setBusy(true);
    try {
      await work();
    } catch (e) {
      toast.error(failure, translateError(errorText(e), language));
    } finally {
      setBusy(false);
    }
  };

  const askVoid = (m: InventoryMovementView) =>
    confirm({
      title: t('inventory.voidMovementTitle'),
      message: t('inventory.voidMovementWarning'),
      variant: 'danger',
      confirmText: t('inventory.voidMovementConfirm'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        run(async () => {
          const answer = await voidMovement(m.id);
          toast.success(t('inventory.voided'), answer.requires_recount ? t('inventory.recountNeeded') : undefined);
          refresh();
        }, t('inventory.voidMovementFailed')),
    });

  const placeForm = useRef<HTMLDivElement>(null);
  const lotForm = useRef<HTMLDivElement>(null);
  const place = () =>
    run(async () => {
      if (!fieldsReadable(placeForm.current)) return;
      const quantity = typedNumber(placeQty, language);
      if (placeAt === '' || quantity === null) return;
      await setStockAtLocation({ item_id: item.id, location_id: placeAt, quantity, reorder_point: null });
      toast.success(t('inventory.placementSaved'));
      setPlaceQty('');
      refresh();
    }, t('inventory.saveFailed'));

  const addLot = () =>
    run(async () => {
      if (lotNumber.trim() === '') {
        setLotError(t('inventory.lotNumberRequired'));
        return;
      }
      if (!fieldsReadable(lotForm.current)) return;
      const quantity = lotQty.trim() === '' ? 0 : typedNumber(lotQty, language);
      await createLot({
        item_id: item.id,
        lot_number: lotNumber.trim(),
        expiry_date: lotExpiry === '' ? null : lotExpiry,
        quantity,
        location_id: lotLocation === '' ? null : lotLocation,
        note: null,
      });
      toast.success(t('inventory.lotCreated'));
      setLotNumber('');
      setLotExpiry('');
      setLotQty('');
      refresh();
    }, t('inventory.saveFailed'));

  const askDeleteLot = (lot: InventoryLot) =>
    confirm({
      title: t('inventory.deleteLot'),
      message: fill(t('inventory.deleteLotConfirm'), { lot: lot.lot_number }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        run(async () => {
          await deleteLot(lot.id);
          toast.success(t('inventory.lotDeleted'));
          refresh();
        }, t('inventory.deleteFailed')),
    });

  const movementColumns: Column<InventoryMovementView>[] = [
    { key: 'date', header: t('common.date'), cell: (m) => stampText(m.created_at, language) },
    {
      key: 'type',
      header: t('inventory.transactionType'),
      cell: (m) => (
        <>
          {t(movementKey(m.transaction_type))}
          {m.reference_type ? <span className="inventory-badge">{t(m.reference_type === 'appointment' ? 'inventory.refAppointment' : 'inventory.refPurchaseOrder')}</span> : null}
        </>
      ),
    },
    { key: 'quantity', header: t('common.quantity'), align: 'end', cell: (m) => quantityText(m.quantity, language) },
    { key: 'lot', header: t('inventory.lotNumber'), cell: (m) => m.lot_number ?? '-' },
    { key: 'notes', header: t('common.notes'), cell: (m) => m.notes ?? '' },
    {
      key: 'actions',
      header: t('common.actions'),
      align: 'end',
      cell: (m) =>
        canManage && m.reference_type === null ? (
          <Button size="sm" variant="destructive" disabled={busy} onClick={() => askVoid(m)}>
            {t('inventory.voidMovement')}
          </Button>
        ) : null,
    },
  ];

  const lotColumns: Column<InventoryLot>[] = [
    { key: 'number', header: t('inventory.lotNumber'), cell: (l) => l.lot_number },
    { key: 'expiry', header: t('inventory.expiryDate'), cell: (l) => (l.expiry_date ? formatDate(l.expiry_date, language) : t('inventory.noExpiry')) },
    { key: 'quantity', header: t('common.quantity'), align: 'end', cell: (l) => quantityText(l.quantity ?? 0, language) },
    {
      key: 'actions',
      header: t('common.actions'),
      align: 'end',
      cell: (l) =>
        canManage ? (
          <Button size="sm" variant="destructive" disabled={busy} onClick={() => askDeleteLot(l)} aria-label={`${t('inventory.deleteLot')}: ${l.lot_number}`}>
            {t('common.delete')}
          </Button>
        ) : null,
    },
  ];

  const historyTotal = history.data?.total ?? 0;
  const s = spread.data;
  return (
    <Dialog title={item.name} onClose={onClose} size="wide" actions={<Button onClick={onClose}>{t('common.close')}</Button>}>
      <div className="inventory-detail-section">
        <h2>{t('inventory.stockHistory')}</h2>
        {history.error !== null ? (
          <p role="alert">{translateError(history.error, language)}</p>
        ) : (history.data?.transactions.length ?? 0) === 0 ? (
          <p className="muted">{history.loading ? t('common.loading') : t('inventory.noHistory')}</p>
        ) : (
          <DataTable
            label={t('inventory.stockHistory')}
            className="inventory-history"
            columns={movementColumns}
            rows={history.data?.transactions ?? []}
            rowKey={(m) => m.id}
            busy={history.loading}
            pager={{ page: historyPage, pageCount: Math.max(1, Math.ceil(historyTotal / HISTORY_PAGE)), onChange: setHistoryPage, label: t('inventory.historyPagination') }}
          />
        )}
      </div>

      <div className="inventory-detail-section">
        <h2>{t('inventory.stockByLocation')}</h2>
        {s ? (
          <>
            <p className="inventory-spread-summary">
              {t('inventory.total')}: {quantityText(s.total, language)} · {t('inventory.assigned')}: {quantityText(s.assigned, language)} · {t('inventory.unassigned')}:{' '}
              {quantityText(s.unassigned, language)}
            </p>
            {s.over_assigned ? <p className="notice">{t('inventory.overAssignedWarning')}</p> : null}
            {s.by_location.length > 0 ? (
              <ul className="inventory-spread">
                {s.by_location.map((p) => (
                  <li key={p.id}>
                    <span className="inventory-swatch" style={{ background: p.location_color ?? undefined }} aria-hidden="true" />
                    {`${p.location_name}: ${quantityText(p.quantity, language)}`}
                  </li>
                ))}
              </ul>
            ) : null}
          </>
        ) : null}
        {canManage ? (
          (locations.data ?? []).length === 0 ? (
            <p className="muted">{t('inventory.noLocationsForStock')}</p>
          ) : (
            <div className="inventory-inline-form inventory-place-form" ref={placeForm}>
              <Field label={t('inventory.location')}>
                {(c) => (
                  <select {...c} value={placeAt} onChange={(e) => setPlaceAt(e.target.value)}>
                    <option value="">{t('common.select')}</option>
                    {(locations.data ?? []).map((l) => (
                      <option key={l.id} value={l.id}>
                        {l.name}
                      </option>
                    ))}
                  </select>
                )}
              </Field>
              <Field label={t('inventory.quantityHere')}>{(c) => <NumberInput {...c} min={0} value={placeQty} onChange={setPlaceQty} />}</Field>
              <Button disabled={busy || placeAt === '' || placeQty.trim() === ''} onClick={() => void place()}>
                {t('inventory.placeAt')}
              </Button>
            </div>
          )
        ) : null}
      </div>

      <div className="inventory-detail-section">
        <h2>{t('inventory.lotsAndExpiry')}</h2>
        {(lots.data ?? []).length === 0 ? (
          <p className="muted">{t('inventory.noLots')}</p>
        ) : (
          <DataTable label={t('inventory.lotsAndExpiry')} columns={lotColumns} rows={lots.data ?? []} rowKey={(l) => l.id} busy={lots.loading} />
        )}
        {canManage ? (
          <div className="inventory-inline-form inventory-lot-form" ref={lotForm}>
            <Field label={t('inventory.lotNumber')} required error={lotError}>
              {(c) => (
                <input
                  {...c}
                  value={lotNumber}
                  onChange={(e) => {
                    setLotNumber(e.target.value);
                    setLotError(null);
                  }}
                />
              )}
            </Field>
            <Field label={t('inventory.expiryDate')}>{(c) => <DateInput {...c} value={lotExpiry} onChange={setLotExpiry} />}</Field>
            <Field label={t('common.quantity')}>{(c) => <NumberInput {...c} min={0} value={lotQty} onChange={setLotQty} />}</Field>
            <Field label={t('inventory.location')}>
              {(c) => (
                <select {...c} value={lotLocation} onChange={(e) => setLotLocation(e.target.value)}>
                  <option value="">{t('inventory.noLocation')}</option>
                  {(locations.data ?? []).map((l) => (
                    <option key={l.id} value={l.id}>
                      {l.name}
                    </option>
                  ))}
                </select>
              )}
            </Field>
            <Button disabled={busy} onClick={() => void addLot()}>
              {t('inventory.addLot')}
            </Button>
          </div>
        ) : null}
      </div>
    </Dialog>
  );
}
