import { useEffect, useState, type ReactNode } from 'react';
import { getPatient, upcomingFollowups } from '../../api/patients';
import { appointmentsOnDate, myPendingAssignments, type Appointment } from '../../api/appointments';
import { expiringLots, listItems } from '../../api/inventory';
import {
  getDashboardStats,
  getDueRecare,
  getFinancialTrends,
  getMonthlyMaterialUsage,
  getMonthlyTrends,
  getPatientCostAnalysis,
  getRevenueStats,
  getServiceCapacity,
  getTopServices,
  getTopUsedMaterials,
  getUpcomingReservations,
} from '../../api/reports';
import { useLanguage } from '../../i18n/LanguageProvider';
import { useBranding } from '../../shell/providers/BrandingProvider';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useAuth } from '../../shell/auth/AuthProvider';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { CheckField } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { CardSkeleton } from '../../shared/Skeleton';
import { usePageData } from '../../shared/usePageData';
import { dateText, todayText } from '../../lib/dates';
import {
  BOARD_IDS,
  KPI_IDS,
  loadLayout,
  moveInOrder,
  moveVisible,
  saveLayout,
  setHidden,
  setSpan,
  spanOf,
  toggleKpi,
  type BoardId,
  type ColSpan,
  type DashboardLayout,
} from '../../lib/dashboardLayout';
import { BoardBody } from './DashboardBoards';
import './dashboard.css';

export type Settled<T> = { ok: true; value: T } | { ok: false; error: string } | undefined;

export interface Sections {
  stats: Settled<Awaited<ReturnType<typeof getDashboardStats>>>;
  revenue: Settled<Awaited<ReturnType<typeof getRevenueStats>>>;
  financial: Settled<Awaited<ReturnType<typeof getFinancialTrends>>>;
  trends: Settled<Awaited<ReturnType<typeof getMonthlyTrends>>>;
  capacity: Settled<Awaited<ReturnType<typeof getServiceCapacity>>>;
  topServices: Settled<Awaited<ReturnType<typeof getTopServices>>>;
  topPatients: Settled<Awaited<ReturnType<typeof getPatientCostAnalysis>>>;
  topMaterials: Settled<Awaited<ReturnType<typeof getTopUsedMaterials>>>;
  reservations: Settled<Awaited<ReturnType<typeof getUpcomingReservations>>>;
  materialUsage: Settled<Awaited<ReturnType<typeof getMonthlyMaterialUsage>>>;
  lowStock: Settled<Awaited<ReturnType<typeof listItems>>>;
  expiring: Settled<Awaited<ReturnType<typeof expiringLots>>>;
  recalls: Settled<Array<{ id: string; patient_id: string; patient_name: string; next_due_at: string | null; recare_type: string }>>;
  followups: Settled<Awaited<ReturnType<typeof upcomingFollowups>>>;
  pending: Settled<Array<Appointment & { patient_name: string }>>;
  today: Settled<Array<Appointment & { patient_name: string }>>;
}

const SECTION_PERMISSION: Record<keyof Sections, string> = {
  stats: 'reports:view',
  revenue: 'reports:view',
  financial: 'reports:view',
  trends: 'reports:view',
  capacity: 'reports:view',
  topServices: 'reports:view',
  topPatients: 'reports:view',
  topMaterials: 'reports:view',
  reservations: 'reports:view',
  materialUsage: 'reports:view',
  lowStock: 'inventory:view',
  expiring: 'inventory:view',
  recalls: 'appointments:view',
  followups: 'appointments:view',
  pending: 'appointments:view',
  today: 'appointments:view',
};

async function dueRecallsWithNames() {
  const due = (await getDueRecare()).slice(0, 5);
  return Promise.all(
    due.map(async (r) => {
      const p = await getPatient(r.patient_id).catch(() => null);
      return { ...r, patient_name: p ? `${p.first_name} ${p.last_name}` : '' };
    }),
  );
}

