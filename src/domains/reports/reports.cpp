/*
 * Builds the figures of the practice reports and the dashboard from SQLite, one function per
 * report, with "today" passed in as a date so that windows and ages follow from it. Calendar
 * helpers turn that date into ISO day texts, and these bound the SQL ranges by plain text
 * comparison. Money is added in whole cents inside SQL and leaves as amounts per currency, without
 * conversion between currencies. Some reports first ask whether a kept table is current and
 * otherwise read the rows themselves, so both queries must return the same columns with the same
 * meaning. A database error ends the report at once and goes back to the caller through the Result
 * type.
 */
#include "domains/reports/reports.hpp"
#include "domains/reports/report_days.hpp"
#include "domains/reports/visit_days.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/currency_order.hpp"
#include "sync/natural_key.hpp"

namespace kalvoro::db::reports {
namespace {

// Needs the invoices table under the alias `i`. " eur" and "EUR" fall into one group, and a blank
// currency becomes NULL together with a missing one, which is why readers fetch this column as an
// optional text.
constexpr std::string_view kCurrencyBucket = "NULLIF(TRIM(UPPER(i.currency)), '')";

// Money is summed in whole cents: an integer sum is exact and the same in any read order, where a
// floating sum's last digit follows the order the rows happen to be read in.
std::string cents_sum(std::string_view amount) {
  // Each row is rounded before it is added: 19.99 * 100 is slightly below 1999 in floating point,
  // and a bare CAST would cut it to 1998. A NULL amount is skipped by SUM, and a group with
  // nothing to add gives 0.
  return fmt::format("COALESCE(SUM(CAST(ROUND(({}) * 100) AS INTEGER)), 0)", amount);
}
double from_cents(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

// The inverse of month_index(): 24315 is 2026 * 12 + 3 and gives "2026-04-01". The fixed four and
// two digits matter, because these texts are compared as strings in the SQL.
std::string first_of_month(std::int64_t month_index) {
  // month_index = year * 12 + (month - 1); floor division keeps years before 0 right.
  std::int64_t year = month_index >= 0 ? month_index / 12 : -((-month_index + 11) / 12);
  // With the year floored, the remainder is 0 to 11 for a negative index too: -1 gives year -1 and
  // month -1 + 12 + 1 = 12.
  std::int64_t month = month_index - year * 12 + 1;
  return fmt::format("{:04}-{:02}-01", year, month);
}

// Months on one continuous line, so that stepping back over a new year needs no special case:
// January 2026 is 24312, and one less is December 2025.
std::int64_t month_index(CivilDate d) { return static_cast<std::int64_t>(d.year) * 12 + (d.month - 1); }

// Goes through the day number, so month ends and leap days come out right for steps in both
// directions.
std::string add_days(CivilDate d, std::int64_t days) { return format_date(civil_from_days(days_from_civil(d) + days)); }

// Casting a double outside the int32 range is undefined in C++, so the value is clamped before the
// cast. NaN has to be tested first because it fails both range comparisons and would reach the
// cast.
std::int32_t saturate32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::string full_name(const std::string& first, const std::string& last) { return first + " " + last; }

// A run of consecutive months ending with the current one, oldest first: the parameters ?1..?n are
// the months' first days and ?(n+1) the end of the last, so a column is in the run when
// `col >= ?1 AND col < ?(n+1)`, and month_bucket() names its month (0 = oldest).
struct MonthRun {
  // Oldest first, and the index in this list is the bucket number in the SQL and the index in the
  // result vectors of the functions below.
  std::vector<std::string> starts;
  std::string end;
  int size() const { return static_cast<int>(starts.size()); }
  // The numbered parameters let the same bound appear several times in one statement while it is
  // bound once. The end is exclusive, so the last day of the month needs no computing.
  std::string where(std::string_view col) const { return fmt::format("{0} >= ?1 AND {0} < ?{1}", col, size() + 1); }
  // Gives the SQL expression for a date's month number. It puts dates before ?1 into 0 as well, so
  // it must be used together with where(). A run of one month returns a plain "0" because a CASE
  // without a WHEN is not valid SQL.
  std::string bucket(std::string_view col) const {
    if (size() == 1) return "0";
    std::string sql = "CASE";
    // Newest month first, since CASE takes the first branch that holds and a late date is also
    // past the earlier starts. Three months give CASE WHEN d >= ?3 THEN 2 WHEN d >= ?2 THEN 1 ELSE
    // 0 END.
    for (int i = size() - 1; i >= 1; --i) sql += fmt::format(" WHEN {} >= ?{} THEN {}", col, i + 1, i);
    return sql + " ELSE 0 END";
  }
  // Fills the numbers that where() and bucket() wrote into the text, so the statement must be
  // built from this same run. Further parameters of a statement would have to start at size() + 2.
  void bind(Statement& st) const {
    for (int i = 0; i < size(); ++i) st.bind(i + 1, starts[static_cast<size_t>(i)]);
    st.bind(size() + 1, end);
  }
};

// Expects at least one month; the callers pass 6 or a number checked beforehand. For 2026-03-15
// and 3 months the starts are 2026-01-01, 2026-02-01 and 2026-03-01, and the end is 2026-04-01.
MonthRun month_run(CivilDate today, std::int64_t months) {
  MonthRun run;
  for (std::int64_t n = months - 1; n >= 0; --n) run.starts.push_back(month_window(today, n).from);
  run.end = month_window(today, 0).to;
  return run;
}

// Payments per month of the run and currency.
Result<std::vector<std::vector<CurrencyAmount>>> revenue_by_month(Connection& db, const MonthRun& run) {
  // The month is that of the payment, not of the invoice's issue. The invoice is joined for its
  // currency, so a payment without an invoice row drops out.
  std::string sql = fmt::format(
      "SELECT {} AS m, {} AS bucket, {} FROM payments p "
      "JOIN invoices i ON i.id = p.invoice_id WHERE {} AND COALESCE(p.is_deleted, 0) = 0 GROUP BY m, bucket",
      run.bucket("p.payment_date"), kCurrencyBucket, cents_sum("p.amount"), run.where("p.payment_date"));
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  run.bind(st);
  // Sized before reading, since a month without payments returns no row and must still appear as
  // an empty list at its place.
  std::vector<std::vector<CurrencyAmount>> out(static_cast<size_t>(run.size()));
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    // The bucket lies within the run because the WHERE clause has already removed dates outside
    // it; at() would throw if the two ever disagreed.
    out.at(static_cast<size_t>(st.int64(0))).push_back(CurrencyAmount{st.opt_text(1), from_cents(st.int64(2))});
  }
  // The grouping promises no order of currencies, so the shared currency order is applied to each
  // month here.
  for (auto& list : out) list = sort_currency_amounts(std::move(list));
  return out;
}

// Material cost of the visits of each month, whatever their status.
Result<std::vector<double>> cost_by_month(Connection& db, const MonthRun& run) {
  // The cast makes the column REAL even when the sum comes out as an integer, as it does for whole
  // quantities and costs or for the fallback 0.
  std::string sql = fmt::format(
      "SELECT {} AS m, CAST(COALESCE(SUM(u.quantity_used * u.unit_cost), 0) AS REAL) FROM appointments a "
      "JOIN appointment_materials_used u ON u.appointment_id = a.id WHERE {} AND COALESCE(a.is_deleted, 0) = 0 "
      "AND COALESCE(u.is_deleted, 0) = 0 GROUP BY m",
      run.bucket("a.date"), run.where("a.date"));
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  run.bind(st);
  // Months without material use return no row and keep this 0.0.
  std::vector<double> out(static_cast<size_t>(run.size()), 0.0);
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.at(static_cast<size_t>(st.int64(0))) = st.real(1);
  }
}

// `kept` counts visits neither cancelled nor missed. It is the base of the completion rates, and
// completed visits are part of it.
struct MonthCounts {
  std::int64_t all = 0, completed = 0, cancelled = 0, no_show = 0, kept = 0;
};

Result<std::vector<MonthCounts>> counts_by_month(Connection& db, const MonthRun& run) {
  // A comparison in SQLite yields 1 or 0, so summing it counts the matches and one pass gives all
  // five figures. A visit with a NULL status yields NULL in these sums and appears in COUNT(*)
  // alone.
  std::string sql = fmt::format(
      "SELECT {} AS m, COUNT(*), COALESCE(SUM(status = 'completed'), 0), COALESCE(SUM(status = 'cancelled'), 0), "
      "COALESCE(SUM(status = 'no-show'), 0), COALESCE(SUM(status NOT IN ('cancelled', 'no-show')), 0) "
      "FROM appointments WHERE {} AND COALESCE(is_deleted, 0) = 0 GROUP BY m",
      run.bucket("date"), run.where("date"));
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  run.bind(st);
  std::vector<MonthCounts> out(static_cast<size_t>(run.size()));
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.at(static_cast<size_t>(st.int64(0))) =
        MonthCounts{st.int64(1), st.int64(2), st.int64(3), st.int64(4), st.int64(5)};
  }
}

