// The schedule's day, week and month as the page reads them, on the shared ten-year practice opened as
// the program opens it: the range's appointments (`get_appointments` with from/to), then their
// patients in one `get_patients_by_ids`, through the gateway; against the floor, two plain
// statements on a raw SQLCipher handle of the same file stepping the same rows and reading every
// column (the range's appointments by the date index, then those patients by their key). Warm and
// cold rounds (a fresh pool and handle, the file's cached pages dropped), interleaved; medians.
//
//   calendar_view_bench [--rounds=7] [--profile=day|week|month] [--calls=N]
//
// `--profile` reads only that view, N times warm through the gateway (default 2,000), for a profiler.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/connect.hpp"
#include "support/gateway_host.hpp"
#include "support/side_by_side.hpp"
#include "support/ten_year_host.hpp"

namespace {

using namespace kalvoro;

struct View {
  const char* name;
  const char* from;
  const char* to;
};

// The arguments of the page's second call for the view: the ids of the list's patients (read once,
// so that the rounds time the program's answers and not this program's reading of them).
std::string patient_ids_args(bench::TenYearHost& host, const View& v, std::size_t& rows) {
  const auto list = nlohmann::json::parse(host.call("get_appointments", fmt::format(R"({{"from":"{}","to":"{}"}})", v.from, v.to)));
  std::set<std::string> ids;
  for (const auto& a : list) ids.insert(a["patient_id"].get<std::string>());
  rows = list.size();
  return nlohmann::json{{"ids", nlohmann::json(std::vector<std::string>(ids.begin(), ids.end()))}}.dump();
}

// The page's two calls: the list, then its live patients by id.
void page_reads(bench::TenYearHost& host, const View& v, const std::string& ids_args) {
  host.call("get_appointments", fmt::format(R"({{"from":"{}","to":"{}"}})", v.from, v.to));
  host.call("get_patients_by_ids", ids_args);
}

// The floor: the same rows read by two plain statements.
void plain_reads(db::Connection& c, const View& v) {
  auto list = testing::or_exit(c.prepare_cached(
      "SELECT * FROM appointments WHERE (is_deleted = 0 OR is_deleted IS NULL) AND date >= ? AND date <= ? ORDER BY "
      "date DESC, start_time DESC, id DESC"));
  list.bind(1, v.from).bind(2, v.to);
  std::set<std::string> ids;
  const int patient_column = [&] {
    for (int i = 0; i < list.column_count(); ++i)
      if (list.column_name(i) == "patient_id") return i;
    return 1;
  }();
  for (;;) {
    if (!testing::or_exit(list.step())) break;
    for (int i = 0; i < list.column_count(); ++i) (void)list.opt_text(i);
    ids.insert(list.text(patient_column));
  }
  list.reset();
  auto people = testing::or_exit(c.prepare_cached(
      "SELECT * FROM patients WHERE id IN (SELECT value FROM json_each(?1)) AND (is_deleted = 0 OR is_deleted IS NULL)"));
  people.bind(1, nlohmann::json(std::vector<std::string>(ids.begin(), ids.end())).dump());
  testing::or_exit(testing::drain(people));
  people.reset();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int calls = 2000;
  std::string profile;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(5, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--profile=", 10) == 0) profile = argv[i] + 10;
    if (std::strncmp(argv[i], "--calls=", 8) == 0) calls = std::max(1, std::atoi(argv[i] + 8));
  }
  bench::TenYearHost host("kalvoro-calendar-view");
  db::Connection warm = testing::or_exit(db::open_connection(host.options()));
  const View views[] = {{"day", "2026-12-15", "2026-12-15"},
                        {"week", "2026-12-14", "2026-12-20"},
                        {"month", "2026-12-01", "2026-12-31"}};
  std::cout << fmt::format("{} rounds, medians in ms\n", rounds);
  std::vector<std::string> ids;
  for (const auto& v : views) {
    std::size_t rows = 0;
    ids.push_back(patient_ids_args(host, v, rows));
    std::cout << fmt::format("{}: {} appointments\n", v.name, rows);
  }
  for (std::size_t i = 0; i < std::size(views); ++i) {
    if (profile != views[i].name) continue;
    for (int n = 0; n < calls; ++n) page_reads(host, views[i], ids[i]);
    std::cout << fmt::format("{}: {} calls of the page's reads\n", views[i].name, calls);
    return 0;
  }
  std::cout << "\nwarm\n";
  bench::print_table_head("view as the page reads it");
  for (std::size_t i = 0; i < std::size(views); ++i)
    bench::print_row(views[i].name, bench::time_warm(rounds, {.gateway = [&] { page_reads(host, views[i], ids[i]); },
                                                              .raw = [&] { plain_reads(warm, views[i]); }}));
  std::cout << "\ncold (a fresh pool and handle, the file's cached pages dropped)\n";
  bench::print_table_head("view as the page reads it");
  for (std::size_t i = 0; i < std::size(views); ++i)
    bench::print_row(views[i].name,
                     bench::time_cold(rounds, [&] { host.reopen(); }, host.options(),
                                      [&] { page_reads(host, views[i], ids[i]); },
                                      [&](db::Connection& c) { plain_reads(c, views[i]); }));
  return 0;
}