/** Today's appointments by start time, each with its patient's name ('' when it cannot be read). */
export async function todaysAppointmentsWithNames(date: string): Promise<Array<Appointment & { patient_name: string }>> {
  const rows = (await appointmentsOnDate(date)).slice().sort((a, b) => (a.start_time < b.start_time ? -1 : a.start_time > b.start_time ? 1 : 0));
  return withPatientNames(rows);
}

/** The first five appointments waiting for the signed-in member's answer, with their patients' names. */
export async function pendingAssignmentsWithNames(): Promise<Array<Appointment & { patient_name: string }>> {
  return withPatientNames((await myPendingAssignments()).slice(0, 5));
}

/** Each appointment with its patient's name ('' when it cannot be read). */
async function withPatientNames(rows: Appointment[]): Promise<Array<Appointment & { patient_name: string }>> {
  // One read per distinct patient of the list, never the whole patient list.
  const ids = [...new Set(rows.map((r) => r.patient_id))];
  const found = await Promise.all(ids.map((id) => getPatient(id).catch(() => null)));
  const names = new Map(ids.map((id, i) => [id, found[i] ? `${found[i]!.first_name} ${found[i]!.last_name}`.trim() : '']));
  return rows.map((r) => ({ ...r, patient_name: names.get(r.patient_id) ?? '' }));
}

function loaders(now: Date, userId: string | null): { [K in keyof Sections]: () => Promise<unknown> } {
  const monthAgo = new Date(now.getTime() - 720 * 3600 * 1000);
  return {
    stats: getDashboardStats,
    revenue: getRevenueStats,
    financial: getFinancialTrends,
    trends: getMonthlyTrends,
    capacity: getServiceCapacity,
    topServices: () => getTopServices(),
    topPatients: () => getPatientCostAnalysis(),
    topMaterials: () => getTopUsedMaterials(5, dateText(monthAgo), dateText(now)),
    reservations: () => getUpcomingReservations(7),
    materialUsage: () => getMonthlyMaterialUsage(6),
    lowStock: () => listItems({ kind: 'low' }, 0, 10),
    expiring: () => expiringLots(30, 0, 10),
    recalls: dueRecallsWithNames,
    // Everything open and due by the end of today, local time; the board shows the first five.
    followups: async () => {
      const endOfDay = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 23, 59, 59, 999);
      return (await upcomingFollowups(endOfDay.toISOString())).slice(0, 5);
    },
    // Nobody signed in: nothing can be waiting for an answer.
    pending: () => (userId ? pendingAssignmentsWithNames() : Promise.resolve([])),
    today: () => todaysAppointmentsWithNames(todayText()),
  };
}

async function loadSections(allowed: (p: string) => boolean, userId: string | null): Promise<Sections> {
  const all = loaders(new Date(), userId);
  const keys = (Object.keys(all) as Array<keyof Sections>).filter((k) => allowed(SECTION_PERMISSION[k]));
  const settled = await Promise.allSettled(keys.map((k) => all[k]()));
  const out: Partial<Record<keyof Sections, unknown>> = {};
  keys.forEach((k, i) => {
    const r = settled[i]!;
    if (r.status === 'rejected') console.warn(`[dashboard] ${k} failed to load:`, r.reason);
    out[k] = r.status === 'fulfilled' ? { ok: true, value: r.value } : { ok: false, error: String(r.reason) };
  });
  return out as Sections;
}

const BOARD_TITLE: Record<BoardId, string> = {
  kpis: 'dashboard.board.kpis',
  todaysSchedule: 'dashboard.todaysSchedule',
  pendingAssignments: 'dashboard.pendingAssignments',
  followups: 'dashboard.upcomingFollowups',
  recallsDue: 'dashboard.recallsDue',
  inventoryAlerts: 'dashboard.inventoryAlerts',
  expiringLots: 'dashboard.expiringLots',
  quickActions: 'dashboard.quickActions',
  financialInsights: 'dashboard.financialInsights',
  monthlyTrends: 'dashboard.monthlyTrends',
  serviceCapacity: 'dashboard.serviceCapacity',
  topAppointmentTypes: 'dashboard.topAppointmentTypes',
  topPatients: 'dashboard.topPatients',
  topMaterials: 'dashboard.topMaterialsUsed',
  upcomingReservations: 'dashboard.upcomingReservations',
  materialUsageTrends: 'dashboard.materialUsageTrends',
};