// For statements whose first column is one integer. The arguments are bound in order from
// parameter 1, so with numbered parameters they must be passed in number order.
template <class... Args>
Result<std::int64_t> count(Connection& db, std::string_view sql, const Args&... args) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  st.bind_all(args...);
  ASSIGN_OR_RETURN(bool row, st.step());
  return row ? st.int64(0) : 0;
}

// The UTC instant of a local midnight as stored times write it, for comparing `created_at` texts.
std::string utc_text_of_local_midnight(std::string_view date) {
  // A text that is not a date falls back to the default CivilDate instead of failing, so callers
  // that care have to check the text first. In a zone two hours ahead of UTC, "2026-03-01" gives
  // the instant 22:00 on 2026-02-28.
  auto d = parse_iso_date(date);
  CivilDateTime local{d ? *d : CivilDate{}, 0, 0, 0, 0};
  return format_utc_timestamp(from_local(local));
}

}  // namespace

std::vector<CurrencyAmount> sort_currency_amounts(std::vector<CurrencyAmount> list) {
  sort_by_currency(list);
  return list;
}

// The start counts and the end does not, so month windows can be passed on as they are and
// neighbouring months share no payment. The list holds one entry per currency, with invoices
// lacking one under an empty currency.
Result<std::vector<CurrencyAmount>> sum_payments_by_currency(Connection& db, std::string_view from,
                                                             std::string_view to) {
  std::string sql = fmt::format(
      "SELECT {} AS bucket, {} AS amount FROM payments p "
      "JOIN invoices i ON i.id = p.invoice_id WHERE p.payment_date >= ? AND p.payment_date < ? "
      "AND COALESCE(p.is_deleted, 0) = 0 GROUP BY bucket",
      kCurrencyBucket, cents_sum("p.amount"));
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  st.bind_all(from, to);
  std::vector<CurrencyAmount> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(CurrencyAmount{st.opt_text(0), from_cents(st.int64(1))});
  }
  return sort_currency_amounts(std::move(out));
}

// The date has to be the local one: close to midnight the UTC date can already be, or still be,
// another day, and the "today", week and month windows would shift with it.
CivilDate local_today(const AppContext& ctx) { return to_local(ctx.clock->wall()).date; }

// 0 is the month of `today`, 1 the one before. The end is the first day of the following month and
// is exclusive: 2026-01-20 with 1 gives 2025-12-01 to 2026-01-01.
DateWindow month_window(CivilDate today, std::int64_t months_back) {
  std::int64_t index = month_index(today) - months_back;
  return DateWindow{first_of_month(index), first_of_month(index + 1)};
}

// The week runs from Monday up to, but not including, the next Monday. The remainder is taken
// twice because % keeps the sign in C++: day -4 gives (-1 + 7) % 7 = 6, a Sunday.
DateWindow week_window(CivilDate today) {
  std::int64_t days = days_from_civil(today);
  // 1970-01-01 was a Thursday (Monday-based weekday 3).
  std::int64_t weekday = ((days + 3) % 7 + 7) % 7;
  // Thursday 2026-01-01 has weekday 3, so its window runs from 2025-12-29 to 2026-01-05, across
  // the year's end.
  return DateWindow{add_days(today, -weekday), add_days(today, 7 - weekday)};
}

// Cuts a day to its month, "2026-03-01" to "2026-03"; a text that does not parse is handed back
// unchanged.
std::string month_label(std::string_view first_day) {
  auto d = parse_iso_date(first_day);
  if (!d) return std::string(first_day);
  return fmt::format("{:04}-{:02}", d->year, d->month);
}

// Percent change against the earlier value: 10 to 12 gives 20.0. An earlier value of 0 allows no
// division, so any rise from it counts as 100 and the rest as 0. Dividing by the magnitude keeps
// the sign right when the earlier value is negative.
double growth_rate(double now, double before) {
  if (before != 0) return (now - before) / std::fabs(before) * 100.0;
  return now > 0 ? 100.0 : 0.0;
}

// `rate` is expected to be growth_rate() of the same two values. Changes of up to 5 percent either
// way are "stable", the limit included: 20 to 21 is exactly 5. From 0 the rate says little, so the
// case is decided before the limits are tested.
std::string trend_word(double now, double before, double rate) {
  if (before == 0) return now > 0 ? "up" : "stable";
  if (rate > 5) return "up";
  if (rate < -5) return "down";
  return "stable";
}

// Fits a straight line by least squares through the last three values, or fewer, and reads it one
// step further. For 10, 12, 17 the slope is (3 * 46 - 3 * 39) / (3 * 5 - 9) = 3.5 and the
// intercept 9.5, so the next value is 3.5 * 3 + 9.5 = 20.
std::int32_t project_next(const std::vector<std::int64_t>& values) {
  size_t take = std::min<size_t>(3, values.size());
  if (take == 0) return 0;
  std::vector<double> y(values.end() - static_cast<std::ptrdiff_t>(take), values.end());
  // One point defines no line: the divisor of the slope would be 1 * 0 - 0 = 0. The value itself
  // is then the projection.
  if (take == 1) return saturate32(y[0] < 0 ? 0 : y[0]);
  double n = static_cast<double>(take), sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (size_t i = 0; i < take; ++i) {
    double x = static_cast<double>(i);
    sx += x;
    sy += y[i];
    sxy += x * y[i];
    sxx += x * x;
  }
  // The divisor is 1 for two points and 6 for three, so it is not zero once the single value has
  // been handled.
  double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  double intercept = (sy - slope * sx) / n;
  // The points sit at 0 to n - 1, so the next month is at x = n.
  double p = slope * n + intercept;
  // A steep fall can take the line below zero, and a count cannot follow it there. The fraction is
  // cut off afterwards, not rounded, so 10.9 projects 10.
  if (!std::isfinite(p) || p < 0) return 0;
  return saturate32(std::trunc(p));
}

// Counts for the day, the week and the month of `today`. The week includes its days still to come.
Result<DashboardStats> dashboard_stats(Connection& db, CivilDate today) {
  DashboardStats s;
  const std::string day = format_date(today);
  const DateWindow week = week_window(today);
  const DateWindow month = month_window(today, 0);
  // Live patients are counted from the live-name list index and the inactive ones from their own
  // small partial index (the same filters as the patient lists), not by reading every patient row.
  ASSIGN_OR_RETURN(s.total_patients,
                   count(db, "SELECT COUNT(*) FROM patients WHERE (is_deleted = 0 OR is_deleted IS NULL)"));
  // A patient whose is_active is NULL counts as active. The deletion test must stay the same as in
  // the total above, because the active patients are the difference between the two counts.
  ASSIGN_OR_RETURN(std::int64_t inactive,
                   count(db, "SELECT COUNT(*) FROM patients WHERE (is_deleted = 0 OR is_deleted IS NULL) AND "
                             "NOT (is_active = 1 OR is_active IS NULL)"));
  s.active_patients = s.total_patients - inactive;
  // Missed visits count here, cancelled ones do not. A NULL status fails the comparison as well,
  // so such a visit is left out.
  ASSIGN_OR_RETURN(s.todays_appointments,
                   count(db, "SELECT COUNT(*) FROM appointments WHERE date = ? AND status != 'cancelled' AND "
                             "COALESCE(is_deleted, 0) = 0",
                         day));
  ASSIGN_OR_RETURN(s.weeks_appointments,
                   count(db, "SELECT COUNT(*) FROM appointments WHERE date >= ? AND date < ? AND "
                             "status != 'cancelled' AND COALESCE(is_deleted, 0) = 0",
                         week.from, week.to));
  // Both figures come from one read of the month. The sums are wrapped in COALESCE because SUM
  // over no rows is NULL.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached("SELECT COALESCE(SUM(status = 'completed'), 0), "
                                              "COALESCE(SUM(status = 'cancelled'), 0) FROM appointments "
                                              "WHERE date >= ? AND date < ? AND COALESCE(is_deleted, 0) = 0"));
  st.bind_all(month.from, month.to);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (row) {
    s.completed_this_month = st.int64(0);
    s.cancelled_this_month = st.int64(1);
  }
  return s;
}

