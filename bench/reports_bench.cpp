// The reports and the audit trail over the shared ten-year practice (bench/support/ten_year.hpp),
// opened as the program opens it: each command through the gateway (JSON arguments, gate, pooled
// connection, records, JSON answer) against the best plain SQL for the same answer on a raw SQLCipher
// handle of the same file, reading every column of every row: the same kept tables where the
// program keeps them (the visits per day and kind, the invoices' money per day, status and currency,
// the services and the materials used per month, the patients per registration month), the record's
// own index for a record's history.
// Each range is measured over one year and over ten, so that a report's growth can be set against
// the data's (about ten times the rows), and each of the summary's plain statements alone over both
// ranges, to show which of them grows. Warm and cold rounds (a fresh pool and handle, the file's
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

// The summary's statements for the dates from..to: the invoices' money by status and currency and
// the visits by status and by type from what is kept per day, and the patients registered between
// the local midnights (UTC texts: the bench runs in UTC) by count, gender, city and birth date.
struct SummaryStatement {
  const char* name;
  std::string sql;
  bool per_day;  // bound to the dates, else to the midnights
};

std::vector<SummaryStatement> summary_statements() {
  std::vector<SummaryStatement> out = {
      {"invoices' money", "SELECT COALESCE(status, ''), bucket, SUM(invoices), SUM(billed), SUM(collected), "
                          "SUM(outstanding), SUM(credit) FROM report_invoice_days WHERE date >= ?1 AND date <= ?2 "
                          "GROUP BY 1, 2",
       true}};
  for (const char* col : {"status", "appointment_type"})
    out.push_back({col == std::string("status") ? "visits by status" : "visits by type",
                   fmt::format("SELECT COALESCE({}, ''), SUM(visits) AS n FROM report_visit_days WHERE date >= ?1 AND "
                               "date <= ?2 GROUP BY 1 ORDER BY n DESC, 1",
                               col),
                   true});
  // The patients: the whole months from the counts kept per month, the rest of the range read one by
  // one (?1 start, ?2 the first whole month, ?3 past the months, ?4 end), and of the kept birth years
  // on an age bucket's edge (2008, 1990, 1975 and 1960 on 2026-12-15) those whose birthday has come.
  const std::string r = "REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T')";
  const std::string rest = fmt::format(
      "SELECT gender, city, date_of_birth FROM patients WHERE COALESCE(is_deleted, 0) = 0 AND {0} >= ?1 AND {0} < ?2 "
      "UNION ALL SELECT gender, city, date_of_birth FROM patients WHERE COALESCE(is_deleted, 0) = 0 AND {0} >= ?3 AND "
      "{0} < ?4 UNION ALL SELECT gender, city, date_of_birth FROM patients WHERE COALESCE(is_deleted, 0) = 0 AND NOT "
      "({0} GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]*') AND {0} >= ?2 AND {0} < ?3",
      r);
  auto figure = [&](const char* name, char kind, const std::string& key, const std::string& tail) {
    return SummaryStatement{name,
                            fmt::format("SELECT key, SUM(n) AS n FROM (SELECT key, patients AS n FROM "
                                        "report_patient_months WHERE kind = '{}' AND month >= ?2 AND month < ?3 UNION "
                                        "ALL SELECT {} AS key, 1 AS n FROM ({}) l) GROUP BY key{}",
                                        kind, key, rest, tail),
                            false};
  };
  out.push_back(figure("patients by gender", 'g',
                       "CASE WHEN TRIM(COALESCE(l.gender, '')) = '' THEN 'Unknown' ELSE l.gender END",
                       " ORDER BY n DESC, key"));
  out.push_back(figure("patients by city", 'c', "CASE WHEN TRIM(COALESCE(l.city, '')) = '' THEN 'Unknown' ELSE l.city END",
                       " ORDER BY n DESC, key LIMIT 10"));
  out.push_back(figure("patients by birth year", 'b', "'?' || COALESCE(CAST(l.date_of_birth AS TEXT), '')", ""));
  for (const char* year : {"2008", "1990", "1975", "1960"})
    out.push_back({"birthdays come, a year on an edge",
                   fmt::format("SELECT COUNT(*) FROM patients INDEXED BY idx_patients_live_born WHERE "
                               "COALESCE(is_deleted, 0) = 0 AND date_of_birth >= '{0}-' AND date_of_birth < '{0}.' AND "
                               "typeof(date_of_birth) = 'text' AND substr(date_of_birth, 1, 10) GLOB "
                               "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND date(substr(date_of_birth, 1, 10)) IS "
                               "substr(date_of_birth, 1, 10) AND substr(date_of_birth, 6, 5) <= '12-15' AND {1} >= ?2 "
                               "AND {1} < ?3 AND {1} GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]*'",
                               year, r),
                   false});
  return out;
}

// The patients' binds: the range's start, its first whole month, the month past its whole months, its end.
std::vector<std::string> patient_binds(const std::string& start, const std::string& end) {
  const int year = std::stoi(start.substr(0, 4)), month = std::stoi(start.substr(5, 2));
  return {start, month >= 12 ? fmt::format("{:04}-01", year + 1) : fmt::format("{:04}-{:02}", year, month + 1),
          end.substr(0, 7), end};
}

void plain_summary(db::Connection& c, const std::string& from, const std::string& to, const std::string& start,
                   const std::string& end) {
  for (const auto& s : summary_statements())
    plain(c, s.sql, s.per_day ? std::vector{from, to} : patient_binds(start, end));
}

// Each plain statement of the summary alone, over one year and over ten, warm: which of them grows.
void print_summary_statements(db::Connection& c, int rounds) {
  std::cout << "\nthe summary's plain statements alone, warm (ms)\n| statement | one year | ten years | growth |\n"
               "|---|---:|---:|---:|\n";
  for (const auto& s : summary_statements()) {
    auto time = [&](const std::string& from, const std::string& to, const std::string& start, const std::string& end) {
      const auto binds = s.per_day ? std::vector{from, to} : patient_binds(start, end);
      plain(c, s.sql, binds);
      std::vector<double> ms;
      for (int r = 0; r < rounds; ++r) {
        const auto t = bench::Steady::now();
        plain(c, s.sql, binds);
        ms.push_back(bench::ms_since(t));
      }
      return bench::median(ms);
    };
    const double one = time("2026-01-01", "2026-12-31", "2026-01-01T00:00:00", "2027-01-01T00:00:00");
    const double ten = time("2017-01-01", "2026-12-31", "2017-01-01T00:00:00", "2027-01-01T00:00:00");
    std::cout << fmt::format("| {} | {:.2f} | {:.2f} | {:.1f}x |\n", s.name, one, ten, one > 0 ? ten / one : 0.0);
  }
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
  print_summary_statements(warm, rounds);
  return 0;
}
