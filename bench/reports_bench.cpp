// The reports and the audit trail over the shared ten-year practice (bench/support/ten_year.hpp),
// opened as the program opens it: each command through the gateway (JSON arguments, gate, pooled
// connection, records, JSON answer) against the best plain SQL for the same answer on a raw SQLCipher
// handle of the same file, reading every column of every row: the same kept tables where the
// program keeps them (the visits per day and kind, the invoices' money per day, status and currency,
// the services and the materials used per month), the record's own index for a record's history.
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

// The summary's figures for the dates from..to: the invoices' money by status and currency and the
// visits by status and by type from what is kept per day, and the patients registered between the local
// midnights (UTC texts: the bench runs in UTC) by count, gender, city and birth date.
void plain_summary(db::Connection& c, const std::string& from, const std::string& to, const std::string& start,
                   const std::string& end) {
  plain(c,
        "SELECT COALESCE(status, ''), bucket, SUM(invoices), SUM(billed), SUM(collected), SUM(outstanding), "
        "SUM(credit) FROM report_invoice_days WHERE date >= ?1 AND date <= ?2 GROUP BY 1, 2",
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

// The five most booked services of the range (to is the day after the range, both whole months), from
// the services kept per month, type and service.
void plain_top_services(db::Connection& c, const std::string& from, const std::string& to) {
  plain(c,
        "SELECT v.name, COALESCE(t.appointment_type, '') AS type, SUM(t.visits) AS n FROM report_service_months t "
        "LEFT JOIN services v ON v.id = t.service_id WHERE t.month >= ?1 AND t.month < ?2 GROUP BY 2, 1 ORDER BY n "
        "DESC, 1, 2 LIMIT 5",
        {from, to});
}

// The materials used per month from `first` (a month's first day) to the end of December 2026, from
// the uses kept per month and item.
void plain_material_usage(db::Connection& c, const std::string& first) {
  plain(c,
        "SELECT month, SUM(quantity), SUM(cost), COUNT(DISTINCT NULLIF(item_id, '')) FROM report_material_months WHERE "
        "month >= ?1 AND month < '2027-01-01' GROUP BY month",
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