// Revenue follows the payment date, while the cost follows the visits held in the month, so the
// two need not belong to the same visits.
Result<RevenueStats> revenue_stats(Connection& db, CivilDate today) {
  RevenueStats r;
  const DateWindow month = month_window(today, 0);
  ASSIGN_OR_RETURN(r.revenue_by_currency, sum_payments_by_currency(db, month.from, month.to));
  // One aggregate for the month's completed visits and the material cost they consumed.
  ASSIGN_OR_RETURN(auto st,
                   db.prepare_cached(
                       "SELECT (SELECT COUNT(*) FROM appointments WHERE date >= ?1 AND date < ?2 AND "
                       "status = 'completed' AND COALESCE(is_deleted, 0) = 0), "
                       "(SELECT CAST(COALESCE(SUM(u.quantity_used * u.unit_cost), 0) AS REAL) FROM appointments a "
                       "JOIN appointment_materials_used u ON u.appointment_id = a.id WHERE a.date >= ?1 AND "
                       "a.date < ?2 AND a.status = 'completed' AND COALESCE(a.is_deleted, 0) = 0 AND "
                       "COALESCE(u.is_deleted, 0) = 0)"));
  // The two bounds are bound once and serve both subqueries through ?1 and ?2. The subqueries stay
  // separate because joining materials into the visit count would count a visit once per material
  // line.
  st.bind_all(month.from, month.to);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (row) {
    r.completed_appointments_this_month = st.int64(0);
    r.total_cost_this_month = st.real(1);
  }
  // The cost was summed over completed visits, so the divisor must be the completed visits too. A
  // month without any gives 0 instead of a division by zero.
  r.avg_cost_per_appointment = r.completed_appointments_this_month > 0
                                   ? r.total_cost_this_month / static_cast<double>(r.completed_appointments_this_month)
                                   : 0.0;
  return r;
}

// Six months ending with the current one, oldest first. The three readers share one run, so the
// same index means the same month in counts, revenue and cost.
Result<std::vector<MonthlyTrend>> monthly_trends(Connection& db, CivilDate today) {
  const MonthRun run = month_run(today, 6);
  ASSIGN_OR_RETURN(auto counts, counts_by_month(db, run));
  ASSIGN_OR_RETURN(auto revenue, revenue_by_month(db, run));
  ASSIGN_OR_RETURN(auto cost, cost_by_month(db, run));
  std::vector<MonthlyTrend> out;
  for (int i = 0; i < run.size(); ++i) {
    auto k = static_cast<size_t>(i);
    // The revenue list is moved out, so each month may be taken from `revenue` once.
    out.push_back(MonthlyTrend{month_label(run.starts[k]), counts[k].all, counts[k].completed, counts[k].cancelled,
                               counts[k].no_show, std::move(revenue[k]), cost[k]});
  }
  return out;
}

// Adds growth, projection and completion rates to the six-month series. The current month takes
// part with the visits dated in it, including those still ahead.
Result<FinancialTrends> financial_trends(Connection& db, CivilDate today) {
  const MonthRun run = month_run(today, 6);
  ASSIGN_OR_RETURN(auto counts, counts_by_month(db, run));
  ASSIGN_OR_RETURN(auto revenue, revenue_by_month(db, run));
  ASSIGN_OR_RETURN(auto cost, cost_by_month(db, run));
  FinancialTrends f;
  std::vector<std::int64_t> all;
  std::int64_t sum_all = 0, sum_completed = 0, sum_kept = 0;
  for (int i = 0; i < run.size(); ++i) {
    auto k = static_cast<size_t>(i);
    // The first seven characters of the start day are the month, "2026-03-01" becoming "2026-03".
    f.monthly_series.push_back(FinancialMonth{run.starts[k].substr(0, 7), std::move(revenue[k]), cost[k]});
    all.push_back(counts[k].all);
    sum_all += counts[k].all;
    sum_completed += counts[k].completed;
    sum_kept += counts[k].kept;
  }
  // The run is oldest first, so the last entry is the current month.
  const MonthCounts& cur = counts.back();
  f.current_month_appointments = cur.all;
  // Needs a run of at least two months, otherwise the index would wrap around.
  f.last_month_appointments = counts[counts.size() - 2].all;
  f.appointment_growth_rate =
      growth_rate(static_cast<double>(f.current_month_appointments), static_cast<double>(f.last_month_appointments));
  f.appointment_trend = trend_word(static_cast<double>(f.current_month_appointments),
                                   static_cast<double>(f.last_month_appointments), f.appointment_growth_rate);

  // Patients' created_at holds UTC times; the local months' bounds are turned into UTC instants
  // and compared with the stored text in both forms the table holds ("T" and the column default's
  // blank), so a patient registered at 23:30 local time on the last day counts in that month.
  const DateWindow now_month = month_window(today, 0);
  // Last month's end is this month's start, so one instant serves as both bounds below and a
  // registration on the border belongs to exactly one of the months.
  const DateWindow last_month = month_window(today, 1);
  const std::string this_start = utc_text_of_local_midnight(now_month.from);
  const std::string this_end = utc_text_of_local_midnight(now_month.to);
  const std::string last_start = utc_text_of_local_midnight(last_month.from);
  // The first 19 characters reach to the seconds, dropping any fraction or zone mark. The
  // separator has to be unified because a blank sorts before "T": "2026-02-28 23:00:00" would
  // otherwise compare as earlier than "2026-02-28T22:00:00".
  constexpr std::string_view kCreatedIn =
      "SELECT COUNT(*) FROM patients WHERE COALESCE(is_deleted, 0) = 0 AND "
      "REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') >= SUBSTR(?, 1, 19) AND "
      "REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') < SUBSTR(?, 1, 19)";
  ASSIGN_OR_RETURN(f.new_patients_this_month, count(db, kCreatedIn, this_start, this_end));
  ASSIGN_OR_RETURN(f.new_patients_last_month, count(db, kCreatedIn, last_start, this_start));
  f.patient_growth_rate =
      growth_rate(static_cast<double>(f.new_patients_this_month), static_cast<double>(f.new_patients_last_month));

  // The list holds all live visits per month, cancelled ones included, and the projection looks at
  // its last three entries.
  f.projected_next_month_appointments = project_next(all);
  // Divides by the length of the run, so months without visits pull the average down.
  f.avg_monthly_appointments_6mo = all.empty() ? 0.0 : static_cast<double>(sum_all) / static_cast<double>(all.size());
  // Cancelled and missed visits are no part of the base: 20 visits with 3 cancelled, 2 missed and
  // 12 completed give 12 / 15 = 80.0.
  f.completion_rate_current =
      cur.kept > 0 ? static_cast<double>(cur.completed) / static_cast<double>(cur.kept) * 100.0 : 0.0;
  // One ratio over the whole run, not the mean of the monthly rates, so busy months weigh more: 1
  // of 1 and 1 of 9 give 2 of 10, that is 20.0, where the mean would be about 55.6.
  f.completion_rate_avg_6mo =
      sum_kept >= 1 ? static_cast<double>(sum_completed) / static_cast<double>(sum_kept) * 100.0 : 0.0;
  return f;
}

