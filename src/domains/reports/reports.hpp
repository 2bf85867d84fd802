#pragma once
// Read-only figures of the practice for the dashboard, the reports page and the inventory page:
// counts of visits and patients, money received per currency, material cost and use, service
// capacity, reservations of planned materials and the most used services. Every window is a range
// of local calendar dates ("YYYY-MM-DD") compared as text with the stored dates; every series is
// one grouped query over its whole span rather than a query per month or per visit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::reports {

// A money total in one currency; amounts in different currencies are never added together.
struct CurrencyAmount {
  std::optional<std::string> currency;
  double amount = 0;
  bool operator==(const CurrencyAmount&) const = default;
  KALVORO_JSON_RECORD(CurrencyAmount, currency, amount)
};

// Stable sort by currency: the entry without a currency first, then the codes in byte order.
std::vector<CurrencyAmount> sort_currency_amounts(std::vector<CurrencyAmount> list);

// Live payments dated in [from, to) per currency of their invoice (upper-cased, trimmed, blank as
// none), whatever the invoice's status; sorted as above.
Result<std::vector<CurrencyAmount>> sum_payments_by_currency(Connection& db, std::string_view from,
                                                             std::string_view to);

// A half-open range of dates, [from, to).
struct DateWindow {
  std::string from;
  std::string to;
  bool operator==(const DateWindow&) const = default;
};

// Today's date in the practice's (the computer's) time zone, by the context's clock.
CivilDate local_today(const AppContext& ctx);

// The calendar month `months_back` months before the month of `today`, as its first day and the
// first day of the month after it.
DateWindow month_window(CivilDate today, std::int64_t months_back);
// Monday of today's week to the following Monday, counted in calendar days.
DateWindow week_window(CivilDate today);
// "YYYY-MM" of a month's first day.
std::string month_label(std::string_view first_day);

// Percent change of `now` against `before`: 100 from nothing to something, 0 from nothing to nothing.
double growth_rate(double now, double before);
// "up", "down" or "stable": more than 5 % either way is a move.
std::string trend_word(double now, double before, double rate);
// Next value of a series by the least-squares line through its last three values, never below 0.
std::int32_t project_next(const std::vector<std::int64_t>& values);

// The longest series a report answers (twenty years of months).
inline constexpr std::int64_t kMaxMonths = 240;
// The furthest ahead the reservations look.
inline constexpr std::int64_t kMaxDaysAhead = 3660;

struct DashboardStats {
  std::int64_t total_patients = 0;
  std::int64_t active_patients = 0;
  std::int64_t todays_appointments = 0;
  std::int64_t weeks_appointments = 0;
  std::int64_t completed_this_month = 0;
  std::int64_t cancelled_this_month = 0;
  KALVORO_JSON_RECORD(DashboardStats, total_patients, active_patients, todays_appointments, weeks_appointments,
                      completed_this_month, cancelled_this_month)
};
Result<DashboardStats> dashboard_stats(Connection& db, CivilDate today);

struct RevenueStats {
  std::vector<CurrencyAmount> revenue_by_currency;
  double total_cost_this_month = 0;
  std::int64_t completed_appointments_this_month = 0;
  double avg_cost_per_appointment = 0;
  KALVORO_JSON_RECORD(RevenueStats, revenue_by_currency, total_cost_this_month, completed_appointments_this_month,
                      avg_cost_per_appointment)
};
Result<RevenueStats> revenue_stats(Connection& db, CivilDate today);

struct MonthlyTrend {
  std::string month;
  std::int64_t appointments_count = 0;
  std::int64_t completed_count = 0;
  std::int64_t cancelled_count = 0;
  std::int64_t no_show_count = 0;
  std::vector<CurrencyAmount> revenue_by_currency;
  double cost = 0;
  KALVORO_JSON_RECORD(MonthlyTrend, month, appointments_count, completed_count, cancelled_count, no_show_count,
                      revenue_by_currency, cost)
};
// Six months, oldest first, the current month last.
Result<std::vector<MonthlyTrend>> monthly_trends(Connection& db, CivilDate today);

struct FinancialMonth {
  std::string month;
  std::vector<CurrencyAmount> revenue_by_currency;
  double cost = 0;
  KALVORO_JSON_RECORD(FinancialMonth, month, revenue_by_currency, cost)
};
struct FinancialTrends {
  std::vector<FinancialMonth> monthly_series;
  std::int64_t current_month_appointments = 0;
  std::int64_t last_month_appointments = 0;
  double appointment_growth_rate = 0;
  std::string appointment_trend = "stable";
  std::int64_t new_patients_this_month = 0;
  std::int64_t new_patients_last_month = 0;
  double patient_growth_rate = 0;
  std::int32_t projected_next_month_appointments = 0;
  double avg_monthly_appointments_6mo = 0;
  double completion_rate_current = 0;
  double completion_rate_avg_6mo = 0;
  KALVORO_JSON_RECORD(FinancialTrends, monthly_series, current_month_appointments, last_month_appointments,
                      appointment_growth_rate, appointment_trend, new_patients_this_month, new_patients_last_month,
                      patient_growth_rate, projected_next_month_appointments, avg_monthly_appointments_6mo,
                      completion_rate_current, completion_rate_avg_6mo)
};
Result<FinancialTrends> financial_trends(Connection& db, CivilDate today);

struct ServiceCapacityEntry {
  std::string service_id;
  std::string service_name;
  std::optional<std::int32_t> capacity;
  std::optional<std::string> limiting_item;
  KALVORO_JSON_RECORD(ServiceCapacityEntry, service_id, service_name, capacity, limiting_item)
};
// Every active service, by name, with how often its recipe could still be performed from the
// stock not already promised to planned visits.
Result<std::vector<ServiceCapacityEntry>> service_capacity_overview(Connection& db);