export default function DashboardPage() {
  const { user } = useAuth();
  return <Dashboard userId={user?.id ?? null} />;
}

/** The dashboard of the member `userId` (null: nobody known, the layout is kept as "local"). */
export function Dashboard({ userId }: { userId: string | null }) {
  const { t } = useLanguage();
  const access = useAccess();
  const brandingValue = useBranding();
  const branding = brandingValue?.branding;
  const [layout, setLayout] = useState<DashboardLayout>(() => loadLayout(safeStorage(), userId));
  const [customising, setCustomising] = useState(false);
  useEffect(() => setLayout(loadLayout(safeStorage(), userId)), [userId]);
  const update = (next: DashboardLayout) => {
    setLayout(next);
    saveLayout(safeStorage(), userId, next);
  };

  const allowed = (p: string) => access.hasPermission(p);
  const permissionKey = Object.values(SECTION_PERMISSION)
    .map((p) => (allowed(p) ? '1' : '0'))
    .join('');
  // Nothing is asked before the member's rights are known: a board the member may not see is never loaded.
  const page = usePageData(() => (access.loading ? new Promise<Sections>(() => undefined) : loadSections(allowed, userId)), access.loading ? 'waiting' : `${permissionKey}:${userId ?? ''}`, {
    entities: new Set(['patient', 'appointment', 'invoice', 'payment', 'inventory_item', 'inventory_lot', 'service']),
  });
  const s = page.data;
  const failed = s ? (Object.keys(s) as Array<keyof Sections>).filter((k) => s[k] && !s[k]!.ok) : [];

  const practice = branding?.practice_name?.trim() || t('sidebar.practiceFallback');
  const visible = layout.order.filter((id) => !layout.hidden.includes(id));

  function board(id: BoardId, body: ReactNode) {
    const at = visible.indexOf(id);
    const title = t(BOARD_TITLE[id]);
    return (
      <section key={id} className={`card dashboard-board span-${spanOf(layout, id)}`} data-board={id} aria-label={title}>
        <header className="dashboard-board-header">
          <h2>{title}</h2>
          {id !== 'kpis' ? (
            <BoardMenu
              title={title}
              span={spanOf(layout, id)}
              first={at === 0}
              last={at === visible.length - 1}
              onSpan={(n) => update(setSpan(layout, id, n))}
              onMove={(d) => update(moveVisible(layout, id, d))}
              onHide={() => update(setHidden(layout, id, true))}
            />
          ) : null}
        </header>
        {body}
      </section>
    );
  }

  return (
    <div className="page dashboard-page" data-testid="dashboard">
      <header className="page-header dashboard-header">
        <div>
          <h1>{t('nav.dashboard')}</h1>
          <p className="muted" data-testid="practice-name">
            {practice}
            {branding?.tagline ? ` · ${branding.tagline}` : ''}
          </p>
        </div>
        <div className="page-actions">
          <Button variant="secondary" onClick={() => setCustomising(true)}>{t('dashboard.customize')}</Button>
          <Button variant="secondary" onClick={page.reload} disabled={page.loading}>{t('dashboard.refresh')}</Button>
        </div>
      </header>
      {failed.length > 0 ? <LoadFailedBanner message={`${t('dashboard.partialLoad')} ${failed.join(', ')}`} onRetry={page.reload} /> : null}
      {page.error ? <LoadFailedBanner message={page.error} onRetry={page.reload} /> : null}
      {!s ? (
        <CardSkeleton label={t('dashboard.loading')} count={6} />
      ) : visible.length === 0 ? (
        <div className="dashboard-empty">
          <p>{t('dashboard.allHidden')}</p>
          <Button onClick={() => setCustomising(true)}>{t('dashboard.customize')}</Button>
        </div>
      ) : (
        <div className="dashboard-grid">{visible.map((id) => board(id, <BoardBody id={id} s={s} layout={layout} reload={page.reload} />))}</div>
      )}
      {customising ? <CustomiseDialog layout={layout} onChange={update} onClose={() => setCustomising(false)} /> : null}
    </div>
  );
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function BoardMenu(props: {
  title: string;
  span: ColSpan;
  first: boolean;
  last: boolean;
  onSpan: (n: ColSpan) => void;
  onMove: (d: -1 | 1) => void;
  onHide: () => void;
}) {
  const { t } = useLanguage();
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!open) return;
    const close = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    window.addEventListener('keydown', close);
    return () => window.removeEventListener('keydown', close);
  }, [open]);
  return (
    <div className="board-menu">
      <button type="button" className="btn btn-ghost btn-sm" aria-expanded={open} aria-label={`${t('dashboard.boardOptions')}: ${props.title}`} onClick={() => setOpen((o) => !o)}>
        ⋯
      </button>
      {open ? (
        <div className="board-menu-panel" role="group" aria-label={t('dashboard.boardOptions')}>
          <div className="board-menu-row">
            <span className="muted small">{t('dashboard.boardWidth')}</span>
            {([1, 2, 3] as const).map((n) => (
              <button key={n} type="button" className="btn btn-secondary btn-sm" aria-pressed={props.span === n} onClick={() => props.onSpan(n)}>
                {n}
              </button>
            ))}
          </div>
          <button type="button" className="btn btn-ghost btn-sm" disabled={props.first} onClick={() => props.onMove(-1)}>
            {t('dashboard.moveUp')}
          </button>
          <button type="button" className="btn btn-ghost btn-sm" disabled={props.last} onClick={() => props.onMove(1)}>
            {t('dashboard.moveDown')}
          </button>
          <button
            type="button"
            className="btn btn-ghost btn-sm"
            onClick={() => {
              setOpen(false);
              props.onHide();
            }}
          >
            {t('dashboard.hideBoard')}
          </button>
        </div>
      ) : null}
    </div>
  );
}

