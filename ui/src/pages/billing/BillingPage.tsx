import { useEffect, useMemo, useState } from 'react';
import { useSearchParams } from 'react-router';
import { archivedSummary, deleteInvoice, getInvoice, INVOICES_PER_PAGE, invoiceCursorOf, ledgerPage, type CurrencySummary, type InvoiceCursor, type InvoiceDetail, type LedgerFilters, type LedgerRow } from '../../api/billing';
import { findPatients, getPatient } from '../../api/patients';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { formatMoneyIn } from '../../lib/moneyFormat';
import { Button } from '../../shared/Button';
import { CurrencyRatesView, CurrencyTotalsView, ratesByCurrency, totalsOf, type CurrencyAmount } from '../../shared/CurrencyTotals';
import { DataTable, type Column } from '../../shared/DataTable';
import { DateInput } from '../../shared/DateInput';
import { EmptyState } from '../../shared/EmptyState';
import { Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { PatientSelect } from '../../shared/PatientSelect';
import { SearchInput } from '../../shared/SearchInput';
import { TableSkeleton } from '../../shared/Skeleton';
import { measurementDate } from '../../shared/TrendChart';
import { usePageData } from '../../shared/usePageData';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useBranding } from '../../shell/providers/BrandingProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import type { Patient } from '../../shell/generated/commands';
import { InvoiceDialog } from './InvoiceDialog';
import { InvoiceFormDialog, type InvoiceDefaults } from './InvoiceFormDialog';
import { InvoicePrint } from './InvoicePrint';
import { PaymentDialog } from './PaymentDialog';
import { PAYMENT_METHODS, canPay, methodLabel, statusLabel } from './invoiceView';
import './billing.css';

const INVOICE_TYPES: ReadonlySet<string> = new Set(['invoice', 'invoice_item', 'payment']);
const PATIENT_TYPES: ReadonlySet<string> = new Set(['patient', 'patients']);
const NO_PATIENTS: readonly Patient[] = [];
const STATUS_FILTERS = ['', 'draft', 'sent', 'partial', 'paid'] as const;

const sum = (rows: readonly CurrencySummary[], pick: (r: CurrencySummary) => number): CurrencyAmount[] => totalsOf(rows, (r) => r.currency, pick);

