// The reports and the audit trail over the shared ten-year practice (bench/support/ten_year.hpp),
// opened as the program opens it: each command through the gateway (JSON arguments, gate, pooled
// connection, records, JSON answer) against the best plain SQL for the same answer on a raw SQLCipher
// handle of the same file, reading every column of every row: the same kept counts where the
// program keeps them (the visits per day and kind), the record's own index for a record's history.
// Each range is measured over one year and over ten, so that a report's growth can be set against
// the data's (about ten times the rows). Warm and cold rounds (a fresh pool and handle, the file's
// cached pages dropped), interleaved; medians.
//
//   reports_bench [--rounds=5]
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/time.hpp"
#include "store/connect.hpp"
#include "support/gateway_host.hpp"
#include "support/side_by_side.hpp"
#include "support/ten_year_host.hpp"

namespace {

using namespace kalvoro;

void plain(db::Connection& c, const std::string& sql, const std::vector<std::string>& binds = {}) {
  auto st = testing::or_exit(c.prepare_cached(sql));
  for (size_t i = 0; i < binds.size(); ++i) st.bind(static_cast<int>(i + 1), binds[i]);
  testing::or_exit(testing::drain(st));
  st.reset();
}

// The summary's figures for the dates from..to: the invoices by status and currency, the visits by
// status and by type from the counts kept per day, and the patients registered between the local
// midnights (UTC texts: the bench runs in UTC) by count, gender, city and birth date.
void plain_summary(db::Connection& c, const std::string& from, const std::string& to, const std::string& start,
                   const std::string& end) {
  plain(c,
        "SELECT COALESCE(i.status, ''), NULLIF(TRIM(UPPER(i.currency)), ''), COUNT(*), SUM(i.total), "
        "SUM(i.amount_paid), SUM(MAX(0, COALESCE(i.total, 0) - COALESCE(i.amount_paid, 0))), SUM(MAX(0, "
        "COALESCE(i.amount_paid, 0) - COALESCE(i.total, 0))) FROM invoices i WHERE i.issue_date >= ?1 AND "
        "i.issue_date <= ?2 AND COALESCE(i.is_deleted, 0) = 0 GROUP BY 1, 2",
        {from, to});
  for (const char* col : {"status", "appointment_type"})
    plain(c,
          fmt::format("SELECT COALESCE({}, ''), SUM(visits) AS n FROM report_visit_days WHERE date >= ?1 AND date <= ?2 "
                      "GROUP BY 1 ORDER BY n DESC, 1",
                      col),
          {from, to});
  const std::string created =
      "COALESCE(is_deleted, 0) = 0 AND REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') >= ?1 AND "
      "REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') < ?2";
  plain(c, "SELECT COUNT(*) FROM patients WHERE " + created, {start, end});
  plain(c,
        "SELECT CASE WHEN TRIM(COALESCE(gender, '')) = '' THEN 'Unknown' ELSE gender END, COUNT(*) AS n FROM patients "
        "WHERE " + created + " GROUP BY 1 ORDER BY n DESC, 1",
        {start, end});
  plain(c,
        "SELECT CASE WHEN TRIM(COALESCE(city, '')) = '' THEN 'Unknown' ELSE city END, COUNT(*) AS n FROM patients "
        "WHERE " + created + " GROUP BY 1 ORDER BY n DESC, 1 LIMIT 10",
        {start, end});
  plain(c, "SELECT date_of_birth, COUNT(*) FROM patients WHERE " + created + " GROUP BY 1", {start, end});
}

// The five most booked services of the range (to is the day after the range), as one plain statement.
void plain_top_services(db::Connection& c, const std::string& from, const std::string& to) {
  plain(c,
        "WITH scoped AS (SELECT id, appointment_type, service_id FROM appointments WHERE date >= ?1 AND date < ?2 AND "
        "status != 'cancelled' AND COALESCE(is_deleted, 0) = 0), attributed AS (SELECT DISTINCT s.id AS visit, "
        "s.appointment_type AS type, l.service_id AS service FROM scoped s JOIN appointment_services l ON "
        "l.appointment_id = s.id AND COALESCE(l.is_deleted, 0) = 0 UNION ALL SELECT s.id, s.appointment_type, "
        "s.service_id FROM scoped s WHERE NOT EXISTS (SELECT 1 FROM appointment_services l WHERE l.appointment_id = "
        "s.id AND COALESCE(l.is_deleted, 0) = 0)) SELECT v.name, COALESCE(t.type, ''), COUNT(*) AS n FROM attributed "
        "t LEFT JOIN services v ON v.id = t.service GROUP BY 2, 1 ORDER BY n DESC, 1, 2 LIMIT 5",
        {from, to});
}

// The materials used per month from `first` (a month's first day) to the end of December 2026.
void plain_material_usage(db::Connection& c, const std::string& first) {
  plain(c,
        "SELECT substr(a.date, 1, 7) AS m, SUM(u.quantity_used), SUM(u.quantity_used * u.unit_cost), COUNT(DISTINCT "
        "NULLIF(u.item_id, '')) FROM appointments a JOIN appointment_materials_used u ON u.appointment_id = a.id WHERE "
        "a.date >= ?1 AND a.date < '2027-01-01' AND COALESCE(a.is_deleted, 0) = 0 AND COALESCE(u.is_deleted, 0) = 0 "
        "GROUP BY m",
        {first});
}

void plain_history(db::Connection& c, const std::string& type, const std::string& id) {
  plain(c,
        "SELECT a.id, a.user_id, a.actor_account_id, a.action, a.entity_type, a.entity_id, a.old_values, a.new_values, "
        "a.ip_address, a.user_agent, a.created_at, u.username FROM audit_log a LEFT JOIN users u ON a.user_id = u.id "
        "WHERE a.entity_type = ? AND a.entity_id = ? ORDER BY a.created_at DESC, a.id DESC",
        {type, id});
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(5, std::atoi(argv[i] + 9));
  // The plain summaries write the local midnights as UTC texts.
  setenv("TZ", "UTC", 1);
  reload_local_time_zone();
  bench::TenYearHost host("kalvoro-reports-bench");
  db::Connection warm = testing::or_exit(db::open_connection(host.options()));
  auto text = [&](const std::string& sql) {
    auto v = testing::or_exit(warm.query_value(sql));
    return v ? std::get<std::string>(*v) : std::string();
  };
  // A patient with a history: created, then edited.
  const std::string edited =
      text("SELECT entity_id FROM audit_log WHERE entity_type = 'patient' AND action = 'update' LIMIT 1 OFFSET 5000");
  struct Case {
    std::string name, command, args;
    std::function<void(db::Connection&)> raw;
  };
  const std::vector<Case> cases = {
      {"summary, one year", "get_report_summary", R"({"dateFrom":"2026-01-01","dateTo":"2026-12-31"})",
       [](db::Connection& c) { plain_summary(c, "2026-01-01", "2026-12-31", "2026-01-01T00:00:00", "2027-01-01T00:00:00"); }},
      {"summary, ten years", "get_report_summary", R"({"dateFrom":"2017-01-01","dateTo":"2026-12-31"})",
       [](db::Connection& c) { plain_summary(c, "2017-01-01", "2026-12-31", "2017-01-01T00:00:00", "2027-01-01T00:00:00"); }},
      {"top services, one year", "get_top_services", R"({"dateFrom":"2026-01-01","dateTo":"2026-12-31"})",
       [](db::Connection& c) { plain_top_services(c, "2026-01-01", "2027-01-01"); }},
      {"top services, ten years", "get_top_services", R"({"dateFrom":"2017-01-01","dateTo":"2026-12-31"})",
       [](db::Connection& c) { plain_top_services(c, "2017-01-01", "2027-01-01"); }},
      {"material usage, 12 months", "get_monthly_material_usage", R"({"months":12})",
       [](db::Connection& c) { plain_material_usage(c, "2026-01-01"); }},
      {"material usage, 120 months", "get_monthly_material_usage", R"({"months":120})",
       [](db::Connection& c) { plain_material_usage(c, "2017-01-01"); }},
      {"a record's history", "get_audit_logs_by_entity", R"({"entityType":"patient","entityId":")" + edited + R"("})",
       [&](db::Connection& c) { plain_history(c, "patient", edited); }},
  };
  std::cout << fmt::format("{} rounds, medians in ms\n\nwarm\n", rounds);
  bench::print_table_head("report");
  std::vector<bench::Medians> warm_m;
  for (const auto& c : cases) {
    warm_m.push_back(bench::time_warm(rounds, {.gateway = [&] { host.call(c.command, c.args); },
                                               .raw = [&] { c.raw(warm); }}));
    bench::print_row(c.name, warm_m.back());
  }
  std::cout << "\ncold (a fresh pool and handle, the file's cached pages dropped)\n";
  bench::print_table_head("report");
  std::vector<bench::Medians> cold_m;
  for (const auto& c : cases) {
    cold_m.push_back(bench::time_cold(rounds, [&] { host.reopen(); }, host.options(),
                                      [&] { host.call(c.command, c.args); }, c.raw));
    bench::print_row(c.name, cold_m.back());
  }
  std::cout << "\ngrowth from one year to ten (the data grows about tenfold)\n| report | warm | cold |\n|---|---:|---:|\n";
  for (std::size_t i = 0; i + 1 < 6; i += 2)
    std::cout << fmt::format("| {} | {:.1f}x | {:.1f}x |\n", cases[i + 1].name, warm_m[i + 1].gateway / warm_m[i].gateway,
                             cold_m[i + 1].gateway / cold_m[i].gateway);
  return 0;
}