function CustomiseDialog({ layout, onChange, onClose }: { layout: DashboardLayout; onChange: (l: DashboardLayout) => void; onClose: () => void }) {
  const { t } = useLanguage();
  const kpisShown = !layout.hidden.includes('kpis');
  return (
    <Dialog title={t('dashboard.customize')} description={t('dashboard.customizeHint')} onClose={onClose} actions={<Button onClick={onClose}>{t('common.close')}</Button>}>
      <ul className="customise-list">
        {layout.order.map((id, i) => (
          <li key={id} className="row-between">
            <CheckField label={t(BOARD_TITLE[id])} checked={!layout.hidden.includes(id)} onChange={(on) => onChange(setHidden(layout, id, !on))} />
            <span>
              <button type="button" className="btn btn-ghost btn-sm" disabled={i === 0} aria-label={`${t('dashboard.moveUp')}: ${t(BOARD_TITLE[id])}`} onClick={() => onChange(moveInOrder(layout, id, -1))}>
                ↑
              </button>
              <button
                type="button"
                className="btn btn-ghost btn-sm"
                disabled={i === BOARD_IDS.length - 1}
                aria-label={`${t('dashboard.moveDown')}: ${t(BOARD_TITLE[id])}`}
                onClick={() => onChange(moveInOrder(layout, id, 1))}
              >
                ↓
              </button>
            </span>
          </li>
        ))}
      </ul>
      {kpisShown ? (
        <fieldset className="customise-kpis">
          <legend>{t('dashboard.board.kpis')}</legend>
          {KPI_IDS.map((k) => {
            const on = layout.options.kpis.includes(k);
            const lastOne = on && layout.options.kpis.length === 1;
            return (
              <div key={k} title={lastOne ? t('dashboard.kpiKeepOne') : undefined}>
                <CheckField label={t(`dashboard.kpi.${k}`)} checked={on} disabled={lastOne} onChange={(v) => onChange(toggleKpi(layout, k, v))} />
              </div>
            );
          })}
        </fieldset>
      ) : null}
    </Dialog>
  );
}
