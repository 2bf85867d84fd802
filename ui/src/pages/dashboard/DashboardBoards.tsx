// The boards of the dashboard, one view each, drawn from the sections the page read.
import type { CSSProperties, ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { textColourFor, useBranding, DEFAULT_CARD_COLORS } from '../../shell/providers/BrandingProvider';
import { useAccess } from '../../shell/providers/AccessProvider';
import { BarChart } from '../../shared/BarChart';
import { Button } from '../../shared/Button';
import { Clip } from '../../shared/Clip';
import { CurrencyTotalsView, revenueInPracticeCurrency, totalsByCurrency } from '../../shared/CurrencyTotals';
import { formatDate, monthLabel, todayText } from '../../lib/dates';
import { appointmentStatusLabel, appointmentTypeLabel, quantityWithUnit, recareTypeLabel, stockStatusLabel } from '../../lib/labels';
import { formatQuantity } from '../../lib/quantity';
import { formatClockTime } from '../../lib/clockTime';
import { formatMoney, defaultCurrency, normaliseCurrency } from '../../lib/moneyFormat';
import { averageMargin, growthRate, margin, projectNext, signedPercent, trendOf, type Trend } from '../../lib/insights';
import type { BoardId, DashboardLayout, KpiId } from '../../lib/dashboardLayout';
import { chartMoment, momentOf } from '../patients/chartModel';
import type { Sections, Settled } from './DashboardPage';

interface BoardProps {
  s: Sections;
  layout: DashboardLayout;
  reload: () => void;
}

function value<T>(s: Settled<T>): T | undefined {
  return s && s.ok ? s.value : undefined;
}

const KPI_CARD: Record<KpiId, 'patients' | 'today' | 'week' | 'completed' | 'revenue' | 'profit'> = {
  totalPatients: 'patients',
  today: 'today',
  thisWeek: 'week',
  completed: 'completed',
  revenue: 'revenue',
  netProfit: 'profit',
};

const STATUS_BADGE: Record<string, string> = {
  confirmed: 'badge-green',
  scheduled: 'badge-blue',
  completed: 'badge-gray',
  cancelled: 'badge-danger',
  'no-show': 'badge-yellow',
};

function capacityClass(c: number | null): string {
  if (c === null) return 'muted';
  if (c === 0) return 'tone-red';
  if (c < 5) return 'tone-orange';
  if (c < 10) return 'tone-yellow';
  return 'tone-green';
}

function TrendMark({ trend }: { trend: Trend }) {
  const { t } = useLanguage();
  const label = t(trend === 'up' ? 'dashboard.trendUp' : trend === 'down' ? 'dashboard.trendDown' : 'dashboard.trendStable');
  return (
    <span className={`trend-mark trend-${trend}`} title={label} aria-label={label}>
      {trend === 'up' ? '▲' : trend === 'down' ? '▼' : '▬'}
    </span>
  );
}

/** A figure written out is sized by its length, so that a long one (a loss in another currency's
 * code, say) still fits its card on one line. */
function figureSize(value: ReactNode): CSSProperties | undefined {
  return typeof value === 'string' ? ({ '--figure-chars': Math.max(value.length, 1) } as CSSProperties) : undefined;
}

function Rate({ value: v }: { value: number }) {
  const tone = v > 0 ? 'tone-green' : v < 0 ? 'tone-red' : 'muted';
  return <span className={tone}>{signedPercent(v)}</span>;
}

function empty(text: string, action?: ReactNode) {
  return (
    <div className="dashboard-empty">
      <p className="muted">{text}</p>
      {action}
    </div>
  );
}

function list<T>(rows: readonly T[], render: (row: T, i: number) => ReactNode, key: (row: T, i: number) => string) {
  return (
    <ul className="dashboard-list">
      {rows.map((r, i) => (
        <li key={key(r, i)}>{render(r, i)}</li>
      ))}
    </ul>
  );
}

function KpisBoard({ s, layout }: BoardProps) {
  const access = useAccess();
  const branding = useBranding()?.branding;
  const stats = value(s?.stats);
  const revenue = value(s?.revenue);
  const revenueTotals = totalsByCurrency(revenue?.revenue_by_currency ?? []);
  const practiceRevenue = revenueInPracticeCurrency({ revenue_by_currency: revenue?.revenue_by_currency ?? [] });
  const profit = practiceRevenue - (revenue?.total_cost_this_month ?? 0);
  const { t, language } = useLanguage();
  if (!access.hasPermission('reports:view')) return empty(t('dashboard.noData'));
  const cards: Record<KpiId, { label: string; value: ReactNode; sub: ReactNode }> = {
    totalPatients: {
      label: t('dashboard.kpi.totalPatients'),
      value: String(stats?.total_patients ?? 0),
      sub: `${stats?.active_patients ?? 0} ${t('dashboard.active')}`,
    },
    today: { label: t('dashboard.kpi.today'), value: String(stats?.todays_appointments ?? 0), sub: t('dashboard.appointments') },
    thisWeek: { label: t('dashboard.kpi.thisWeek'), value: String(stats?.weeks_appointments ?? 0), sub: t('dashboard.appointments') },
    completed: { label: t('dashboard.kpi.completed'), value: String(stats?.completed_this_month ?? 0), sub: t('dashboard.thisMonth') },
    revenue: { label: t('dashboard.kpi.revenue'), value: <CurrencyTotalsView totals={revenueTotals} />, sub: t('dashboard.thisMonth') },
    netProfit: {
      label: t('dashboard.kpi.netProfit'),
      value: formatMoney(profit, language),
      sub: `${t('dashboard.cost')}: ${formatMoney(revenue?.total_cost_this_month ?? 0, language)}${
        revenueTotals.length > 1 ? ` - ${fill(t('dashboard.activeCurrencyOnly'), { currency: defaultCurrency() })}` : ''
      }`,
    },
  };
  return (
    <div className="kpi-grid">
      {layout.options.kpis.map((k) => {
        const key = KPI_CARD[k];
        let colour = branding?.card_colors?.[key] || DEFAULT_CARD_COLORS[key];
        if (k === 'netProfit' && profit < 0) colour = '#ef4444';
        const text = branding ? textColourFor(branding, colour) : '#FFFFFF';
        return (
          <div key={k} className="kpi-card" data-kpi={k} style={{ background: colour, color: text, borderColor: `${colour}4d` }}>
            <div className="kpi-label">{cards[k].label}</div>
            <div className="kpi-value" style={figureSize(cards[k].value)}>
              {cards[k].value}
            </div>
            <div className="kpi-sub">{cards[k].sub}</div>
          </div>
        );
      })}
    </div>
  );
}

function FinancialInsightsBoard({ s }: BoardProps) {
  const { t, language } = useLanguage();
  const f = value(s?.financial);
  if (!f) return empty(s?.financial && !s.financial.ok ? t('dashboard.sectionUnavailable') : t('dashboard.noData'));
  const months = f.monthly_series.map((m) => ({ revenue: revenueInPracticeCurrency(m), cost: m.cost }));
  const cur = months[months.length - 1] ?? { revenue: 0, cost: 0 };
  const prev = months[months.length - 2] ?? { revenue: 0, cost: 0 };
  const curProfit = cur.revenue - cur.cost;
  const prevProfit = prev.revenue - prev.cost;
  const practice = defaultCurrency();
  const limited = f.monthly_series.some((m) =>
    m.revenue_by_currency.some((x) => (normaliseCurrency(x.currency) ?? practice) !== practice && x.amount !== 0),
  );
  const figure = (label: string, main: ReactNode, extra: ReactNode) => (
    <div className="insight">
      <div className="insight-label">{label}</div>
      <div className="insight-value">{main}</div>
      <div className="insight-extra">{extra}</div>
    </div>
  );
  return (
    <div className="insight-grid">
      {figure(
        t('dashboard.revenue'),
        <>
          {formatMoney(cur.revenue, language)} <TrendMark trend={trendOf(cur.revenue, prev.revenue)} />
        </>,
        <>
          <Rate value={growthRate(cur.revenue, prev.revenue)} /> {t('dashboard.vsLastMonth')}
        </>,
      )}
      {figure(
        t('dashboard.netProfit'),
        <>
          <span className={curProfit >= 0 ? 'tone-green' : 'tone-red'}>{formatMoney(curProfit, language)}</span>{' '}
          <TrendMark trend={trendOf(curProfit, prevProfit)} />
        </>,
        <>
          <Rate value={growthRate(curProfit, prevProfit)} /> {t('dashboard.vsLastMonth')}
        </>,
      )}
      {figure(
        t('dashboard.projectedNextMonth'),
        formatMoney(projectNext(months.slice(-3).map((m) => m.revenue)), language),
        <>
          {t('dashboard.profit')}: {formatMoney(projectNext(months.slice(-3).map((m) => m.revenue - m.cost)), language)} ·{' '}
          {t('dashboard.appointments')}: {f.projected_next_month_appointments}
        </>,
      )}
      {figure(
        t('dashboard.profitMargin'),
        `${margin(curProfit, cur.revenue).toFixed(1)}%`,
        `${t('dashboard.avg6months')}: ${averageMargin(months).toFixed(1)}%`,
      )}
      {figure(
        t('dashboard.completionRate'),
        `${f.completion_rate_current.toFixed(1)}%`,
        `${t('dashboard.avg6months')}: ${f.completion_rate_avg_6mo.toFixed(1)}%`,
      )}
      {figure(
        t('dashboard.appointments'),
        String(f.current_month_appointments),
        <>
          (<Rate value={f.appointment_growth_rate} /> {t('dashboard.vsLastMonth')})
        </>,
      )}
      {figure(
        t('dashboard.newPatients'),
        String(f.new_patients_this_month),
        <>
          (<Rate value={f.patient_growth_rate} /> {t('dashboard.vsLastMonth')})
        </>,
      )}
      {limited ? <p className="muted insight-note">{fill(t('dashboard.activeCurrencyOnly'), { currency: practice })}</p> : null}
    </div>
  );
}

function MonthlyTrendsBoard({ s }: BoardProps) {
  const { t, language } = useLanguage();
  const rows = value(s?.trends) ?? [];
  if (rows.length === 0) return empty(t('dashboard.noData'));
  const revenueOf = rows.map((r) => revenueInPracticeCurrency(r));
  const labels = rows.map((r) => monthLabel(r.month, language, { monthOnly: true }));
  return (
    <>
      <BarChart
        label={t('dashboard.monthlyTrends')}
        categories={labels}
        series={[
          { label: t('dashboard.revenue'), colour: '#10b981', values: revenueOf },
          { label: t('dashboard.cost'), colour: '#f97316', values: rows.map((r) => r.cost) },
        ]}
        describe={(ci, si) => `${labels[ci]}: ${formatMoney(si === 0 ? revenueOf[ci]! : rows[ci]!.cost, language)}`}
      />
      <table className="table table-compact" data-testid="monthly-trends-table">
        <thead>
          <tr>
            <th>{t('dashboard.month')}</th>
            <th className="num">{t('dashboard.appts')}</th>
            <th className="num">{t('dashboard.done')}</th>
            <th className="num">{t('dashboard.revenue')}</th>
            <th className="num">{t('dashboard.profit')}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => {
            const p = revenueOf[i]! - r.cost;
            return (
              <tr key={r.month}>
                <td>{monthLabel(r.month, language)}</td>
                <td className="num">{r.appointments_count}</td>
                <td className="num">{r.completed_count}</td>
                <td className="num">{formatMoney(revenueOf[i]!, language)}</td>
                <td className={`num ${p >= 0 ? 'tone-green' : 'tone-red'}`}>{formatMoney(p, language)}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </>
  );
}

function QuickActionsBoard({ reload }: BoardProps) {
  const { t } = useLanguage();
  const navigate = useNavigate();
  return (
    <div className="quick-actions">
      <Button variant="secondary" onClick={() => navigate('/patients?action=new')}>{t('dashboard.newPatient')}</Button>
      <Button variant="secondary" onClick={() => navigate('/appointments?action=new')}>{t('dashboard.newAppointment')}</Button>
      <Button variant="secondary" onClick={() => navigate('/billing?action=new')}>{t('dashboard.newInvoice')}</Button>
      <Button variant="secondary" onClick={() => navigate('/inventory')}>{t('nav.inventory')}</Button>
      <Button variant="secondary" onClick={() => navigate('/services')}>{t('nav.services')}</Button>
      <Button variant="secondary" onClick={reload}>{t('dashboard.refreshData')}</Button>
    </div>
  );
}

function TodaysScheduleBoard({ s }: BoardProps) {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const rows = value(s?.today) ?? [];
  if (rows.length === 0)
    return empty(t('dashboard.noAppointmentsToday'), <Button variant="link" onClick={() => navigate('/appointments')}>{t('dashboard.scheduleAppointment')}</Button>);
  return list(
    rows,
    (a) => (
      <button type="button" className="link-row" onClick={() => navigate('/appointments')}>
        <span className="schedule-time">{formatClockTime(a.start_time, t)}</span>
        <Clip fill>{a.patient_name || t('common.unknown')}</Clip>
        <span className="muted">{a.appointment_type ? appointmentTypeLabel(t, a.appointment_type) : ''}</span>
        <span className={`badge ${STATUS_BADGE[a.status ?? ''] ?? 'badge-gray'}`}>{appointmentStatusLabel(t, a.status ?? 'scheduled')}</span>
      </button>
    ),
    (a) => a.id,
  );
}

function PendingAssignmentsBoard({ s }: BoardProps) {
  const { t, language } = useLanguage();
  const navigate = useNavigate();
  const rows = value(s?.pending) ?? [];
  if (rows.length === 0) return empty(t('dashboard.pendingAssignmentsNone'));
  return (
    <>
      {list(
        rows,
        (a) => (
          <button type="button" className="link-row" onClick={() => navigate('/appointments')}>
            <Clip fill>{a.patient_name || t('common.unknown')}</Clip>
            <span className="muted">{formatDate(a.date, language)}</span>
            <span className="muted">{a.appointment_type || t('common.unknown')}</span>
            <span className="schedule-time">{formatClockTime(a.start_time, t)}</span>
          </button>
        ),
        (a) => a.id,
      )}
      <Button variant="link" onClick={() => navigate('/appointments')}>{t('dashboard.viewAppointments')}</Button>
    </>
  );
}

function FollowupsBoard({ s }: BoardProps) {
  const { t, language } = useLanguage();
  const navigate = useNavigate();
  const rows = value(s?.followups) ?? [];
  if (rows.length === 0) return empty(t('dashboard.followupsClear'));
  const today = todayText();
  return list(
    rows,
    (f) => {
      const at = momentOf(f.due_at);
      const overdue = at ? at.getTime() < Date.now() : f.due_at.slice(0, 10) < today;
      return (
        <button type="button" className="link-row" onClick={() => navigate(`/patients/${encodeURIComponent(f.patient_id)}?tab=followups`)}>
          <Clip fill>{f.patient_name}</Clip>
          <span className={overdue ? 'tone-red' : 'muted'}>{chartMoment(f.due_at, language)}</span>
          <Clip fill className="muted">{f.reason}</Clip>
        </button>
      );
    },
    (f) => f.id,
  );
}

function RecallsDueBoard({ s }: BoardProps) {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const rows = value(s?.recalls) ?? [];
  const today = todayText();
  if (rows.length === 0) return empty(t('dashboard.recallsClear'));
  return list(
    rows,
    (r) => {
      const due = (r.next_due_at ?? '').slice(0, 10);
      return (
        <button type="button" className="link-row" onClick={() => navigate(`/patients/${r.patient_id}`)}>
          <Clip fill>{r.patient_name || r.patient_id}</Clip>
          <span className={due < today ? 'tone-red' : 'muted'}>
            {due} {due < today ? <span className="badge badge-red">{t('dashboard.recallOverdue')}</span> : null}
          </span>
          <span className="muted">{recareTypeLabel(t, r.recare_type)}</span>
        </button>
      );
    },
    (r) => r.id,
  );
}

function InventoryAlertsBoard({ s }: BoardProps) {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const p = value(s?.lowStock);
  if (!p || p.items.length === 0) return empty(t('dashboard.stockHealthy'));
  return (
    <>
      {list(
        p.items,
        (item) => (
          <span className="row-between">
            <Clip fill>{item.name}</Clip>
            <span className="muted">{fill(t('dashboard.left'), { n: quantityWithUnit(t, formatQuantity(item.quantity_in_stock), item.quantity_in_stock, item.unit) })}</span>
            <span className={`badge stock-${item.stock_status}`}>{stockStatusLabel(t, item.stock_status)}</span>
          </span>
        ),
        (item) => item.id,
      )}
      {p.total > p.items.length ? <p className="muted">{fill(t('dashboard.glanceTruncated'), { shown: p.items.length, total: p.total })}</p> : null}
      <Button variant="link" onClick={() => navigate('/inventory')}>{t('dashboard.viewInventory')}</Button>
    </>
  );
}

function ExpiringLotsBoard({ s }: BoardProps) {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const p = value(s?.expiring);
  if (!p || p.lots.length === 0) return empty(t('dashboard.noExpiringLots'));
  const today = todayText();
  return (
    <>
      {list(
        p.lots,
        (lot) => {
          const expiry = (lot.expiry_date ?? '').slice(0, 10);
          return (
            <span className="row-between">
              <Clip fill>{lot.item_name}</Clip>
              <span className="muted">
                {fill(t('dashboard.lotNumber'), { number: lot.lot_number })} · {lot.quantity}
                {lot.location_name ? ` · ${lot.location_name}` : ''}
              </span>
              <span className={`badge ${expiry < today ? 'badge-red' : 'badge-yellow'}`}>{expiry < today ? t('dashboard.lotExpired') : expiry}</span>
            </span>
          );
        },
        (lot) => lot.id,
      )}
      {p.total > p.lots.length ? <p className="muted">{fill(t('dashboard.glanceTruncated'), { shown: p.lots.length, total: p.total })}</p> : null}
      <Button variant="link" onClick={() => navigate('/inventory')}>{t('dashboard.viewInventory')}</Button>
    </>
  );
}

function ServiceCapacityBoard({ s }: BoardProps) {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const rows = value(s?.capacity) ?? [];
  if (rows.length === 0) return empty(t('dashboard.noServices'), <Button variant="link" onClick={() => navigate('/services')}>{t('dashboard.addServices')}</Button>);
  return list(
    rows,
    (r) => (
      <span className="row-between">
        <Clip fill>
          {r.service_name}
          {r.limiting_item ? <span className="muted small"> · {fill(t('dashboard.limitedBy'), { item: r.limiting_item })}</span> : null}
        </Clip>
        <span className={capacityClass(r.capacity)}>
          {r.capacity === null ? t('dashboard.capacityNotLimited') : `${r.capacity} ${t('dashboard.procedures')}`}
        </span>
      </span>
    ),
    (r) => r.service_id,
  );
}

function TopAppointmentTypesBoard({ s }: BoardProps) {
  const { t } = useLanguage();
  const rows = value(s?.topServices) ?? [];
  if (rows.length === 0) return empty(t('dashboard.noAppointmentsMonth'));
  const top = Math.max(1, rows[0]!.count);
  return list(
    rows,
    (r, i) => (
      <span className="ranked">
        <span className="rank">{i + 1}</span>
        <span className="ranked-body">
          <span className="row-between">
            <Clip fill>
              {appointmentTypeLabel(t, r.appointment_type)}
              {r.service_name !== 'N/A' ? <span className="muted small"> · {r.service_name}</span> : null}
            </Clip>
            <strong>{r.count}</strong>
          </span>
          <span className="meter" aria-hidden="true">
            <span style={{ width: `${(r.count / top) * 100}%` }} />
          </span>
        </span>
      </span>
    ),
    (r) => `${r.appointment_type}|${r.service_name}`,
  );
}

function TopPatientsBoard({ s }: BoardProps) {
  const { t, language } = useLanguage();
  const rows = (value(s?.topPatients) ?? []).slice(0, 5);
  if (rows.length === 0) return empty(t('dashboard.noCompletedAppointments'));
  return (
    <table className="table table-compact">
      <thead>
        <tr>
          <th>{t('dashboard.patient')}</th>
          <th className="num">{t('dashboard.visits')}</th>
          <th className="num">{t('dashboard.avgCost')}</th>
          <th className="num">{t('dashboard.collected')}</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => (
          <tr key={r.patient_id}>
            <td>
              <Clip>{r.patient_name}</Clip>
            </td>
            <td className="num">{r.total_appointments}</td>
            <td className="num">{formatMoney(r.avg_cost_per_visit, language)}</td>
            <td className="num">{formatMoney(revenueInPracticeCurrency(r), language)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function TopMaterialsBoard({ s }: BoardProps) {
  const { t } = useLanguage();
  const rows = value(s?.topMaterials) ?? [];
  if (rows.length === 0) return empty(t('dashboard.noMaterialsUsed'));
  return list(
    rows,
    (r) => (
      <span className="row-between">
        <Clip fill>{r.item_name}</Clip>
        <span className="muted">
          {r.usage_count} {t('dashboard.appointments').toLowerCase()}
        </span>
        <strong>{r.total_quantity_used.toFixed(1)}</strong>
      </span>
    ),
    (r) => r.item_name,
  );
}

function UpcomingReservationsBoard({ s }: BoardProps) {
  const { t } = useLanguage();
  const rows = value(s?.reservations) ?? [];
  if (rows.length === 0) return empty(t('dashboard.noUpcomingReservations'));
  return (
    <>
      {list(
        rows,
        (r) => (
          <span className="row-between">
            <Clip fill>{r.item_name}</Clip>
            <span className="muted">
              {r.appointment_count} {t('dashboard.appointments').toLowerCase()}
            </span>
            <strong>{r.total_reserved.toFixed(1)}</strong>
          </span>
        ),
        (r, i) => `${r.item_name}|${i}`,
      )}
      <p className="muted small">{rows[0]!.date_range}</p>
    </>
  );
}

function MaterialUsageTrendsBoard({ s }: BoardProps) {
  const { t, language } = useLanguage();
  const rows = (value(s?.materialUsage) ?? []).slice(-3);
  if (rows.length === 0) return empty(t('dashboard.noData'));
  return list(
    rows,
    (r) => (
      <span className="row-between">
        <span>{monthLabel(r.month, language)}</span>
        <span className="muted">
          {r.unique_items_count} {t('dashboard.uniqueItems').toLowerCase()}
        </span>
        <span>
          {t('dashboard.totalUsed')}: {r.total_materials_used.toFixed(1)} · {t('dashboard.cost')}: {formatMoney(r.total_cost, language)}
        </span>
      </span>
    ),
    (r) => r.month,
  );
}

const BOARDS: Record<BoardId, (props: BoardProps) => ReactNode> = {
  kpis: KpisBoard,
  financialInsights: FinancialInsightsBoard,
  monthlyTrends: MonthlyTrendsBoard,
  quickActions: QuickActionsBoard,
  todaysSchedule: TodaysScheduleBoard,
  pendingAssignments: PendingAssignmentsBoard,
  followups: FollowupsBoard,
  recallsDue: RecallsDueBoard,
  inventoryAlerts: InventoryAlertsBoard,
  expiringLots: ExpiringLotsBoard,
  serviceCapacity: ServiceCapacityBoard,
  topAppointmentTypes: TopAppointmentTypesBoard,
  topPatients: TopPatientsBoard,
  topMaterials: TopMaterialsBoard,
  upcomingReservations: UpcomingReservationsBoard,
  materialUsageTrends: MaterialUsageTrendsBoard,
};

/** The body of the board `id`. */
export function BoardBody({ id, ...props }: BoardProps & { id: BoardId }) {
  const Body = BOARDS[id];
  return <Body {...props} />;
}