// Tells for each active service how many times the free stock covers its recipe, and which item
// runs out first. A service without a usable recipe line keeps an empty capacity, which is
// different from 0.
Result<std::vector<ServiceCapacityEntry>> service_capacity_overview(Connection& db) {
  // One query for every service and its recipe; a service without qualifying rows still comes
  // back once (with NULLs) through the outer joins.
  const std::string sql = fmt::format(
      "SELECT s.id, s.name, sm.quantity_needed, i.quantity_in_stock, COALESCE(i.reserved_quantity, 0), i.name "
      "FROM services s LEFT JOIN service_materials sm ON sm.service_id = s.id AND {} "
      "LEFT JOIN inventory_items i ON i.id = sm.item_id AND i.is_active = 1 AND COALESCE(i.is_deleted, 0) = 0 "
      "WHERE s.is_active = 1 AND (s.is_deleted = 0 OR s.is_deleted IS NULL) "
      "ORDER BY s.name COLLATE NOCASE, s.name, s.id, sm.rowid",
      natural_key_visible_predicate(kServiceMaterialsKey, "sm"));
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  std::vector<ServiceCapacityEntry> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    std::string id = st.text(0);
    // The query orders by name and then by id, so the rows of one service are adjacent even when
    // two services share a name, and comparing with the last entry is enough to start a new one.
    if (out.empty() || out.back().service_id != id) out.push_back(ServiceCapacityEntry{id, st.text(1), {}, {}});
    if (st.is_null(2) || st.is_null(5)) continue;  // no recipe row, or its item is retired
    const double needed = st.real(2);
    // A quantity of zero or less puts no limit on the service, and zero could not be divided by.
    if (!(needed > 0)) continue;
    // More reserved than in stock counts as nothing available, not as a negative capacity.
    const double available = std::max(0.0, st.real(3) - st.real(4));
    // Whole uses of the service: 10 in stock, 3 reserved and 2 needed give 7 / 2 = 3.5, so 3. The
    // clamp matters when a tiny needed quantity makes the quotient huge.
    const std::int32_t fits = saturate32(std::floor(available / needed));
    auto& entry = out.back();
    // The scarcest item sets the capacity. On a tie the first recipe line stays the limiting item,
    // because the comparison is strict.
    if (!entry.capacity || fits < *entry.capacity) {
      entry.capacity = fits;
      entry.limiting_item = st.text(5);
    }
  }
}

Result<std::vector<MonthlyMaterialUsage>> monthly_material_usage(Connection& db, CivilDate today,
                                                                 std::int64_t months) {
  // Also keeps month_run() from being asked for an empty run, for which no month would exist to
  // place rows in.
  if (months <= 0) return std::vector<MonthlyMaterialUsage>{};
  // Every month adds a parameter and, from the second on, a CASE branch, so this bound also limits
  // the size of the statement.
  months = std::min(months, kMaxMonths);
  const MonthRun run = month_run(today, months);
  // Quantities and costs are added up in millionths: an integer sum is exact and the same in any
  // order. From the uses kept per month and item when they are in place, else from the uses themselves.
  ASSIGN_OR_RETURN(bool kept, material_days_current(db));
  // Both forms return month, quantity, cost and number of distinct items in this order. The first
  // column differs: the kept form gives the month key as text, the other the bucket number, and
  // the loop below tells them apart by `kept`.
  std::string sql =
      // The kept rows are per month already: grouped by their key, each placed in its month below.
      kept ? fmt::format("SELECT month, COALESCE(SUM(quantity), 0), COALESCE(SUM(cost), 0), COUNT(DISTINCT "
                         "NULLIF(item_id, '')) FROM report_material_months WHERE {} GROUP BY month",
                         run.where("month"))
           : fmt::format("SELECT {} AS m, COALESCE(SUM({}), 0), COALESCE(SUM({}), 0), COUNT(DISTINCT NULLIF(u.item_id, "
                         "'')) FROM appointments a JOIN appointment_materials_used u ON u.appointment_id = a.id WHERE {} "
                         "AND COALESCE(a.is_deleted, 0) = 0 AND COALESCE(u.is_deleted, 0) = 0 GROUP BY m",
                         run.bucket("a.date"), material_millionths("u.quantity_used"),
                         material_millionths("u.quantity_used * u.unit_cost"), run.where("a.date"));
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  run.bind(st);
  std::vector<MonthlyMaterialUsage> out;
  // One zero entry for each month of the run, so months without material use still appear in the
  // series.
  for (const auto& start : run.starts) out.push_back(MonthlyMaterialUsage{month_label(start), 0, 0, 0});
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    // The month whose start is the last not after the key, as the buckets place a date.
    std::int64_t at = st.int64(0);
    // upper_bound finds the first start after the key, and the one before it is the key's month:
    // with starts in January, February and March 2026, "2026-02-01" finds index 2 and gives 1. A
    // key before the first start would give -1, which the next check drops.
    if (kept) at = std::upper_bound(run.starts.begin(), run.starts.end(), st.text(0)) - run.starts.begin() - 1;
    if (at < 0 || at >= static_cast<std::int64_t>(out.size())) continue;
    auto& m = out[static_cast<size_t>(at)];
    // Back from millionths to units, done once on the finished sum so that no rounding builds up
    // while adding.
    m.total_materials_used = static_cast<double>(st.int64(1)) / 1e6;
    m.total_cost = static_cast<double>(st.int64(2)) / 1e6;
    m.unique_items_count = st.int64(3);
  }
}

// Lists the uses of one item, newest visit first. Both dates are inclusive here, unlike the month
// windows above.
Result<std::vector<MaterialUsageTrace>> material_usage_traceability(Connection& db, std::string_view item_id,
                                                                    std::string_view date_from,
                                                                    std::string_view date_to,
                                                                    const std::optional<TracePage>& page) {
  // The patient is joined loosely, so a use stays traceable when its visit has no patient row; the
  // names are then blank. Ordering by visit id and line id after the date fixes the order
  // completely, and without that, pages could repeat or miss rows.
  std::string sql =
      "SELECT i.name, u.quantity_used, a.date, COALESCE(p.first_name, ''), COALESCE(p.last_name, ''), "
      "COALESCE(a.appointment_type, ''), COALESCE(a.patient_id, ''), a.id FROM appointment_materials_used u "
      "JOIN inventory_items i ON i.id = u.item_id JOIN appointments a ON a.id = u.appointment_id "
      "LEFT JOIN patients p ON p.id = a.patient_id WHERE u.item_id = ? AND COALESCE(u.is_deleted, 0) = 0 AND "
      "COALESCE(a.is_deleted, 0) = 0 AND a.date >= ? AND a.date <= ? ORDER BY a.date DESC, a.id DESC, u.id DESC";
  if (page) sql += " LIMIT ? OFFSET ?";
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  st.bind_all(item_id, date_from, date_to);
  if (page) {
    // Asks for one row more than the page holds. With a limit of 50 up to 51 rows come back, and
    // the extra one shows that another page follows; it is left in the result for the caller to
    // handle.
    st.bind(4, page->limit + 1);
    st.bind(5, page->offset);
  }
  std::vector<MaterialUsageTrace> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(MaterialUsageTrace{st.text(0), st.real(1), st.text(2), full_name(st.text(3), st.text(4)),
                                     st.text(5), st.text(6), st.text(7)});
  }
}

