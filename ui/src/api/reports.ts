// The report and audit-log reads: practice statistics, material and patient reports, the reports
// page's summary of a date range, and the audit trail.
import { invokeCommand } from '../shell/commands';
import type {
  AuditLogEntry,
  RecordLabel,
  AuditLogFilter,
  AuditStats,
  DashboardStats,
  FinancialTrends,
  MonthlyMaterialUsage,
  MonthlyTrend,
  PatientCost,
  ReportSummary,
  RevenueStats,
  ServiceCapacityEntry,
  TopService,
  TopUsedMaterial,
  UpcomingReservation,
} from '../shell/generated/commands';

export type {
  AuditLogEntry,
  AuditLogFilter,
  AuditStats,
  DashboardStats,
  FinancialTrends,
  MonthlyMaterialUsage,
  MonthlyTrend,
  PatientCost,
  ReportSummary,
  RevenueStats,
  ServiceCapacityEntry,
  TopService,
  TopUsedMaterial,
  UpcomingReservation,
};

export const getDashboardStats = (): Promise<DashboardStats> => invokeCommand('get_dashboard_stats', {});
export const getRevenueStats = (): Promise<RevenueStats> => invokeCommand('get_revenue_stats', {});
export const getMonthlyTrends = (): Promise<MonthlyTrend[]> => invokeCommand('get_monthly_trends', {});
export const getFinancialTrends = (): Promise<FinancialTrends> => invokeCommand('get_financial_trends', {});
export const getServiceCapacity = (): Promise<ServiceCapacityEntry[]> => invokeCommand('get_service_capacity_overview', {});
/** The ten patients with the most completed visits; with a currency, the ten who paid the most in it. */
export const getPatientCostAnalysis = (byRevenueIn?: string): Promise<PatientCost[]> =>
  invokeCommand('get_patient_cost_analysis', byRevenueIn ? { orderBy: 'revenue', currency: byRevenueIn } : {});

export function getTopServices(dateFrom?: string | null, dateTo?: string | null): Promise<TopService[]> {
  return invokeCommand('get_top_services', { dateFrom: dateFrom ?? null, dateTo: dateTo ?? null });
}

export function getTopUsedMaterials(limit: number, dateFrom: string, dateTo: string): Promise<TopUsedMaterial[]> {
  return invokeCommand('get_top_used_materials', { limit, dateFrom, dateTo });
}

export function getUpcomingReservations(daysAhead: number): Promise<UpcomingReservation[]> {
  return invokeCommand('get_upcoming_reservations', { daysAhead });
}

export function getMonthlyMaterialUsage(months: number): Promise<MonthlyMaterialUsage[]> {
  return invokeCommand('get_monthly_material_usage', { months });
}

/** The reports page's figures for a range of local dates, both included (none: every date). */
export function getReportSummary(dateFrom: string | null, dateTo: string | null): Promise<ReportSummary> {
  return invokeCommand('get_report_summary', { dateFrom, dateTo });
}

/** One page of the audit trail, newest first. */
export function getAuditLogs(filter: AuditLogFilter): Promise<AuditLogEntry[]> {
  return invokeCommand('get_audit_logs', { filter });
}

export const getAuditStats = (): Promise<AuditStats> => invokeCommand('get_audit_stats', {});

/** Every audit entry of one record, newest first: its history. */
/** The words naming each record (a patient's name, an invoice's number ...); records without words are left out. */
export function getAuditRecordLabels(records: ReadonlyArray<{ entity_type: string; entity_id: string }>): Promise<RecordLabel[]> {
  return invokeCommand('get_audit_record_labels', { records: [...records] });
}

export function getAuditLogsByEntity(entityType: string, entityId: string): Promise<AuditLogEntry[]> {
  return invokeCommand('get_audit_logs_by_entity', { entityType, entityId });
}

/** Recalls that are due, for the dashboard. */
export const getDueRecare = () => invokeCommand('get_due_recare', {});
