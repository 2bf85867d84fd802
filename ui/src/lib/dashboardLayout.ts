// The dashboard's layout per member and device: which boards, in which order, how wide, and which
// key figures the first board shows. Kept in the web view's storage; anything unreadable gives the
// default layout.

export const BOARD_IDS = [
  'kpis',
  'todaysSchedule',
  'pendingAssignments',
  'followups',
  'recallsDue',
  'inventoryAlerts',
  'expiringLots',
  'quickActions',
  'financialInsights',
  'monthlyTrends',
  'serviceCapacity',
  'topAppointmentTypes',
  'topPatients',
  'topMaterials',
  'upcomingReservations',
  'materialUsageTrends',
] as const;
export type BoardId = (typeof BOARD_IDS)[number];

export const KPI_IDS = ['totalPatients', 'today', 'thisWeek', 'completed', 'revenue', 'netProfit'] as const;
export type KpiId = (typeof KPI_IDS)[number];

export type ColSpan = 1 | 2 | 3;

export const DEFAULT_SPANS: Record<BoardId, ColSpan> = {
  kpis: 3,
  todaysSchedule: 2,
  pendingAssignments: 1,
  followups: 1,
  recallsDue: 1,
  inventoryAlerts: 1,
  expiringLots: 1,
  quickActions: 2,
  financialInsights: 3,
  monthlyTrends: 1,
  serviceCapacity: 1,
  topAppointmentTypes: 1,
  topPatients: 1,
  topMaterials: 1,
  upcomingReservations: 1,
  materialUsageTrends: 1,
};

export interface DashboardLayout {
  order: BoardId[];
  hidden: BoardId[];
  options: { kpis: KpiId[] };
  colSpans: Partial<Record<BoardId, ColSpan>>;
}

export const LAYOUT_KEY_PREFIX = 'kalvoro_dashboard_layout_v1';

export function layoutKey(userId: string | null | undefined): string {
  return `${LAYOUT_KEY_PREFIX}:${userId || 'local'}`;
}

export function defaultLayout(): DashboardLayout {
  return { order: [...BOARD_IDS], hidden: [], options: { kpis: [...KPI_IDS] }, colSpans: {} };
}

const isBoard = (v: unknown): v is BoardId => typeof v === 'string' && (BOARD_IDS as readonly string[]).includes(v);
const isKpi = (v: unknown): v is KpiId => typeof v === 'string' && (KPI_IDS as readonly string[]).includes(v);

/** A stored text as a layout: unknown boards dropped, missing ones added at the end in default order. */
export function parseLayout(text: string | null | undefined): DashboardLayout {
  if (!text) return defaultLayout();
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return defaultLayout();
  }
  if (typeof raw !== 'object' || raw === null) return defaultLayout();
  const r = raw as Record<string, unknown>;
  const order: BoardId[] = [];
  for (const id of Array.isArray(r.order) ? r.order : []) if (isBoard(id) && !order.includes(id)) order.push(id);
  for (const id of BOARD_IDS) if (!order.includes(id)) order.push(id);
  const hidden = [...new Set((Array.isArray(r.hidden) ? r.hidden : []).filter(isBoard))];
  const options = typeof r.options === 'object' && r.options !== null ? (r.options as Record<string, unknown>) : {};
  const kpis = [...new Set((Array.isArray(options.kpis) ? options.kpis : []).filter(isKpi))];
  const colSpans: Partial<Record<BoardId, ColSpan>> = {};
  const spans = typeof r.colSpans === 'object' && r.colSpans !== null ? (r.colSpans as Record<string, unknown>) : {};
  for (const [id, span] of Object.entries(spans)) if (isBoard(id) && (span === 1 || span === 2 || span === 3)) colSpans[id] = span;
  return { order, hidden, options: { kpis: kpis.length > 0 ? kpis : [...KPI_IDS] }, colSpans };
}

export function loadLayout(storage: Pick<Storage, 'getItem'> | null, userId: string | null | undefined): DashboardLayout {
  try {
    return parseLayout(storage?.getItem(layoutKey(userId)));
  } catch {
    return defaultLayout();
  }
}

/** Writes the layout; a storage that refuses is ignored (the layout still applies until the page closes). */
export function saveLayout(storage: Pick<Storage, 'setItem'> | null, userId: string | null | undefined, layout: DashboardLayout): void {
  try {
    storage?.setItem(layoutKey(userId), JSON.stringify(layout));
  } catch {
    /* the layout is kept for this visit only */
  }
}

export function spanOf(layout: DashboardLayout, id: BoardId): ColSpan {
  if (id === 'kpis') return 3;
  return layout.colSpans[id] ?? DEFAULT_SPANS[id];
}

/** Swaps a board with its visible neighbour (up: -1, down: +1); hidden boards keep their places. */
export function moveVisible(layout: DashboardLayout, id: BoardId, direction: -1 | 1): DashboardLayout {
  const visible = layout.order.filter((b) => !layout.hidden.includes(b));
  const at = visible.indexOf(id);
  const other = visible[at + direction];
  if (at < 0 || other === undefined) return layout;
  const order = [...layout.order];
  const i = order.indexOf(id);
  const j = order.indexOf(other);
  order[i] = other;
  order[j] = id;
  return { ...layout, order };
}

/** Swaps a board with its neighbour in the full order (the customise dialog). */
export function moveInOrder(layout: DashboardLayout, id: BoardId, direction: -1 | 1): DashboardLayout {
  const i = layout.order.indexOf(id);
  const j = i + direction;
  if (i < 0 || j < 0 || j >= layout.order.length) return layout;
  const order = [...layout.order];
  [order[i], order[j]] = [order[j]!, order[i]!];
  return { ...layout, order };
}

export function setHidden(layout: DashboardLayout, id: BoardId, hidden: boolean): DashboardLayout {
  const rest = layout.hidden.filter((b) => b !== id);
  return { ...layout, hidden: hidden ? [...rest, id] : rest };
}

export function setSpan(layout: DashboardLayout, id: BoardId, span: ColSpan): DashboardLayout {
  return { ...layout, colSpans: { ...layout.colSpans, [id]: span } };
}

/** Turns a key figure on or off; the last one shown stays. */
export function toggleKpi(layout: DashboardLayout, id: KpiId, shown: boolean): DashboardLayout {
  const current = layout.options.kpis;
  if (!shown && current.length === 1 && current[0] === id) return layout;
  const kpis = shown ? KPI_IDS.filter((k) => current.includes(k) || k === id) : current.filter((k) => k !== id);
  return { ...layout, options: { kpis } };
}