Result<std::vector<UpcomingReservation>> upcoming_reservations(Connection& db, CivilDate today,
                                                               std::int64_t days_ahead) {
  // A negative span holds no day, so the answer is an empty list; a span that is too long is an
  // error instead.
  if (days_ahead < 0) return std::vector<UpcomingReservation>{};
  if (days_ahead > kMaxDaysAhead) return fail(fmt::format("Days ahead is out of range (got {})", days_ahead));
  const std::string from = format_date(today);
  // This day is included by the query, so 0 days ahead means today alone and 7 covers eight dates.
  const std::string to = add_days(today, days_ahead);
  // Visits are counted distinct because one visit may plan the same item on several lines. The
  // small lower limit on the planned quantity keeps out lines whose remainder is practically zero.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT i.name, CAST(SUM(m.quantity_planned) AS REAL) AS total, "
                                "COUNT(DISTINCT a.id) FROM appointments a "
                                "JOIN appointment_materials_planned m ON m.appointment_id = a.id "
                                "JOIN inventory_items i ON i.id = m.item_id WHERE a.date >= ? AND a.date <= ? AND "
                                "a.status IN ('scheduled', 'confirmed') AND COALESCE(a.is_deleted, 0) = 0 AND "
                                "COALESCE(m.is_deleted, 0) = 0 AND m.quantity_planned > 0.000001 "
                                "GROUP BY i.id ORDER BY total DESC, i.name, i.id"));
  st.bind_all(from, to);
  // The same text goes on every row, since the whole list covers one range.
  const std::string range = from + " to " + to;
  std::vector<UpcomingReservation> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(UpcomingReservation{st.text(0), st.real(1), st.int64(2), range});
  }
}

// Ranks items by quantity used, with both dates included. Quantities are compared as plain
// numbers, whatever unit the item is counted in. Name and then id settle ties, so the cut at the
// limit does not depend on read order.
Result<std::vector<TopUsedMaterial>> top_used_materials(Connection& db, std::int64_t limit,
                                                        std::string_view date_from, std::string_view date_to) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT i.name, CAST(SUM(u.quantity_used) AS REAL) AS total, "
                                "COUNT(DISTINCT a.id) FROM appointments a "
                                "JOIN appointment_materials_used u ON u.appointment_id = a.id "
                                "JOIN inventory_items i ON i.id = u.item_id WHERE a.date >= ? AND a.date <= ? AND "
                                "COALESCE(a.is_deleted, 0) = 0 AND COALESCE(u.is_deleted, 0) = 0 "
                                "GROUP BY i.id, i.name ORDER BY total DESC, i.name ASC, i.id ASC LIMIT ?"));
  st.bind_all(date_from, date_to, limit);
  std::vector<TopUsedMaterial> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(TopUsedMaterial{st.text(0), st.real(1), st.int64(2)});
  }
}

// Works in steps that build on each other: pick up to ten patients, fill up the list for a revenue
// ranking, settle the order, then add revenue and cost to the chosen ones. Rows of the later
// queries find their patient through the map from id to position.
Result<std::vector<PatientCost>> patient_cost_analysis(Connection& db, const PatientRanking& ranking) {
  // Candidates come ranked from one grouped statement, most first: completed visits counted from the
  // status index alone, or payments in the currency summed per patient. Only then is each
  // candidate's row read, until ten live patients are found (a removed or missing patient does not
  // count), instead of joining every visit or payment to its patient.
  const bool by_revenue = ranking.by == PatientRanking::By::Revenue;
  // Invoices without a currency count towards the chosen one in the revenue ranking, because NULL
  // passes the currency test. HAVING leaves out patients whose payments add up to zero or less.
  // The second column is cents or visits depending on the ranking.
  ASSIGN_OR_RETURN(auto chosen,
                   by_revenue ? db.prepare(fmt::format("SELECT i.patient_id, {} AS paid FROM invoices i JOIN payments p ON "
                                                       "p.invoice_id = i.id WHERE COALESCE(p.is_deleted, 0) = 0 AND ({} "
                                                       "IS NULL OR {} = TRIM(UPPER(?))) GROUP BY i.patient_id HAVING paid "
                                                       "> 0 ORDER BY paid DESC, i.patient_id ASC",
                                                       cents_sum("p.amount"), kCurrencyBucket, kCurrencyBucket))
                              : db.prepare_cached("SELECT patient_id, COUNT(*) AS visits FROM appointments WHERE status = "
                                                  "'completed' AND COALESCE(is_deleted, 0) = 0 GROUP BY patient_id ORDER "
                                                  "BY visits DESC, patient_id ASC"));
  // The visits form has no parameter, so there is nothing to bind for it.
  if (by_revenue) chosen.bind(1, ranking.currency);
  ASSIGN_OR_RETURN(auto person, db.prepare_cached("SELECT first_name, last_name FROM patients WHERE id = ? AND "
                                                  "COALESCE(is_deleted, 0) = 0"));
  std::vector<PatientCost> out;
  // Position in `out` by patient id. It has to match the list whenever a later query writes
  // through it.
  std::map<std::string, size_t> at;
  // Revenue ties are broken by visits, read once the ten are known.
  std::vector<std::int64_t> paid;
  // The ranked rows are stepped one at a time, so reading stops as soon as ten live patients are
  // found.
  while (out.size() < 10) {
    ASSIGN_OR_RETURN(bool row, chosen.step());
    if (!row) break;
    // Rows without a patient form a group of their own in the ranking and cannot be a candidate.
    if (chosen.is_null(0)) continue;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and this one
    // is used again for each candidate.
    person.reset();
    person.bind(1, chosen.value(0));
    ASSIGN_OR_RETURN(bool live, person.step());
    if (!live) continue;
    at[chosen.text(0)] = out.size();
    // With a ranking by visits the count is already known here. With a ranking by revenue the
    // second column is money, so the visits stay 0 until they are read below.
    out.push_back(PatientCost{chosen.text(0), full_name(person.text(0), person.text(1)), by_revenue ? 0 : chosen.int64(1),
                              {}, 0, 0});
    paid.push_back(by_revenue ? chosen.int64(1) : 0);
  }
  // Fewer than ten paid in the currency: the rest of the table are the patients with the most
  // completed visits who paid nothing in it, so the ranking never stops short of its ten.
  if (by_revenue && out.size() < 10) {
    // The same ranking by completed visits as above, used as a reserve list.
    ASSIGN_OR_RETURN(auto visits, db.prepare_cached("SELECT patient_id, COUNT(*) AS visits FROM appointments WHERE "
                                                    "status = 'completed' AND COALESCE(is_deleted, 0) = 0 GROUP BY "
                                                    "patient_id ORDER BY visits DESC, patient_id ASC"));
    while (out.size() < 10) {
      ASSIGN_OR_RETURN(bool row, visits.step());
      if (!row) break;
      // Patients already chosen for their payments turn up in this list too and must not be
      // entered twice.
      if (visits.is_null(0) || at.contains(visits.text(0))) continue;
      person.reset();
      person.bind(1, visits.value(0));
      ASSIGN_OR_RETURN(bool live, person.step());
      if (!live) continue;
      at[visits.text(0)] = out.size();
      out.push_back(PatientCost{visits.text(0), full_name(person.text(0), person.text(1)), 0, {}, 0, 0});
      paid.push_back(0);
    }
    visits.reset();
  }
  // The loop usually stops before the last row, and a statement left in the middle of its result
  // keeps its read open in SQLite until it is reset.
  chosen.reset();
  person.reset();
  if (out.empty()) return out;
  // The revenue and the cost of the chosen patients, one grouped query each.
  std::string ids;
  // One placeholder per chosen patient, "?, ?, ?" for three. The ids themselves are bound, so they
  // do not become part of the SQL text.
  for (size_t i = 0; i < out.size(); ++i) ids += i ? ", ?" : "?";
  // A ranking by visits has its counts and its final order already.
  if (by_revenue) {
    ASSIGN_OR_RETURN(auto visits, db.prepare(fmt::format("SELECT patient_id, COUNT(*) FROM appointments WHERE patient_id "
                                                         "IN ({}) AND status = 'completed' AND COALESCE(is_deleted, 0) = 0 "
                                                         "GROUP BY patient_id",
                                                         ids)));
    for (size_t i = 0; i < out.size(); ++i) visits.bind(static_cast<int>(i + 1), out[i].patient_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, visits.step());
      if (!row) break;
      // at() finds every id because the query is limited to the chosen patients. Those without a
      // completed visit return no row and keep 0.
      out[at.at(visits.text(0))].total_appointments = visits.int64(1);
    }
    // The positions are sorted instead of the entries because `paid` runs parallel to `out`;
    // sorting `out` directly would separate the patients from their amounts.
    std::vector<size_t> order(out.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Most paid first, then most completed visits, then the smaller id. The filled-up patients all
    // have 0 here and therefore stay behind the paying ones.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (paid[a] != paid[b]) return paid[a] > paid[b];
      if (out[a].total_appointments != out[b].total_appointments) return out[a].total_appointments > out[b].total_appointments;
      return out[a].patient_id < out[b].patient_id;
    });
    std::vector<PatientCost> sorted;
    for (size_t i : order) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
    // The positions have changed, and with the old map the revenue and cost read next would go to
    // the wrong patients.
    at.clear();
    for (size_t i = 0; i < out.size(); ++i) at[out[i].patient_id] = i;
  }
  // All currencies of the chosen patients are listed here, not just the one the ranking was made
  // in.
  ASSIGN_OR_RETURN(auto revenue,
                   db.prepare(fmt::format("SELECT i.patient_id, {} AS bucket, {} "
                                          "FROM invoices i JOIN payments p ON p.invoice_id = i.id WHERE i.patient_id "
                                          "IN ({}) AND COALESCE(p.is_deleted, 0) = 0 GROUP BY i.patient_id, bucket",
                                          kCurrencyBucket, cents_sum("p.amount"), ids)));
  for (size_t i = 0; i < out.size(); ++i) revenue.bind(static_cast<int>(i + 1), out[i].patient_id);
  for (;;) {
    ASSIGN_OR_RETURN(bool row, revenue.step());
    if (!row) break;
    out[at.at(revenue.text(0))].revenue_by_currency.push_back(CurrencyAmount{revenue.opt_text(1), from_cents(revenue.int64(2))});
  }
  // Limited to completed visits so that the cost matches the visit count it is divided by below.
  ASSIGN_OR_RETURN(auto cost, db.prepare(fmt::format(
                                  "SELECT a.patient_id, CAST(COALESCE(SUM(u.quantity_used * u.unit_cost), 0) AS REAL) "
                                  "FROM appointments a JOIN appointment_materials_used u ON u.appointment_id = a.id "
                                  "WHERE a.patient_id IN ({}) AND a.status = 'completed' AND "
                                  "COALESCE(a.is_deleted, 0) = 0 AND COALESCE(u.is_deleted, 0) = 0 GROUP BY a.patient_id",
                                  ids)));
  for (size_t i = 0; i < out.size(); ++i) cost.bind(static_cast<int>(i + 1), out[i].patient_id);
  for (;;) {
    ASSIGN_OR_RETURN(bool row, cost.step());
    if (!row) break;
    out[at.at(cost.text(0))].total_cost = cost.real(1);
  }
  for (auto& p : out) {
    p.revenue_by_currency = sort_currency_amounts(std::move(p.revenue_by_currency));
    // A patient ranked for payments may have no completed visit, and the average is then 0.
    p.avg_cost_per_visit =
        p.total_appointments > 0 ? p.total_cost / static_cast<double>(p.total_appointments) : 0.0;
  }
  return out;
}