/** The invoice ledger: filters, money per currency, one page of invoices, and the invoice dialogs. */
export function BillingPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const branding = useBranding();
  const [params, setParams] = useSearchParams();
  const [search, setSearch] = useState('');
  const [status, setStatus] = useState('');
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [patientId, setPatientId] = useState(params.get('patient') ?? '');
  const [method, setMethod] = useState('');
  const [page, setPage] = useState(0);
  // Moving one page forward continues after the shown page's last row, so a far page is sought in
  // the ledger's order instead of counted off from the start.
  const [after, setAfter] = useState<{ page: number; key: InvoiceCursor } | null>(null);
  const [creating, setCreating] = useState(false);
  const [open, setOpen] = useState<InvoiceDetail | null>(null);
  const [paying, setPaying] = useState<InvoiceDetail | null>(null);
  const [printing, setPrinting] = useState<string | null>(null);
  const [banner, setBanner] = useState<string | null>(null);

  const filters: LedgerFilters = useMemo(() => ({ search, status, patientId, from, to, paymentMethod: method }), [search, status, patientId, from, to, method]);
  const filterKey = JSON.stringify(filters);
  useEffect(() => setPage(0), [filterKey]);

  // Only the chosen patient is read (the picker searches the register page by page).
  const chosen = usePageData(async () => ({ id: patientId, patient: patientId ? await getPatient(patientId) : null }), patientId, { entities: PATIENT_TYPES });
  const chosenPatient = chosen.data?.id === patientId ? chosen.data.patient : null;
  const ledger = usePageData(
    async () => {
      const key = after?.page === page ? after.key : undefined;
      const [shown, all, archived] = await Promise.all([ledgerPage(filters, page, INVOICES_PER_PAGE, key), ledgerPage({}, 0, 1), archivedSummary(filters)]);
      return { shown, all, archived, listed: `${filterKey}:${page}` };
    },
    `${filterKey}:${page}`,
    { entities: INVOICE_TYPES },
  );
  useEffect(() => {
    if (chosen.error) toast.error(t('common.error'), t('billing.patientsLoadFailed'));
  }, [chosen.error]); // eslint-disable-line react-hooks/exhaustive-deps
  // A patient that no longer exists (or never did) filters nothing.
  useEffect(() => {
    if (patientId && chosen.data?.id === patientId && chosen.data.patient === null) setPatientId('');
  }, [chosen.data, patientId]);

  // "?invoice=<id>" opens that invoice and "?action=new" the creation form, once the ledger is read.
  useEffect(() => {
    if (!ledger.settled) return;
    const invoice = params.get('invoice');
    const action = params.get('action');
    if (!invoice && action !== 'new') return;
    const next = new URLSearchParams(params);
    next.delete('invoice');
    next.delete('action');
    setParams(next, { replace: true });
    if (action === 'new' && hasPermission('billing:create')) setCreating(true);
    if (invoice) getInvoice(invoice).then(setOpen, () => undefined);
  }, [ledger.settled]); // eslint-disable-line react-hooks/exhaustive-deps

  const b = branding?.branding;
  const defaults: InvoiceDefaults = {
    taxRate: typeof b?.default_tax_rate === 'number' && Number.isFinite(b.default_tax_rate) ? b.default_tax_rate : 0,
    taxBase: b?.tax_base === 'post_discount' ? 'post_discount' : 'pre_discount',
    currency: b?.default_currency?.trim() ? b.default_currency.trim().toUpperCase() : null,
    rounding: branding?.brandingLoaded ? (b?.tax_rounding === 'up' || b?.tax_rounding === 'down' ? b.tax_rounding : 'nearest') : null,
  };

  const shown = ledger.data?.shown;
  const rows = shown?.invoices ?? [];
  const summary = shown?.summary;
  const all = ledger.data?.all.summary;
  const archived = ledger.data?.archived.summary;
  const pageCount = Math.ceil((shown?.total ?? 0) / INVOICES_PER_PAGE);
  const turnPage = (next: number) => {
    // The rows shown are a key for the next page only when they answer the filters and page shown now.
    const last = ledger.data?.listed === `${filterKey}:${page}` ? rows[rows.length - 1] : undefined;
    setAfter(next === page + 1 && last ? { page: next, key: invoiceCursorOf(last) } : null);
    setPage(next);
  };
  const filtersSet = from !== '' || to !== '' || patientId !== '' || method !== '';
  const money = (d: LedgerRow, v: number) => formatMoneyIn(v, language, d.invoice.currency);

  // Within the page shown: invoices of one visit that are both live, and cancelled ones still holding money.
  const duplicates = useMemo(() => {
    const byVisit = new Map<string, string[]>();
    for (const d of rows) {
      if (!d.invoice.appointment_id || d.invoice.status === 'cancelled') continue;
      byVisit.set(d.invoice.appointment_id, [...(byVisit.get(d.invoice.appointment_id) ?? []), d.invoice.invoice_number]);
    }
    return [...byVisit.values()].filter((g) => g.length > 1);
  }, [rows]);
  const duplicateNumbers = new Set(duplicates.flat());
  const holding = rows.filter((d) => d.invoice.status === 'cancelled' && (d.held_cash ?? d.collected ?? d.invoice.amount_paid ?? 0) > 0);

  const reload = () => ledger.reload();
  const failure = (text: string) => {
    setBanner(text);
    toast.error(t('common.error'), text);
  };

  const removeFromList = (d: LedgerRow) =>
    confirm({
      title: t('billing.deleteInvoice'),
      message: fill(t('billing.deleteInvoiceConfirmNamed'), { number: d.invoice.invoice_number, patient: d.patient_name, total: money(d, d.invoice.total) }),
      variant: 'danger',
      confirmText: t('billing.delete'),
      onConfirm: async () => {
        try {
          await deleteInvoice(d.invoice.id);
          toast.success(t('billing.invoiceDeleted'), t('billing.invoiceDeletedDesc'));
        } catch (e) {
          failure(e instanceof Error ? e.message : String(e));
        }
        reload();
      },
    });

  // A row shows what the ledger keeps beside its invoice; its dialogs read the invoice whole first.
  const withDetail = (d: LedgerRow, show: (detail: InvoiceDetail) => void) =>
    getInvoice(d.invoice.id).then(show, (e: unknown) => {
      failure(e instanceof Error ? e.message : String(e));
      reload();
    });

  const columns: Column<LedgerRow>[] = [
    {
      key: 'number',
      header: t('billing.invoiceNumber'),
      cell: (d) => (
        <span>
          {d.invoice.invoice_number}
          {duplicateNumbers.has(d.invoice.invoice_number) ? <span title={t('billing.duplicateMark')}>*</span> : null}
        </span>
      ),
    },
    { key: 'patient', header: t('billing.patient'), grow: true, cell: (d) => d.patient_name },
    { key: 'date', header: t('billing.issueDate'), cell: (d) => measurementDate(d.invoice.issue_date, language) },
    { key: 'total', header: t('billing.total'), align: 'end', cell: (d) => money(d, d.invoice.total) },
    {
      key: 'balance',
      header: t('billing.balance'),
      align: 'end',
      cell: (d) => <span className={d.balance_due > 0 ? 'amount-owed' : 'amount-settled'}>{money(d, d.balance_due)}</span>,
    },
    { key: 'status', header: t('billing.status'), cell: (d) => <span className={`badge status-${d.invoice.status}`}>{statusLabel(t, d.invoice.status)}</span> },
    {
      key: 'actions',
      header: <span className="sr-only">{t('billing.actions')}</span>,
      align: 'end',
      cell: (d) => (
        <span className="row-actions">
          <Button size="sm" onClick={() => withDetail(d, setOpen)} aria-label={`${t('billing.view')} ${d.invoice.invoice_number}`}>
            {t('billing.view')}
          </Button>
          {hasPermission('billing:create') && canPay(d) ? (
            <Button size="sm" onClick={() => withDetail(d, setPaying)} aria-label={`${t('billing.pay')} ${d.invoice.invoice_number}`}>
              {t('billing.pay')}
            </Button>
          ) : null}
          {hasPermission('billing:edit') && (d.invoice.amount_paid ?? 0) <= 0 && d.invoice.status !== 'cancelled' ? (
            <Button size="sm" variant="destructive" onClick={() => removeFromList(d)} aria-label={`${t('billing.delete')} ${d.invoice.invoice_number}`}>
              {t('billing.delete')}
            </Button>
          ) : null}
        </span>
      ),
    },
  ];

  const live = (rs: readonly CurrencySummary[] | undefined) => rs ?? [];
  const collected = [...live(summary?.currencies), ...live(archived?.currencies)];

  return (
    <div className="page billing-page">
      <header className="page-header">
        <div>
          <h1>{t('billing.title')}</h1>
          <p className="muted">{t('billing.subtitle')}</p>
        </div>
        {hasPermission('billing:create') ? (
          <Button variant="primary" onClick={() => setCreating(true)}>
            {t('billing.newInvoice')}
          </Button>
        ) : null}
      </header>
      {banner ? (
        <div className="notice notice-error" role="alert">
          <span>{banner}</span>
          <Button size="sm" variant="ghost" aria-label={t('common.close')} onClick={() => setBanner(null)}>
            ×
          </Button>
        </div>
      ) : null}
      {ledger.error ? <LoadFailedBanner message={fill(t('billing.ledgerReadFailed'), { error: ledger.error })} onRetry={reload} /> : null}
      {duplicates.length > 0 ? (
        <p role="status" className="notice">
          {fill(t('billing.duplicateVisitsNote'), { groups: duplicates.map((g) => g.join(' / ')).join('; ') })}
        </p>
      ) : null}
      {holding.length > 0 ? (
        <p role="status" className="notice">
          {fill(t('billing.cancelledHoldingNote'), { invoices: holding.map((d) => d.invoice.invoice_number).join(', ') })}
        </p>
      ) : null}

      {all && !ledger.error ? (
        <section className="billing-cards" aria-label={t('billing.summaryLedger')}>
          <div className="card stat">
            <h2>{t('billing.totalInvoices')}</h2>
            <strong>{all.invoices}</strong>
            <CurrencyTotalsView totals={sum(all.currencies, (r) => r.billed)} /> <small>{t('billing.summaryBilled')}</small>
          </div>
          <div className="card stat">
            <h2>{t('billing.drafts')}</h2>
            <strong>{all.drafts}</strong>
          </div>
          <div className="card stat">
            <h2>{t('billing.pending')}</h2>
            <strong>{all.pending}</strong>
          </div>
          <div className="card stat">
            <h2>{t('billing.paid')}</h2>
            <strong>{all.paid}</strong>
            <CurrencyTotalsView totals={sum(all.currencies, (r) => r.collected)} /> <small>{t('billing.summaryCollected')}</small>
          </div>
          <div className="card stat">
            <h2>{t('billing.outstanding')}</h2>
            <CurrencyTotalsView totals={sum(all.currencies, (r) => r.outstanding)} />
            {all.currencies.some((r) => r.credit > 0) ? (
              <small>
                <CurrencyTotalsView totals={sum(all.currencies.filter((r) => r.credit > 0), (r) => r.credit)} /> {t('billing.inCredit')}
              </small>
            ) : null}
          </div>
        </section>
      ) : null}

      <div className="billing-filters">
        <SearchInput value={search} onChange={setSearch} label={t('billing.searchByNumberOrPatient')} placeholder={t('billing.searchByNumberOrPatient')} />
        <div className="status-filters" role="group" aria-label={t('billing.filterByStatus')}>
          {STATUS_FILTERS.map((s) => (
            <Button key={s || 'all'} size="sm" variant={status === s ? 'primary' : 'secondary'} aria-pressed={status === s} onClick={() => setStatus(s)}>
              {s ? statusLabel(t, s) : t('billing.all')}
            </Button>
          ))}
        </div>
        <Field label={t('billing.filterDateFrom')}>{(c) => <DateInput {...c} value={from} onChange={setFrom} />}</Field>
        <Field label={t('billing.filterDateTo')}>{(c) => <DateInput {...c} value={to} onChange={setTo} />}</Field>
        <PatientSelect
          patients={NO_PATIENTS}
          search={findPatients}
          selected={chosenPatient}
          value={patientId}
          onChange={(id) => setPatientId(id)}
          label={t('billing.filterPatient')}
          emptyOptionLabel={t('billing.filterAllPatients')}
        />
        {method !== '' || (all?.currencies ?? []).some((r) => r.collected > 0) ? (
          <Field label={t('billing.filterPaymentMethod')}>
            {(c) => (
              <select {...c} value={method} onChange={(e) => setMethod(e.target.value)}>
                <option value="">{t('billing.filterAllMethods')}</option>
                {PAYMENT_METHODS.map((m) => (
                  <option key={m} value={m}>
                    {methodLabel(t, m)}
                  </option>
                ))}
              </select>
            )}
          </Field>
        ) : null}
        {filtersSet ? (
          <Button
            size="sm"
            variant="ghost"
            onClick={() => {
              setFrom('');
              setTo('');
              setPatientId('');
              setMethod('');
            }}
          >
            {t('billing.clearFilters')}
          </Button>
        ) : null}
      </div>

      {summary && all && !ledger.error ? (
        <dl className="billing-filtered" aria-label={t('billing.summaryFiltered')}>
          <div>
            <dt>{t('billing.showing')}</dt>
            <dd>{`${summary.invoices} / ${all.invoices}`}</dd>
          </div>
          <div>
            <dt>{t('billing.summaryBilled')}</dt>
            <dd>
              <CurrencyTotalsView totals={sum(summary.currencies, (r) => r.billed)} />
            </dd>
          </div>
          <div>
            <dt>{t('billing.summaryCollected')}</dt>
            <dd>
              <CurrencyTotalsView totals={sum(collected, (r) => r.collected)} />
            </dd>
          </div>
          <div>
            <dt>{t('billing.summaryOutstanding')}</dt>
            <dd className={summary.currencies.some((r) => r.outstanding > 0) ? 'amount-owed' : undefined}>
              <CurrencyTotalsView totals={sum(summary.currencies, (r) => r.outstanding)} />
            </dd>
          </div>
          <div>
            <dt>{t('billing.summaryCollectionRate')}</dt>
            <dd>
              <CurrencyRatesView rates={ratesByCurrency(sum(summary.currencies, (r) => r.collected), sum(summary.currencies, (r) => r.billed))} />
            </dd>
          </div>
        </dl>
      ) : null}

      {ledger.loading && !ledger.data ? (
        <TableSkeleton label={t('billing.loadingInvoices')} />
      ) : rows.length === 0 && !ledger.error ? (
        <EmptyState
          icon="invoice"
          title={t('billing.noInvoicesTitle')}
          description={t('billing.createFirst')}
          {...(hasPermission('billing:create') ? { action: { label: t('billing.newInvoice'), onClick: () => setCreating(true) } } : {})}
        />
      ) : (
        <DataTable
          label={t('billing.pagination')}
          columns={columns}
          rows={rows}
          rowKey={(d) => d.invoice.id}
          busy={ledger.loading}
          pager={{ page, pageCount, onChange: turnPage, label: t('billing.pagination') }}
        />
      )}

      {creating ? (
        <InvoiceFormDialog
          patients={chosenPatient ? [chosenPatient] : NO_PATIENTS}
          initialPatientId={patientId}
          defaults={defaults}
          onClose={() => setCreating(false)}
          onCreated={(invoice) => {
            setCreating(false);
            reload();
            getInvoice(invoice.id).then(setOpen, () => undefined);
          }}
        />
      ) : null}
      {/* The invoice stays open under its print preview, so closing the preview returns to it where the member was. */}
      {open ? (
        <InvoiceDialog
          detail={open}
          onClose={() => setOpen(null)}
          onChanged={setOpen}
          onLedgerChanged={(gone) => {
            if (gone) setOpen(null);
            reload();
          }}
          onPrint={(d) => setPrinting(d.invoice.id)}
          onError={setBanner}
        />
      ) : null}
      {paying ? (
        <PaymentDialog
          detail={paying}
          onClose={() => setPaying(null)}
          onRecorded={() => {
            setPaying(null);
            reload();
          }}
          onStale={reload}
        />
      ) : null}
      {printing ? (
        <InvoicePrint
          invoiceId={printing}
          onClose={() => {
            setPrinting(null);
            if (open) getInvoice(open.invoice.id).then(setOpen, () => setOpen(null));
          }}
        />
      ) : null}
    </div>
  );
}

export default BillingPage;
