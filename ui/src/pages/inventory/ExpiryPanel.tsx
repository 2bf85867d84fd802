import { useState } from 'react';
import { expiringLots, lotExposures, type ExpiringLot, type LotExposure } from '../../api/inventory';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { translateError } from '../../i18n/translateError';
import { formatDate, todayText } from '../../lib/dates';
import { Button } from '../../shared/Button';
import { DataTable, type Column } from '../../shared/DataTable';
import { Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { usePageData } from '../../shared/usePageData';
import { INVENTORY_TYPES } from './InventoryPage';
import { quantityText, stampText } from './inventoryText';

export const EXPIRY_PAGE = 25;
export const RECALL_PAGE = 25;
export const WINDOWS = [30, 60, 90, 180] as const;

/** The lots that expire soon (and expired ones that still hold stock), and the recall lookup of a lot number. */
export function ExpiryPanel() {
  const { t, language } = useLanguage();
  const [days, setDays] = useState<number>(30);
  const [page, setPage] = useState(0);
  const expiring = usePageData(() => expiringLots(days, page * EXPIRY_PAGE, EXPIRY_PAGE), `${days}\n${page}`, { entities: INVENTORY_TYPES });
  const today = todayText();

  const [lotText, setLotText] = useState('');
  const [searched, setSearched] = useState<string | null>(null);
  const [recallPage, setRecallPage] = useState(0);
  const recall = usePageData(
    () => (searched === null ? Promise.resolve(null) : lotExposures(searched, recallPage * RECALL_PAGE, RECALL_PAGE)),
    `${searched ?? ''}\n${recallPage}`,
    { entities: INVENTORY_TYPES },
  );

  const expiringColumns: Column<ExpiringLot>[] = [
    { key: 'item', header: t('inventory.item'), cell: (l) => l.item_name },
    { key: 'lot', header: t('inventory.lotNumber'), cell: (l) => l.lot_number },
    {
      key: 'expiry',
      header: t('inventory.expiryDate'),
      cell: (l) => (
        <>
          {formatDate(l.expiry_date, language)}
          {l.expiry_date !== null && l.expiry_date < today ? <span className="inventory-badge inventory-badge-danger">{t('inventory.lotExpired')}</span> : null}
        </>
      ),
    },
    { key: 'quantity', header: t('common.quantity'), align: 'end', cell: (l) => quantityText(l.quantity, language) },
    { key: 'location', header: t('inventory.location'), cell: (l) => l.location_name ?? t('inventory.noLocation') },
  ];

  const recallColumns: Column<LotExposure>[] = [
    { key: 'used', header: t('inventory.recallUsedOn'), cell: (e) => stampText(e.used_at, language) },
    { key: 'item', header: t('inventory.item'), cell: (e) => e.item_name },
    { key: 'lot', header: t('inventory.lotNumber'), cell: (e) => e.lot_number },
    { key: 'quantity', header: t('inventory.recallQuantity'), align: 'end', cell: (e) => quantityText(e.quantity, language) },
    {
      key: 'patient',
      header: t('inventory.recallPatient'),
      cell: (e) =>
        e.patient_id === null ? (
          <span className="muted">{t('inventory.recallNoPatient')}</span>
        ) : (
          [e.patient_first_name, e.patient_last_name].filter(Boolean).join(' ') || t('inventory.recallPatientHidden')
        ),
    },
    { key: 'visit', header: t('inventory.recallVisit'), cell: (e) => (e.appointment_date ? formatDate(e.appointment_date, language) : '-') },
  ];

  const expiringRows = expiring.data?.lots ?? [];
  const expiringTotal = expiring.data?.total ?? 0;
  const exposures = recall.data?.exposures ?? [];
  const hasMore = recall.data?.has_more ?? false;
  return (
    <div className="inventory-expiry">
      <div className="inventory-detail-section">
        <div className="inventory-section-head">
          <h2>{fill(t('inventory.expiringTitle'), { days })}</h2>
          <label className="inventory-filter">
            <span>{t('inventory.daysAhead')}</span>
            <select
              value={days}
              onChange={(e) => {
                setDays(Number(e.target.value));
                setPage(0);
              }}
            >
              {WINDOWS.map((w) => (
                <option key={w} value={w}>
                  {w}
                </option>
              ))}
            </select>
          </label>
        </div>
        {expiring.error !== null ? (
          <LoadFailedBanner message={translateError(expiring.error, language)} onRetry={expiring.reload} />
        ) : expiringRows.length === 0 ? (
          <p className="muted">{expiring.loading ? t('common.loading') : t('inventory.expiringEmpty')}</p>
        ) : (
          <DataTable
            label={fill(t('inventory.expiringTitle'), { days })}
            columns={expiringColumns}
            rows={expiringRows}
            rowKey={(l) => l.id}
            busy={expiring.loading}
            pager={{ page, pageCount: Math.max(1, Math.ceil(expiringTotal / EXPIRY_PAGE)), onChange: setPage, label: t('inventory.lotsPagination') }}
          />
        )}
      </div>

      <div className="inventory-detail-section">
        <h2>{t('inventory.recallTitle')}</h2>
        <p className="muted">{t('inventory.recallLotHelp')}</p>
        <form
          className="inventory-inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (lotText.trim() === '') return;
            setSearched(lotText.trim());
            setRecallPage(0);
          }}
        >
          <Field label={t('inventory.lotNumber')}>{(c) => <input {...c} value={lotText} onChange={(e) => setLotText(e.target.value)} />}</Field>
          <Button type="submit" variant="primary" disabled={lotText.trim() === ''}>
            {t('inventory.recallSearch')}
          </Button>
        </form>
        {searched === null ? null : recall.error !== null ? (
          <LoadFailedBanner message={`${t('inventory.recallSearchFailed')}: ${translateError(recall.error, language)}`} onRetry={recall.reload} />
        ) : exposures.length === 0 ? (
          <p className="muted">{recall.loading ? t('common.loading') : t('inventory.recallNoExposures')}</p>
        ) : (
          <DataTable
            label={t('inventory.recallTitle')}
            className="inventory-recall"
            columns={recallColumns}
            rows={exposures}
            rowKey={(e) => e.transaction_id}
            busy={recall.loading}
            pager={{ page: recallPage, pageCount: hasMore ? recallPage + 2 : recallPage + 1, onChange: setRecallPage, label: t('inventory.recallPagination') }}
          />
        )}
      </div>
    </div>
  );
}