// The five most used pairs of service and visit type. The range applies when both dates are given,
// otherwise the current month does.
Result<std::vector<TopService>> top_services(Connection& db, CivilDate today,
                                             const std::optional<std::string>& date_from,
                                             const std::optional<std::string>& date_to) {
  DateWindow window = month_window(today, 0);
  if (date_from && date_to) {
    window.from = *date_from;
    auto end = parse_iso_date(*date_to);
    // The given end date counts, while the window's end does not, so it moves one day on. An end
    // that is not a date is used as it stands.
    window.to = end ? add_days(*end, 1) : *date_to;
  }
  // The whole months of the window from the services kept per month, type and service when they are
  // in place, its days before the first whole month and after the last from the visits and their
  // lines (?1..?3 and ?4..?2; the months ?3..?4). Both name the same columns, so the grouping reads
  // them alike. Without the kept months the whole window is read from the visits.
  ASSIGN_OR_RETURN(bool kept, service_days_current(db));
  // With both month bounds at the window's end, the part ?1 to ?3 covers the whole window while
  // the kept months and ?4 to ?2 are empty. That is the right reading when the window holds no
  // whole month, so the bounds change below only if it does.
  std::string first_month = window.to, last_month = window.to;
  const auto from_day = parse_iso_date(window.from), to_day = parse_iso_date(window.to);
  if (kept && from_day.has_value() && to_day.has_value()) {
    CivilDate next{from_day->year, from_day->month, 1};
    // A window starting on the 1st includes that month whole; otherwise the first whole month is
    // the next one, which may lie in the next year.
    if (from_day->day != 1) next = next.month == 12 ? CivilDate{next.year + 1, 1, 1} : CivilDate{next.year, next.month + 1, 1};
    const CivilDate upto{to_day->year, to_day->month, 1};
    // 2026-01-15 to 2026-04-10 gives February and March from the kept months, and the visits of
    // January 15 to 31 and April 1 to 9. 2026-01-15 to 2026-02-20 has both bounds at February 1,
    // so no whole month is used.
    if (days_from_civil(next) < days_from_civil(upto)) {
      first_month = format_date(next);
      last_month = format_date(upto);
    }
  }
  // The arguments are parameter names such as "?1" that go into the SQL text, not dates.
  const auto visits_between = [](std::string_view from, std::string_view to) {
    return fmt::format("SELECT id, appointment_type, service_id FROM appointments WHERE date >= {} AND date < {} AND "
                       "status != 'cancelled' AND COALESCE(is_deleted, 0) = 0",
                       from, to);
  };
  const std::string visits_of =
      kept ? visits_between("?1", "?3") + " UNION ALL " + visits_between("?4", "?2") : visits_between("?1", "?2");
  // The inner UNION drops repeated rows, so a service on two lines of one visit counts once; the
  // visit id is selected to keep different visits apart. The visit's own service is used when it
  // has no live service line. Kept months are attached with UNION ALL because their rows are
  // finished counts and equal ones must all be added.
  const std::string attributed = fmt::format(
      "scoped AS ({}), attributed AS ({}SELECT visit, type, service, 1 AS visits FROM (SELECT s.id AS visit, "
      "s.appointment_type AS type, l.service_id AS service FROM scoped s JOIN appointment_services l ON "
      "l.appointment_id = s.id AND COALESCE(l.is_deleted, 0) = 0 UNION SELECT s.id, s.appointment_type, s.service_id "
      "FROM scoped s WHERE NOT EXISTS (SELECT 1 FROM appointment_services l WHERE l.appointment_id = s.id AND "
      "COALESCE(l.is_deleted, 0) = 0)))",
      visits_of,
      kept ? "SELECT NULL AS visit, appointment_type AS type, service_id AS service, visits FROM report_service_months "
             "WHERE month >= ?3 AND month < ?4 UNION ALL "
           : "");
  // Services are joined loosely, so visits whose service has no row still count under a missing
  // name. The grouping is by name, which merges services that are named alike.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format(
                                "WITH {} SELECT v.name AS service_name, COALESCE(t.type, '') AS type, SUM(t.visits) AS n FROM "
                                "attributed t LEFT JOIN services v ON v.id = t.service GROUP BY type, service_name "
                                "ORDER BY n DESC, service_name ASC, type ASC LIMIT 5",
                                attributed)));
  // ?3 and ?4 exist only in the form that uses the kept months; without it there is nothing to
  // bind them to.
  if (kept) {
    st.bind(3, first_month);
    st.bind(4, last_month);
  }
  st.bind_all(window.from, window.to);
  std::vector<TopService> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(TopService{st.opt_text(0).value_or("N/A"), st.text(1), st.int64(2)});
  }
}

namespace {

// Expects a statement already bound, with a key in the first column and a count in the second, and
// keeps the order of the query.
Result<std::vector<KeyCount>> key_counts(Statement& st) {
  std::vector<KeyCount> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(KeyCount{st.text(0), st.int64(1)});
  }
}

