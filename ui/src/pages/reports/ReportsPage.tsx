import { useState, type ReactNode } from 'react';
import { getDentalReport, type DentalReport } from '../../api/dental';
import { writeTextFileToPath } from '../../api/files';
import { getMonthlyTrends, getPatientCostAnalysis, getReportSummary, getTopServices, type MonthlyTrend, type ReportSummary } from '../../api/reports';
import { pickSavePath } from '../../api/window';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { formatDate, monthLabel } from '../../lib/dates';
import { appointmentStatusLabel, appointmentTypeLabel, invoiceStatusLabel } from '../../lib/labels';
import { defaultCurrency, formatMoney } from '../../lib/moneyFormat';
import { margin } from '../../lib/insights';
import { csvCell, csvFile, csvLabel, RANGE_KINDS, resolveReportRange, type RangeKind } from '../../lib/reportCsv';
import { BarChart } from '../../shared/BarChart';
import { Button } from '../../shared/Button';
import { CurrencyTotalsView, revenueInPracticeCurrency, totalsByCurrency } from '../../shared/CurrencyTotals';
import { DateInput } from '../../shared/DateInput';
import { Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { CardSkeleton } from '../../shared/Skeleton';
import { usePageData } from '../../shared/usePageData';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { DmftSection } from './DmftSection';
import '../dashboard/dashboard.css';

export { resolveReportRange };

const TABS = ['overview', 'revenue', 'appointments', 'patients', 'services', 'dental'] as const;
type Tab = (typeof TABS)[number];

const RANGE_LABEL: Record<RangeKind, string> = {
  week: 'reports.last7Days',
  month: 'reports.thisMonth',
  quarter: 'reports.thisQuarter',
  year: 'reports.thisYear',
  custom: 'reports.custom',
};

const FILE_NAME: Record<Tab, string> = {
  overview: 'overview_report.csv',
  revenue: 'revenue_report.csv',
  appointments: 'appointments_report.csv',
  patients: 'patients_report.csv',
  services: 'services_report.csv',
  dental: 'dental_report.csv',
};

/** The dental treatment report as CSV rows: production, billed per currency, acceptance, items by status. */
export function dentalCsvLines(r: DentalReport, t: (key: string) => string, practice: string): string[] {
  const lines = [`${csvLabel(t('reports.csv.metric'))},${csvLabel(t('reports.csv.value'))}`];
  lines.push(`${csvLabel(t('reports.csv.completedProduction'))},${r.completed_value}`);
  const billed = totalsByCurrency(r.billed_totals);
  for (const x of billed.length > 0 ? billed : [{ currency: practice, amount: 0 }]) lines.push(`${csvLabel(`${t('reports.csv.billedToDate')} (${x.currency})`)},${x.amount}`);
  lines.push(`${csvLabel(t('reports.csv.caseAcceptance'))},${Math.round(acceptanceRate(r) * 100)}%`);
  lines.push(`${csvLabel(t('reports.csv.planned'))},${r.planned_count}`);
  lines.push(`${csvLabel(t('reports.csv.approved'))},${r.approved_count}`);
  lines.push(`${csvLabel(t('reports.csv.planCompleted'))},${r.completed_count}`);
  lines.push(`${csvLabel(t('reports.csv.planCancelled'))},${r.cancelled_count}`);
  return lines;
}

/** The accepted share (0 to 1) as the system states it; anything unreadable counts as none. */
function acceptanceRate(r: DentalReport): number {
  return Number.isFinite(r.acceptance_rate) ? Math.min(1, Math.max(0, r.acceptance_rate)) : 0;
}

/** A month of the trends in the practice's currency, with what came in other currencies. */
export function trendMonth(m: MonthlyTrend) {
  const practice = defaultCurrency();
  const totals = totalsByCurrency(m.revenue_by_currency);
  const revenue = revenueInPracticeCurrency(m);
  const others = totals.filter((x) => x.currency !== practice && x.amount !== 0);
  const cost = Number.isFinite(m.cost) ? m.cost : 0;
  const stated = others.length === 0;
  return { month: m.month, revenue, others, cost, profit: stated ? revenue - cost : null, margin: stated ? margin(revenue - cost, revenue) : null };
}

function Bars({ rows, total, tone }: { rows: ReadonlyArray<{ key: string; label: string; count: number; extra?: ReactNode }>; total: number; tone?: (key: string) => string }) {
  const { t } = useLanguage();
  if (rows.length === 0) return <p className="muted">{t('reports.noData')}</p>;
  return (
    <ul className="dashboard-list">
      {rows.map((r) => {
        const pct = total > 0 ? (r.count / total) * 100 : 0;
        return (
          <li key={r.key}>
            <span className="row-between">
              <span>{r.label}</span>
              <span>
                {r.count} ({pct.toFixed(1)}%){r.extra ? <> · {r.extra}</> : null}
              </span>
            </span>
            <span className="meter" aria-hidden="true">
              <span style={{ width: `${pct}%`, background: tone?.(r.key) }} />
            </span>
          </li>
        );
      })}
    </ul>
  );
}

const STATUS_COLOUR: Record<string, string> = { completed: '#16a34a', scheduled: '#2563eb', confirmed: '#4f46e5', cancelled: '#dc2626', 'no-show': '#ca8a04' };

export default function ReportsPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [tab, setTab] = useState<Tab>('overview');
  const dentalPractice = useSpecialty().hasSpecialty('dental');
  const tabs = TABS.filter((x) => x !== 'dental' || dentalPractice);
  const [kind, setKind] = useState<RangeKind>('month');
  const [custom, setCustom] = useState(() => resolveReportRange('month')!);
  const range = kind === 'custom' ? custom : resolveReportRange(kind)!;
  const ranged = range.start !== '' && range.end !== '' && range.start <= range.end;
  const [exporting, setExporting] = useState(false);

  const whole = usePageData(
    async () => {
      // "Top patients by revenue" ranks what they paid in the practice's currency.
      const [trends, patients] = await Promise.all([getMonthlyTrends(), getPatientCostAnalysis(defaultCurrency())]);
      return { trends, patients };
    },
    `fixed|${defaultCurrency()}`,
    { entities: new Set(['appointment', 'invoice', 'payment', 'patient']) },
  );
  const rangeKey = ranged ? `${range.start}|${range.end}` : 'all';
  const summary = usePageData(() => getReportSummary(ranged ? range.start : null, ranged ? range.end : null), rangeKey, {
    entities: new Set(['appointment', 'invoice', 'payment', 'patient']),
  });
  const services = usePageData(() => getTopServices(ranged ? range.start : null, ranged ? range.end : null), rangeKey, {
    entities: new Set(['appointment', 'service']),
  });

  // Read only once the dental tab is opened; every later visit refreshes it with the page's changes.
  const dental = usePageData(() => (tab === 'dental' ? getDentalReport() : Promise.resolve(null)), tab === 'dental' ? 'dental' : 'idle', {
    entities: new Set(['dental_treatment_item', 'dental_procedure', 'invoice', 'invoice_item', 'payment']),
  });

  const s: ReportSummary | undefined = summary.data;
  const months = (whole.data?.trends ?? []).map(trendMonth);
  const practice = defaultCurrency();
  const money = (list: ReportSummary['billed']) => totalsByCurrency(list);
  const period = ranged ? fill(t('reports.csv.range'), { start: range.start, end: range.end }) : t('reports.csv.allDates');

  function csvFor(which: Tab, dentalFresh?: DentalReport): string | null {
    const note = t('reports.csv.notThePicker');
    switch (which) {
      case 'overview': {
        if (!s) return null;
        const lines = [`${csvLabel(t('reports.csv.metric'))},${csvLabel(t('reports.csv.currency'))},${csvLabel(t('reports.csv.value'))}`];
        const moneyLines = (label: string, list: ReportSummary['billed']) => {
          const totals = money(list);
          if (totals.length === 0) lines.push(`${csvLabel(label)},${csvCell(practice)},0`);
          for (const x of totals) lines.push(`${csvLabel(label)},${csvCell(x.currency)},${x.amount}`);
        };
        moneyLines(t('reports.csv.totalRevenue'), s.billed);
        moneyLines(t('reports.csv.totalPaid'), s.collected);
        moneyLines(t('reports.csv.outstanding'), s.outstanding);
        moneyLines(t('reports.csv.credit'), s.credit);
        lines.push(`${csvLabel(t('reports.csv.totalAppointments'))},,${s.appointments}`);
        lines.push(`${csvLabel(t('reports.csv.appointmentsCompleted'))},,${s.completed}`);
        lines.push(`${csvLabel(t('reports.csv.appointmentsCancelled'))},,${s.cancelled}`);
        lines.push(`${csvLabel(t('reports.csv.newPatients'))},,${s.new_patients}`);
        return csvFile(lines, t('reports.csv.period'), period);
      }
      case 'revenue': {
        if (!whole.data) return null;
        const head = [t('reports.csv.month'), t('reports.csv.currency'), t('reports.csv.revenue'), t('reports.csv.cost'), t('reports.csv.profit')];
        const lines = [head.map(csvLabel).join(',')];
        for (const m of months) {
          lines.push([csvCell(m.month), csvCell(practice), m.revenue, m.cost, m.profit ?? ''].join(','));
          for (const o of m.others) lines.push([csvCell(m.month), csvCell(o.currency), o.amount, '', ''].join(','));
        }
        const text =
          months.length > 0
            ? fill(t('reports.csv.lastSixMonthsRange'), { from: months[0]!.month, to: months[months.length - 1]!.month, note })
            : fill(t('reports.csv.lastSixMonths'), { note });
        return csvFile(lines, t('reports.csv.period'), text);
      }
      case 'appointments': {
        if (!s) return null;
        const lines = [`${csvLabel(t('reports.csv.type'))},${csvLabel(t('reports.csv.count'))}`];
        for (const x of s.by_type) lines.push(`${csvCell(appointmentTypeLabel(t, x.key))},${x.count}`);
        return csvFile(lines, t('reports.csv.period'), period);
      }
      case 'patients': {
        if (!whole.data) return null;
        const lines = [
          [t('reports.csv.patient'), t('reports.csv.visits'), fill(t('reports.csv.revenueIn'), { currency: practice }), t('reports.csv.avgCost')].map(csvLabel).join(','),
        ];
        for (const p of whole.data.patients) lines.push([csvCell(p.patient_name), p.total_appointments, revenueInPracticeCurrency(p), p.avg_cost_per_visit].join(','));
        return csvFile(lines, t('reports.csv.period'), fill(t('reports.csv.allTime'), { note }));
      }
      case 'services': {
        if (!services.data || services.error) return null;
        const lines = [[t('reports.csv.service'), t('reports.csv.type'), t('reports.csv.count')].map(csvLabel).join(',')];
        for (const x of services.data) lines.push([csvCell(x.service_name), csvCell(appointmentTypeLabel(t, x.appointment_type)), x.count].join(','));
        return csvFile(lines, t('reports.csv.period'), period);
      }
      case 'dental': {
        if (!dentalFresh) return null;
        return csvFile(dentalCsvLines(dentalFresh, t, practice), t('reports.csv.period'), fill(t('reports.csv.allTime'), { note }));
      }
    }
  }

  async function exportCsv() {
    let fresh: DentalReport | undefined;
    if (tab === 'dental') {
      // The file states the report as it is now, not as the tab last drew it.
      try {
        fresh = await getDentalReport();
      } catch (e) {
        toast.error(t('reports.exportFailed'), e instanceof Error ? e.message : String(e));
        return;
      }
    }
    const text = csvFor(tab, fresh);
    if (text === null) {
      toast.error(t('reports.exportFailed'), t('reports.exportBlockedByLoadError'));
      return;
    }
    setExporting(true);
    try {
      const path = await pickSavePath({ defaultPath: FILE_NAME[tab], filters: [{ name: t('reports.csv.fileType'), extensions: ['csv'] }] });
      if (!path) return;
      await writeTextFileToPath(path, text);
      toast.success(t('reports.exportSuccess'), FILE_NAME[tab]);
    } catch (e) {
      toast.error(t('reports.exportFailed'), e instanceof Error ? e.message : String(e));
    } finally {
      setExporting(false);
    }
  }

  const card = (label: string, main: ReactNode, sub?: ReactNode) => (
    <div className="card report-card">
      <div className="insight-label">{label}</div>
      <div className="insight-value">{main}</div>
      {sub ? <div className="insight-extra">{sub}</div> : null}
    </div>
  );

  function overview() {
    if (!s) return null;
    const credit = money(s.credit).filter((x) => x.amount > 0);
    return (
      <>
        <div className="insight-grid">
          {card(t('reports.totalRevenue'), <CurrencyTotalsView totals={money(s.billed)} />, <><CurrencyTotalsView totals={money(s.collected)} /> {t('reports.collected').toLowerCase()}</>)}
          {card(t('reports.totalAppointments'), s.appointments, `${s.completion_rate.toFixed(1)}% ${t('reports.completionRate').toLowerCase()}`)}
          {card(t('reports.newPatients'), s.new_patients, t('reports.inSelectedPeriod'))}
          {card(
            t('reports.outstanding'),
            <CurrencyTotalsView totals={money(s.outstanding)} />,
            credit.length > 0 ? <><CurrencyTotalsView totals={credit} /> {t('reports.csv.credit').toLowerCase()}</> : t('reports.pendingPayments'),
          )}
        </div>
        <div className="dashboard-grid report-panels">
          <section className="card dashboard-board span-1">
            <h2>{t('reports.appointmentsByStatus')}</h2>
            <Bars rows={s.by_status.map((x) => ({ key: x.key, label: appointmentStatusLabel(t, x.key), count: x.count }))} total={s.appointments} tone={(k) => STATUS_COLOUR[k] ?? '#6b7280'} />
          </section>
          <section className="card dashboard-board span-2">
            <h2>{t('reports.invoiceStatus')}</h2>
            <Bars
              rows={s.invoice_status.map((x) => ({ key: x.status, label: invoiceStatusLabel(t, x.status), count: x.count, extra: <CurrencyTotalsView totals={money(x.totals)} /> }))}
              total={s.invoice_status.reduce((n, x) => n + x.count, 0)}
            />
          </section>
        </div>
      </>
    );
  }

  function revenue() {
    const anyRevenue = months.some((m) => m.revenue > 0);
    const otherCurrencies = months.some((m) => m.others.length > 0);
    const labels = months.map((m) => monthLabel(m.month, language, { monthOnly: true }));
    return (
      <section className="card">
        <h2>{t('reports.revenueTrends')}</h2>
        <p className="muted small">{t('reports.last6moCollected')} · {t('reports.fixedSixMonthWindow')}</p>
        {months.length === 0 ? (
          <p className="muted">{t('reports.noData')}</p>
        ) : (
          <>
            {anyRevenue ? (
              <BarChart
                label={t('reports.revenueTrends')}
                categories={labels}
                series={[
                  { label: t('reports.tableRevenue'), colour: '#10b981', values: months.map((m) => m.revenue) },
                  { label: t('reports.tableCost'), colour: '#f97316', values: months.map((m) => m.cost) },
                ]}
                describe={(ci, si) => `${labels[ci]}: ${formatMoney(si === 0 ? months[ci]!.revenue : months[ci]!.cost, language)}`}
              />
            ) : null}
            <table className="table table-compact" data-testid="revenue-table">
              <thead>
                <tr>
                  <th>{t('reports.tableMonth')}</th>
                  <th className="num">{t('reports.collected')}</th>
                  <th className="num">{t('reports.tableCost')}</th>
                  <th className="num">{t('reports.tableProfit')}</th>
                  <th className="num">{t('reports.tableMargin')}</th>
                </tr>
              </thead>
              <tbody>
                {months.map((m) => (
                  <tr key={m.month}>
                    <td>{monthLabel(m.month, language)}</td>
                    <td className="num">
                      {m.others.length > 0 ? <CurrencyTotalsView totals={[{ currency: practice, amount: m.revenue }, ...m.others]} /> : formatMoney(m.revenue, language)}
                    </td>
                    <td className="num">{formatMoney(m.cost, language)}</td>
                    <td className={`num ${m.profit === null ? '' : m.profit >= 0 ? 'tone-green' : 'tone-red'}`} title={m.profit === null ? t('reports.profitNotStated') : undefined}>
                      {m.profit === null ? '-' : formatMoney(m.profit, language)}
                    </td>
                    <td className="num" title={m.margin === null ? t('reports.profitNotStated') : undefined}>
                      {m.margin === null ? '-' : `${m.margin.toFixed(1)}%`}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
            {otherCurrencies ? <p className="muted small">{t('reports.profitNotStated')}</p> : null}
          </>
        )}
      </section>
    );
  }

  function appointments() {
    if (!s) return null;
    const trends = whole.data?.trends ?? [];
    return (
      <div className="dashboard-grid">
        <section className="card dashboard-board span-1">
          <h2>{t('reports.byType')}</h2>
          <Bars rows={s.by_type.map((x) => ({ key: x.key, label: appointmentTypeLabel(t, x.key), count: x.count }))} total={s.appointments} />
        </section>
        <section className="card dashboard-board span-2">
          <h2>{t('reports.byStatus')}</h2>
          <Bars rows={s.by_status.map((x) => ({ key: x.key, label: appointmentStatusLabel(t, x.key), count: x.count }))} total={s.appointments} tone={(k) => STATUS_COLOUR[k] ?? '#6b7280'} />
        </section>
        <section className="card dashboard-board span-3">
          <h2>{t('reports.monthlyAppointments')}</h2>
          <p className="muted small">{t('reports.fixedSixMonthWindow')}</p>
          <table className="table table-compact">
            <thead>
              <tr>
                <th>{t('reports.tableMonth')}</th>
                <th className="num">{t('reports.tableTotal')}</th>
                <th className="num">{t('reports.tableCompleted')}</th>
                <th className="num">{t('reports.tableCancelled')}</th>
                <th className="num">{t('reports.tableNoShow')}</th>
                <th className="num">{t('reports.tableCompletionRate')}</th>
              </tr>
            </thead>
            <tbody>
              {trends.map((m) => {
                const kept = m.appointments_count - m.cancelled_count - m.no_show_count;
                return (
                  <tr key={m.month}>
                    <td>{monthLabel(m.month, language)}</td>
                    <td className="num">{m.appointments_count}</td>
                    <td className="num">{m.completed_count}</td>
                    <td className="num">{m.cancelled_count}</td>
                    <td className="num">{m.no_show_count}</td>
                    <td className="num">{(kept > 0 ? (m.completed_count / kept) * 100 : 0).toFixed(1)}%</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </section>
      </div>
    );
  }

  function patients() {
    if (!s) return null;
    const rows = whole.data?.patients ?? [];
    return (
      <div className="dashboard-grid">
        <section className="card dashboard-board span-1">
          <h2>{t('reports.byGender')}</h2>
          <Bars rows={s.by_gender.map((x) => ({ key: x.key, label: x.key === 'Unknown' ? t('common.unknown', 'Unknown') : t(`patients.${x.key.toLowerCase()}`, x.key), count: x.count }))} total={s.new_patients} />
        </section>
        <section className="card dashboard-board span-1">
          <h2>{t('reports.byAgeGroup')}</h2>
          <Bars rows={s.by_age.map((x) => ({ key: x.key, label: x.key === 'Unknown' ? t('common.unknown', 'Unknown') : x.key, count: x.count }))} total={s.new_patients} />
        </section>
        <section className="card dashboard-board span-1">
          <h2>{t('reports.topCities')}</h2>
          <Bars rows={s.top_cities.slice(0, 8).map((x) => ({ key: x.key, label: x.key === 'Unknown' ? t('common.unknown', 'Unknown') : x.key, count: x.count }))} total={s.new_patients} />
        </section>
        <section className="card dashboard-board span-3">
          <h2>
            {t('reports.topPatientsByRevenue')} <span className="muted small">({t('reports.dentalAllTime')})</span>
          </h2>
          {rows.length === 0 ? (
            <p className="muted">{t('reports.noData')}</p>
          ) : (
            <table className="table table-compact">
              <thead>
                <tr>
                  <th>#</th>
                  <th>{t('reports.tablePatient')}</th>
                  <th className="num">{t('reports.tableVisits')}</th>
                  <th className="num">{t('reports.tableTotalRevenue')}</th>
                  <th className="num">{t('reports.tableAvgVisit')}</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((p, i) => (
                  <tr key={p.patient_id}>
                    <td>{i + 1}</td>
                    <td>{p.patient_name}</td>
                    <td className="num">{p.total_appointments}</td>
                    <td className="num">{formatMoney(revenueInPracticeCurrency(p), language)}</td>
                    <td className="num">{formatMoney(p.avg_cost_per_visit, language)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {rows.length === 0 ? null : <p className="muted small table-note">{t('reports.topPatientsBasis')}</p>}
        </section>
      </div>
    );
  }

  function servicesTab() {
    if (services.error) return <LoadFailedBanner message={services.error} onRetry={services.reload} />;
    const rows = services.data ?? [];
    if (rows.length === 0) return <p className="muted">{t('reports.noServicesData')}</p>;
    const top = Math.max(1, rows[0]!.count);
    return (
      <section className="card">
        <h2>{t('reports.topServices')}</h2>
        <ul className="dashboard-list">
          {rows.map((r, i) => (
            <li key={`${r.appointment_type}|${r.service_name}`} className="ranked">
              <span className="rank">{i + 1}</span>
              <span className="ranked-body">
                <span className="row-between">
                  <span>
                    {appointmentTypeLabel(t, r.appointment_type)}
                    {r.service_name !== 'N/A' ? <span className="muted"> ({r.service_name})</span> : null}
                  </span>
                  <strong>{r.count}</strong>
                </span>
                <span className="meter" aria-hidden="true">
                  <span style={{ width: `${(r.count / top) * 100}%` }} />
                </span>
              </span>
            </li>
          ))}
        </ul>
      </section>
    );
  }

  function dentalTab() {
    if (dental.error) return <LoadFailedBanner message={`${t('reports.loadFailed')}: ${dental.error}`} onRetry={dental.reload} />;
    const r = dental.data;
    if (!r) return <p className="muted">{t('reports.loading')}</p>;
    const rate = acceptanceRate(r);
    const proposed = r.planned_count + r.approved_count + r.completed_count;
    const accepted = r.approved_count + r.completed_count;
    const statuses = [
      { key: 'planned', label: t('reports.csv.planned'), count: r.planned_count, value: r.planned_value as number | null, colour: '#2563eb' },
      { key: 'approved', label: t('reports.csv.approved'), count: r.approved_count, value: r.approved_value as number | null, colour: '#a855f7' },
      { key: 'completed', label: t('reports.csv.planCompleted'), count: r.completed_count, value: r.completed_value as number | null, colour: '#16a34a' },
      { key: 'cancelled', label: t('reports.csv.planCancelled'), count: r.cancelled_count, value: null, colour: '#dc2626' },
    ];
    const valued = statuses.filter((x) => x.value !== null);
    return (
      <div data-testid="dental-report">
        <p className="muted small">{t('reports.dentalAllTime')}</p>
        <div className="insight-grid">
          {card(t('reports.dentalProduction'), formatMoney(r.completed_value, language))}
          {card(t('reports.dentalBilled'), <CurrencyTotalsView totals={totalsByCurrency(r.billed_totals)} />)}
          {card(
            t('reports.dentalAcceptance'),
            `${Math.round(rate * 100)}%`,
            `${accepted} / ${proposed} · ${t('reports.dentalAccepted').toLowerCase()} / ${t('reports.dentalProposed').toLowerCase()}`,
          )}
        </div>
        <div className="dashboard-grid report-panels">
          <section className="card dashboard-board span-1" aria-label={t('reports.dentalStatusBreakdown')}>
            <h2>{t('reports.dentalStatusBreakdown')}</h2>
            <Bars
              rows={statuses.map((x) => ({ key: x.key, label: x.label, count: x.count, extra: x.value === null ? undefined : formatMoney(x.value, language) }))}
              total={statuses.reduce((n, x) => n + x.count, 0)}
              tone={(k) => statuses.find((x) => x.key === k)?.colour ?? '#6b7280'}
            />
          </section>
          <section className="card dashboard-board span-2">
            <h2>{t('reports.dentalProduction')}</h2>
            {valued.some((x) => (x.value ?? 0) > 0) ? (
              <BarChart
                label={t('reports.dentalStatusBreakdown')}
                categories={valued.map((x) => x.label)}
                series={[{ label: t('reports.csv.value'), colour: '#0ea5e9', values: valued.map((x) => x.value ?? 0) }]}
                describe={(ci) => `${valued[ci]!.label}: ${formatMoney(valued[ci]!.value ?? 0, language)}`}
              />
            ) : (
              <p className="muted">{t('reports.noData')}</p>
            )}
          </section>
        </div>
        <DmftSection />
      </div>
    );
  }

  const loadError = summary.error ?? whole.error;
  return (
    <div className="page reports-page" data-testid="reports-page">
      <header className="page-header dashboard-header">
        <div>
          <h1>{t('reports.title')}</h1>
          <p className="muted">{t('reports.subtitle')}</p>
        </div>
        <div className="page-actions">
          <Button onClick={exportCsv} disabled={exporting} data-testid="export-csv">
            {t('reports.exportCsv')}
          </Button>
        </div>
      </header>
      <div className="report-filters row-between">
        <Field label={t('reports.dateRange')}>
          {(c) => (
            <select {...c} value={kind} onChange={(e) => setKind(e.target.value as RangeKind)} data-testid="range-kind">
              {RANGE_KINDS.map((k) => (
                <option key={k} value={k}>
                  {t(RANGE_LABEL[k])}
                </option>
              ))}
            </select>
          )}
        </Field>
        {kind === 'custom' ? (
          <>
            <Field label={t('reports.from')}>
              {(c) => <DateInput {...c} value={custom.start} max={custom.end || undefined} onChange={(v) => setCustom((r) => ({ ...r, start: v }))} />}
            </Field>
            <Field label={t('reports.to')}>
              {(c) => <DateInput {...c} value={custom.end} min={custom.start || undefined} onChange={(v) => setCustom((r) => ({ ...r, end: v }))} />}
            </Field>
          </>
        ) : (
          <span className="muted">{ranged ? fill(t('reports.csv.range'), { start: formatDate(range.start, language), end: formatDate(range.end, language) }) : t('reports.csv.allDates')}</span>
        )}
      </div>
      <nav className="settings-tabs" aria-label={t('reports.title')}>
        {tabs.map((x) => (
          <button key={x} type="button" className={x === tab ? 'settings-tab active' : 'settings-tab'} aria-current={x === tab ? 'page' : undefined} onClick={() => setTab(x)}>
            {t(`reports.${x}`)}
          </button>
        ))}
      </nav>
      {loadError ? (
        <LoadFailedBanner
          message={`${t('reports.loadFailed')}: ${loadError}`}
          onRetry={() => {
            summary.reload();
            whole.reload();
          }}
        />
      ) : null}
      {!s || !whole.data ? (
        loadError ? null : <CardSkeleton label={t('reports.loading')} count={4} />
      ) : (
        <div className="report-body" data-tab={tab}>
          {tab === 'overview' ? overview() : null}
          {tab === 'revenue' ? revenue() : null}
          {tab === 'appointments' ? appointments() : null}
          {tab === 'patients' ? patients() : null}
          {tab === 'services' ? servicesTab() : null}
          {tab === 'dental' && dentalPractice ? dentalTab() : null}
        </div>
      )}
    </div>
  );
}