struct MonthlyMaterialUsage {
  std::string month;
  double total_materials_used = 0;
  double total_cost = 0;
  std::int64_t unique_items_count = 0;
  KALVORO_JSON_RECORD(MonthlyMaterialUsage, month, total_materials_used, total_cost, unique_items_count)
};
// `months` months ending with the current one, oldest first; at most kMaxMonths.
Result<std::vector<MonthlyMaterialUsage>> monthly_material_usage(Connection& db, CivilDate today,
                                                                 std::int64_t months);

struct MaterialUsageTrace {
  std::string material_name;
  double quantity_used = 0;
  std::string appointment_date;
  std::string patient_name;
  std::string appointment_type;
  std::string patient_id;
  std::string appointment_id;
  KALVORO_JSON_RECORD(MaterialUsageTrace, material_name, quantity_used, appointment_date, patient_name,
                      appointment_type, patient_id, appointment_id)
};
struct TracePage {
  std::int64_t offset = 0;
  std::int64_t limit = 50;
};
// Visits from `date_from` to `date_to` (both included) that used the item, latest first; with a
// page, `limit + 1` rows are read so the caller can tell whether more follow.
Result<std::vector<MaterialUsageTrace>> material_usage_traceability(Connection& db, std::string_view item_id,
                                                                    std::string_view date_from,
                                                                    std::string_view date_to,
                                                                    const std::optional<TracePage>& page);

struct UpcomingReservation {
  std::string item_name;
  double total_reserved = 0;
  std::int64_t appointment_count = 0;
  std::string date_range;
  KALVORO_JSON_RECORD(UpcomingReservation, item_name, total_reserved, appointment_count, date_range)
};
// Planned materials of open visits from today to `days_ahead` calendar days later.
Result<std::vector<UpcomingReservation>> upcoming_reservations(Connection& db, CivilDate today,
                                                               std::int64_t days_ahead);

struct TopUsedMaterial {
  std::string item_name;
  double total_quantity_used = 0;
  std::int64_t usage_count = 0;
  KALVORO_JSON_RECORD(TopUsedMaterial, item_name, total_quantity_used, usage_count)
};
Result<std::vector<TopUsedMaterial>> top_used_materials(Connection& db, std::int64_t limit,
                                                        std::string_view date_from, std::string_view date_to);

struct PatientCost {
  std::string patient_id;
  std::string patient_name;
  std::int64_t total_appointments = 0;
  std::vector<CurrencyAmount> revenue_by_currency;
  double total_cost = 0;
  double avg_cost_per_visit = 0;
  KALVORO_JSON_RECORD(PatientCost, patient_id, patient_name, total_appointments, revenue_by_currency, total_cost,
                      avg_cost_per_visit)
};
// The ten patients with the most completed visits (ties by id), what they paid and what their
// completed visits consumed. Ranked by revenue instead: the live patients who paid the most in
// `currency` (an invoice without a currency counts in it), ties by completed visits, then by id; when
// fewer than ten paid in it, the most visited of the others follow.
struct PatientRanking {
  enum class By { Visits, Revenue } by = By::Visits;
  std::string currency;
};
Result<std::vector<PatientCost>> patient_cost_analysis(Connection& db, const PatientRanking& ranking = {});

struct TopService {
  std::string service_name;
  std::string appointment_type;
  std::int64_t count = 0;
  KALVORO_JSON_RECORD(TopService, service_name, appointment_type, count)
};
// The five most performed (type, service) pairs of the window; without both dates, this month.
Result<std::vector<TopService>> top_services(Connection& db, CivilDate today,
                                             const std::optional<std::string>& date_from,
                                             const std::optional<std::string>& date_to);

}  // namespace kalvoro::db::reports

namespace kalvoro::db::reports {

// The index behind the ranking of patients by completed visits (a walk of one index instead of the
// appointments table); outside the versioned schema, installed when the database opens.
Status install_report_indexes(const PoolHandle& pool);

// A value and how often it occurs.
struct KeyCount {
  std::string key;
  std::int64_t count = 0;
  KALVORO_JSON_RECORD(KeyCount, key, count)
};
struct InvoiceStatusGroup {
  std::string status;
  std::int64_t count = 0;
  std::vector<CurrencyAmount> totals;
  KALVORO_JSON_RECORD(InvoiceStatusGroup, status, count, totals)
};
// The reports page's figures for a range of local dates (both included; either absent: every
// date), computed where the rows are instead of shipping every invoice, appointment and patient to
// the page. Money lists are per invoice currency (null: the invoice names none).
struct ReportSummary {
  std::vector<CurrencyAmount> billed;
  std::vector<CurrencyAmount> collected;
  std::vector<CurrencyAmount> outstanding;
  std::vector<CurrencyAmount> credit;
  std::vector<InvoiceStatusGroup> invoice_status;
  std::int64_t appointments = 0;
  std::int64_t completed = 0;
  std::int64_t cancelled = 0;
  std::int64_t no_show = 0;
  double completion_rate = 0;
  std::vector<KeyCount> by_status;
  std::vector<KeyCount> by_type;
  std::int64_t new_patients = 0;
  std::vector<KeyCount> by_gender;
  std::vector<KeyCount> by_age;
  std::vector<KeyCount> top_cities;
  KALVORO_JSON_RECORD(ReportSummary, billed, collected, outstanding, credit, invoice_status, appointments, completed,
                      cancelled, no_show, completion_rate, by_status, by_type, new_patients, by_gender, by_age,
                      top_cities)
};
Result<ReportSummary> report_summary(Connection& db, CivilDate today, const std::optional<std::string>& date_from,
                                     const std::optional<std::string>& date_to);

}  // namespace kalvoro::db::reports