// Full years between the dates, less one before this year's birthday: born 2000-06-15, a patient
// is 25 on 2026-06-14 and 26 the day after. Someone born on February 29 turns a year older on
// March 1 in ordinary years. A birth date in the future gives 0.
std::int64_t age_on(CivilDate born, CivilDate today) {
  std::int64_t age = today.year - born.year;
  if (today.month < born.month || (today.month == born.month && today.day < born.day)) --age;
  return std::max<std::int64_t>(0, age);
}

// The patients registered in [start, end): the whole months [first_month, past_months) from the
// counts kept per month when they are in place, the rest ([start, first_month), [past_months, end),
// and registrations of another form than a year and a month) read one by one.
struct RegistrationParts {
  // When false, the middle part is empty and the patients are all read one by one.
  bool kept = false;
  // `start` and `end` are instants cut to seconds. The two month bounds are either month keys such
  // as "2026-03" or, without kept months, the text of `end`.
  std::string start, first_month, past_months, end;
};

Result<RegistrationParts> registration_parts(Connection& db, const std::string& start, const std::string& end) {
  // With both month bounds at `end`, the first part of the live query spans the whole range and
  // its other parts are empty, so every early return below gives a complete, if slower, reading.
  RegistrationParts p{false, start, end, end, end};
  ASSIGN_OR_RETURN(bool kept, patient_months_current(db));
  // The birthday count names this index with INDEXED BY, and SQLite refuses to prepare such a
  // statement when the index is missing.
  ASSIGN_OR_RETURN(bool edges, db.has_index("idx_patients_live_born"));
  ASSIGN_OR_RETURN(bool odd, db.has_index("idx_patients_live_registered_odd"));
  if (!kept || !edges || !odd) return p;
  // The month after the one `start` falls in: a month key ("2026-03") sorts before every instant in it.
  const int year = std::stoi(start.substr(0, 4)), month = std::stoi(start.substr(5, 2));
  // The following year would need five digits, and "10000-01" sorts before "9999-12" as text.
  if (year >= 9999) return p;
  // The month of `start` is read one by one even if it begins on its first instant. From
  // 2026-01-31T23:00:00 to 2026-04-30T22:00:00 the kept months are February and March, while the
  // last hour of January and all of April come from the patients.
  std::string first = month >= 12 ? fmt::format("{:04}-01", year + 1) : fmt::format("{:04}-{:02}", year, month + 1);
  std::string past = end.substr(0, 7);
  // No whole month lies between the bounds, so the kept counts have nothing to add.
  if (first >= past) return p;
  return RegistrationParts{true, start, std::move(first), std::move(past), end};
}

// The live patients of the parts read one by one (binds: start, first month, past the months, end).
constexpr std::string_view kLiveRegistrations =
    "SELECT gender, city, date_of_birth FROM patients WHERE COALESCE(is_deleted, 0) = 0 AND REPLACE(SUBSTR(created_at, "
    "1, 19), ' ', 'T') >= ?1 AND REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') < ?2 UNION ALL SELECT gender, city, "
    "date_of_birth FROM patients WHERE COALESCE(is_deleted, 0) = 0 AND REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') >= "
    "?3 AND REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') < ?4 UNION ALL SELECT gender, city, date_of_birth FROM patients "
    "WHERE COALESCE(is_deleted, 0) = 0 AND NOT (REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') GLOB "
    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]*') AND REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') >= ?2 AND "
    "REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') < ?3";

// Of the patients of the kept months born in one year (binds: the year's texts from "YYYY-" to
// "YYYY.", today as "MM-DD", the months), those whose birthday this year has come.
constexpr std::string_view kBirthdaysOfTheYear =
    "SELECT COUNT(*) FROM patients INDEXED BY idx_patients_live_born WHERE COALESCE(is_deleted, 0) = 0 AND "
    "date_of_birth >= ?1 AND date_of_birth < ?2 AND typeof(date_of_birth) = 'text' AND substr(date_of_birth, 1, 10) "
    "GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND date(substr(date_of_birth, 1, 10)) IS substr(date_of_birth, "
    "1, 10) AND substr(date_of_birth, 6, 5) <= ?3 AND REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') >= ?4 AND "
    "REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') < ?5 AND REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') GLOB "
    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]*'";

}  // namespace

// Can be run repeatedly: the index is created when absent, and the two installers bring the kept
// tables up. The first failure ends it, and the steps after that are not tried.
Status install_report_indexes(const PoolHandle& pool) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  RETURN_IF_ERROR(conn.get().execute(
      "CREATE INDEX IF NOT EXISTS idx_appointments_status_patient ON appointments(status, patient_id, is_deleted)"));
  RETURN_IF_ERROR(install_visit_days(conn.get()));
  return install_report_days(conn.get());
}

// Invoices, visits and new patients of one range, both dates included. Each of the three parts
// checks its own kept table, so one may read kept figures while another reads the rows.
Result<ReportSummary> report_summary(Connection& db, CivilDate today, const std::optional<std::string>& date_from,
                                     const std::optional<std::string>& date_to) {
  // Both bounds or none: an open range counts every date.
  const bool ranged = date_from.has_value() && date_to.has_value();
  const std::string from = ranged ? *date_from : std::string();
  const std::string to = ranged ? *date_to : std::string("9999-12-31");
  ReportSummary r;

  // Invoices of the range by status and currency: from the money kept per day when it is in place,
  // else one pass over the range's invoices. Both add the same whole cents.
  ASSIGN_OR_RETURN(bool kept_money, invoice_days_current(db));
  // Both statements return seven columns in the same order. Outstanding and credit are taken per
  // invoice before summing, so an overpayment does not hide another invoice's debt: 100 with 130
  // paid and 50 with 20 paid give 30 outstanding and 30 credit, where a net figure would be 0.
  ASSIGN_OR_RETURN(
      auto inv,
      db.prepare_cached(
          kept_money
              ? std::string("SELECT COALESCE(status, ''), bucket, SUM(invoices), SUM(billed), SUM(collected), "
                            "SUM(outstanding), SUM(credit) FROM report_invoice_days WHERE date >= ?1 AND date <= ?2 "
                            "GROUP BY 1, 2")
              : fmt::format("SELECT COALESCE(i.status, ''), {} AS bucket, COUNT(*), {}, {}, {}, {} "
                            "FROM invoices i WHERE i.issue_date >= ?1 AND i.issue_date <= ?2 AND "
                            "COALESCE(i.is_deleted, 0) = 0 GROUP BY 1, 2",
                            kCurrencyBucket, cents_sum("i.total"), cents_sum("i.amount_paid"),
                            cents_sum("MAX(0, COALESCE(i.total, 0) - COALESCE(i.amount_paid, 0))"),
                            cents_sum("MAX(0, COALESCE(i.amount_paid, 0) - COALESCE(i.total, 0))"))));
  inv.bind_all(from, to);
  // Amounts stay in cents until all rows are read and are converted once in as_list().
  std::map<std::optional<std::string>, std::int64_t> billed, collected, outstanding, credit;
  std::map<std::string, InvoiceStatusGroup> groups;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, inv.step());
    if (!row) break;
    const std::string status = inv.text(0);
    const auto currency = inv.opt_text(1);
    // A status arrives in one row per currency, so its count adds up over the rows while its
    // totals get one entry per row.
    auto& g = groups[status];
    g.status = status;
    g.count += inv.int64(2);
    g.totals.push_back(CurrencyAmount{currency, from_cents(inv.int64(3))});
    collected[currency] += inv.int64(4);
    // Money received on a cancelled invoice stays in the collected sum, which is why that line
    // comes first. Such an invoice adds nothing to billed, outstanding or credit.
    if (status == "cancelled") continue;
    billed[currency] += inv.int64(3);
    outstanding[currency] += inv.int64(5);
    credit[currency] += inv.int64(6);
  }
  auto as_list = [](const std::map<std::optional<std::string>, std::int64_t>& cents) {
    std::vector<CurrencyAmount> out;
    for (const auto& [currency, amount] : cents) out.push_back(CurrencyAmount{currency, from_cents(amount)});
    return sort_currency_amounts(std::move(out));
  };
  r.billed = as_list(billed);
  r.collected = as_list(collected);
  r.outstanding = as_list(outstanding);
  r.credit = as_list(credit);
  for (auto& [status, g] : groups) {
    g.totals = sort_currency_amounts(std::move(g.totals));
    r.invoice_status.push_back(std::move(g));
  }
  // The groups come out of the map in order of their status, and the stable sort keeps that order
  // among equal counts.
  std::stable_sort(r.invoice_status.begin(), r.invoice_status.end(),
                   [](const InvoiceStatusGroup& a, const InvoiceStatusGroup& b) { return a.count > b.count; });

  // Appointments of the range by status and by type: from the counts kept per day and kind when
  // they are in place, else from the visits themselves.
  ASSIGN_OR_RETURN(bool kept_counts, visit_days_current(db));
  // The common tail of the next two queries, written to follow the key column. Both forms name the
  // count `n`, which the ORDER BY refers to.
  const std::string_view visits =
      kept_counts ? "SUM(visits) AS n FROM report_visit_days WHERE date >= ?1 AND date <= ?2"
           : "COUNT(*) AS n FROM appointments WHERE date >= ?1 AND date <= ?2 AND COALESCE(is_deleted, 0) = 0";
  ASSIGN_OR_RETURN(auto by_status, db.prepare_cached(fmt::format("SELECT COALESCE(status, ''), {} GROUP BY 1 ORDER "
                                                                 "BY n DESC, 1",
                                                                 visits)));
  by_status.bind_all(from, to);
  ASSIGN_OR_RETURN(r.by_status, key_counts(by_status));
  // The total is the sum over the statuses, so it agrees with the list shown beside it without
  // another query.
  for (const auto& s : r.by_status) {
    r.appointments += s.count;
    if (s.key == "completed") r.completed = s.count;
    if (s.key == "cancelled") r.cancelled = s.count;
    if (s.key == "no-show") r.no_show = s.count;
  }
  // Cancelled and missed visits leave the base of the rate, as in the monthly figures.
  const std::int64_t kept = r.appointments - r.cancelled - r.no_show;
  r.completion_rate = kept > 0 ? static_cast<double>(r.completed) / static_cast<double>(kept) * 100.0 : 0.0;
  ASSIGN_OR_RETURN(auto by_type, db.prepare_cached(fmt::format("SELECT COALESCE(appointment_type, ''), {} GROUP BY "
                                                               "1 ORDER BY n DESC, 1",
                                                               visits)));
  by_type.bind_all(from, to);
  ASSIGN_OR_RETURN(r.by_type, key_counts(by_type));

  // Patients registered on the range's local dates; their stored times are UTC.
  std::string start = "0000-00-00T00:00:00", end = "9999-99-99T99:99:99";
  // An open range keeps the two texts above, which enclose any instant written with digits in the
  // stored form.
  if (ranged) {
    // Cut to 19 characters like the stored side of the comparison.
    start = utc_text_of_local_midnight(from).substr(0, 19);
    auto last = parse_iso_date(to);
    // The end is the local midnight after the last day, and exclusive, so a registration late that
    // evening still counts.
    end = utc_text_of_local_midnight(last ? add_days(*last, 1) : to).substr(0, 19);
  }
  ASSIGN_OR_RETURN(auto parts, registration_parts(db, start, end));
  // Gives the kept half of the query with its closing UNION ALL, or nothing, so the result can
  // stand in front of the live half in either case.
  auto kept_rows = [&](char kind) -> std::string {
    return parts.kept ? fmt::format("SELECT key, patients AS n FROM report_patient_months WHERE kind = '{}' AND month >= "
                                    "?2 AND month < ?3 UNION ALL ",
                                    kind)
                      : std::string();
  };
  // Each figure adds the kept months' counts to the patients read one by one.
  auto figure = [&](char kind, std::string_view key, std::string_view tail) -> Result<std::vector<KeyCount>> {
    // Kept and live counts merge when their keys are equal texts, so the key expression given here
    // has to write a key just as the kept table does, "Unknown" for a blank included.
    ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format("SELECT key, SUM(n) AS n FROM ({}SELECT {} AS key, 1 AS n "
                                                            "FROM ({}) l) GROUP BY key{}",
                                                            kept_rows(kind), key, kLiveRegistrations, tail)));
    // All four bounds are bound in either case, because the live half uses every one of them.
    st.bind_all(parts.start, parts.first_month, parts.past_months, parts.end);
    return key_counts(st);
  };
  ASSIGN_OR_RETURN(r.by_gender, figure('g', "CASE WHEN TRIM(COALESCE(l.gender, '')) = '' THEN 'Unknown' ELSE l.gender END",
                                       " ORDER BY n DESC, key"));
  // Each patient has exactly one gender key, so these counts add up to all new patients. The
  // cities could not serve for this, as their list stops at ten.
  for (const auto& g : r.by_gender) r.new_patients += g.count;
  ASSIGN_OR_RETURN(r.top_cities, figure('c', "CASE WHEN TRIM(COALESCE(l.city, '')) = '' THEN 'Unknown' ELSE l.city END",
                                        " ORDER BY n DESC, key LIMIT 10"));
  // Birth years kept whole, birth values read one by one after "?".
  ASSIGN_OR_RETURN(auto births, figure('b', "'?' || COALESCE(CAST(l.date_of_birth AS TEXT), '')", ""));
  // The positions are what bucket_of() returns, with 5 set aside for birth values that are not a
  // date.
  static constexpr const char* kBuckets[] = {"0-17", "18-35", "36-50", "51-65", "65+", "Unknown"};
  // Upper limits are inclusive: 17 is in the first bucket, 18 in the second, and 65 still in the
  // fourth, so 66 is the first age of the fifth.
  auto bucket_of = [](std::int64_t age) { return age <= 17 ? 0 : age <= 35 ? 1 : age <= 50 ? 2 : age <= 65 ? 3 : 4; };
  std::int64_t ages[6] = {0, 0, 0, 0, 0, 0};
  for (const auto& b : births) {
    // The mark separates birth values from plain years. A key without it goes to std::stoi, which
    // throws on a text that does not start with a number, so kept keys that are not a year need
    // the mark too.
    if (b.key.starts_with('?')) {
      const std::string_view text = std::string_view(b.key).substr(1);
      // The first ten characters are the date, so a birth value with a time after it still parses.
      auto born = parse_iso_date(text.substr(0, std::min<size_t>(10, text.size())));
      ages[born ? bucket_of(age_on(*born, today)) : 5] += b.count;
      continue;
    }
    // A birth year: its patients are one age before their birthday this year and one more after it.
    const int year = std::stoi(b.key);
    // The age reached during this year. In 2026 those born in 1980 are 45 or 46, both in 36-50, so
    // no further query is needed; those born in 1990 are 35 or 36 and fall into two buckets. That
    // happens for the years turning 18, 36, 51 and 66, so for four queries at most.
    const int after = bucket_of(std::max<std::int64_t>(0, today.year - year));
    const int before = bucket_of(std::max<std::int64_t>(0, today.year - year - 1));
    if (after == before) {
      ages[after] += b.count;
      continue;
    }
    // Must cover the same months as the kept counts, since the rest of the year's patients is
    // found by subtraction. "." directly follows "-" in ASCII, so "1990-" to "1990." holds just
    // the texts that begin with "1990-".
    ASSIGN_OR_RETURN(std::int64_t had_birthday,
                     count(db, kBirthdaysOfTheYear, b.key + "-", b.key + ".",
                           fmt::format("{:02}-{:02}", today.month, today.day), parts.first_month, parts.past_months));
    ages[after] += had_birthday;
    ages[before] += b.count - had_birthday;
  }
  // The five age groups appear even when empty, while "Unknown" is added if it has patients.
  for (int i = 0; i < 5; ++i) r.by_age.push_back(KeyCount{kBuckets[i], ages[i]});
  if (ages[5] > 0) r.by_age.push_back(KeyCount{kBuckets[5], ages[5]});
  return r;
}

}  // namespace kalvoro::db::reports
