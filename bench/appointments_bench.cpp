// The appointment book of a busy ten-year practice (500,000 generated appointments by default,
// --appointments=N for another size; 10,000 patients, eight staff members), read through the
// gateway (JSON arguments, gate, pooled connection, record decoding, JSON answer) against the same
// statements stepped on a raw SQLCipher handle of the same encrypted file that only reads each
// column. Both sides use the same indexes.
//
// Cases: the list of one day, the week and month calendars (a date range), one patient's history
// (first page with its total, and unpaged), one member's week and the overlap check of a booking.
// Warm: --reps rounds (default 15), gateway and raw side by side, medians compared. Cold: a fresh
// pool and a fresh handle answer the week, so SQLite's page cache starts empty.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "domains/scheduling/appointments.hpp"
#include "store/connect.hpp"
#include "database/active_database.hpp"
#include "store/record.hpp"
#include "support/gateway_bench.hpp"
#include "support/gateway_host.hpp"
#include "support/patient_data.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::main;
namespace fs = std::filesystem;
namespace appts = kalvoro::db::appointments;

const std::string kKey = "\"x'" + std::string(64, '7') + "'\"";
constexpr int kPatients = 10'000;

// Stops the run, removing the generated practice's folder.
[[noreturn]] void die(const std::string& e) { testing::exit_with(e); }

// Working days from 2016-01-04 on, Monday to Saturday, evenly filled with visits of 15 to 60
// minutes between 08:00 and 20:00; a few are cancelled, completed or no-shows as in a real book.
Status generate_appointments(db::Connection& c, int count) {
  std::mt19937_64 rng(20260402);
  RETURN_IF_ERROR(c.exec("BEGIN"));
  auto st = c.prepare(
      "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, staff_id, "
      "notes, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'consultation', ?, ?, '2016-01-01 00:00:00', "
      "'2016-01-01 00:00:00')");
  if (!st) return fail(st.error());
  const int days = 3130;  // about ten years of six-day weeks
  const int per_day = std::max(1, count / days);
  appts::CivilDate day{2016, 1, 4};
  int weekday = 0;  // Monday
  int written = 0;
  static constexpr const char* kStatus[] = {"completed", "completed", "completed", "completed", "completed",
                                            "completed", "cancelled", "no-show",   "scheduled", "confirmed"};
  while (written < count) {
    if (weekday != 6) {
      for (int i = 0; i < per_day && written < count; ++i, ++written) {
        const int start = 8 * 60 + static_cast<int>(rng() % (12 * 60));
        const int end = std::min(23 * 60 + 59, start + 15 + static_cast<int>(rng() % 46));
        st->reset();
        st->bind(1, fmt::format("a{:07}", written));
        st->bind(2, fmt::format("p{:05}", rng() % kPatients));
        st->bind(3, appts::format_date(day));
        st->bind(4, fmt::format("{:02}:{:02}", start / 60, start % 60));
        st->bind(5, fmt::format("{:02}:{:02}", end / 60, end % 60));
        st->bind(6, std::string(kStatus[rng() % 10]));
        st->bind(7, fmt::format("staff-{}", rng() % 8));
        st->bind(8, (rng() % 3 == 0) ? std::optional<std::string>("Control de rutina y limpieza") : std::nullopt);
        auto r = st->step();
        if (!r) return fail(r.error());
        // Committed in parts so that the journal stays small.
        if (written % 50'000 == 49'999) {
          RETURN_IF_ERROR(c.exec("COMMIT"));
          RETURN_IF_ERROR(c.exec("BEGIN"));
        }
      }
    }
    day = appts::add_days(day, 1);
    weekday = (weekday + 1) % 7;
  }
  return c.exec("COMMIT");
}

struct Setup : bench::GatewayBench {
  explicit Setup(int count)
      : bench::GatewayBench({.key = kKey, .fill = [count](db::Connection& c) -> Status {
                               bench::PatientDataOptions o;
                               o.count = kPatients;
                               RETURN_IF_ERROR(bench::generate_patients(c, o));
                               // Generated patients are named by rowid; the appointments name them
                               // "p00000" .. in that order.
                               RETURN_IF_ERROR(c.exec("UPDATE patients SET id = printf('p%05d', rowid - 1)"));
                               RETURN_IF_ERROR(generate_appointments(c, count));
                               RETURN_IF_ERROR(appts::install_appointment_indexes(c));
                               (void)c.exec("ANALYZE");
                               return {};
                             }}) {}
};

std::string call(Setup& s, const std::string& name, const std::string& args) { return s.call(name, args); }

std::size_t drain(db::Statement& st) { return static_cast<std::size_t>(testing::or_exit(testing::drain(st)).rows); }

struct Case {
  std::string name;
  std::string command;
  std::string args;
  std::function<void(db::Connection&)> raw;
};

// A list statement on the raw handle, with its count when paged.
std::function<void(db::Connection&)> raw_list(appts::ListRequest request, std::optional<appts::PageRequest> page) {
  return [request, page](db::Connection& conn) {
    auto q = appts::list_query(request, page);
    auto st = conn.prepare(q.sql);
    if (!st) die(st.error());
    q.bind(*st);
    drain(*st);
    if (page) {
      auto n = appts::list_query(request, std::nullopt, true);
      auto count = conn.prepare(n.sql);
      if (!count) die(count.error());
      n.bind(*count);
      drain(*count);
    }
  };
}

std::vector<Case> cases() {
  using L = appts::AppointmentList;
  const std::string day = "2021-06-15", from = "2021-06-14", to = "2021-06-20";
  return {
      {"day_list", "get_appointments_by_date", R"({"date":")" + day + R"("})", raw_list({L::Date, day, {}, {}}, {})},
      {"week_calendar", "get_appointments", R"({"from":")" + from + R"(","to":")" + to + R"("})",
       raw_list({L::All, {}, from, to}, {})},
      {"month_calendar", "get_appointments", R"({"from":"2021-06-01","to":"2021-06-30"})",
       raw_list({L::All, {}, std::string("2021-06-01"), std::string("2021-06-30")}, {})},
      {"patient_first_page", "get_appointments_by_patient", R"({"patientId":"p04242","page":{"offset":0,"limit":25}})",
       raw_list({L::Patient, "p04242", {}, {}}, appts::PageRequest{0, 25})},
      {"patient_unpaged", "get_appointments_by_patient", R"({"patientId":"p04242"})",
       raw_list({L::Patient, "p04242", {}, {}}, {})},
      {"member_week", "get_appointments_by_staff",
       R"({"staffId":"staff-3","from":")" + from + R"(","to":")" + to + R"("})",
       raw_list({L::Staff, "staff-3", from, to}, {})},
      {"overlap_check", "check_appointment_conflicts",
       R"({"staffId":"staff-3","date":")" + day + R"(","startTime":"10:00","endTime":"11:00"})",
       [day](db::Connection& conn) {
         auto st = conn.prepare(fmt::format(
             "SELECT {} FROM appointments WHERE staff_id = ? AND date = ? AND start_time < ? AND end_time > ? AND "
             "status NOT IN ('cancelled', 'no-show') AND (? IS NULL OR id != ?) AND (is_deleted = 0 OR is_deleted "
             "IS NULL) ORDER BY start_time",
             db::record_columns<appts::Appointment>()));
         if (!st) die(st.error());
         st->bind(1, std::string("staff-3"));
         st->bind(2, day);
         st->bind(3, std::string("11:00"));
         st->bind(4, std::string("10:00"));
         st->bind(5, nullptr);
         st->bind(6, nullptr);
         drain(*st);
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  int count = 500'000, reps = 15;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--appointments=")) count = std::atoi(argv[i] + 15);
    if (a.starts_with("--reps=")) reps = std::max(1, std::atoi(argv[i] + 7));
  }
  Setup s(count);
  const auto all = cases();
  auto conn = db::open_connection(s.options());
  if (!conn) die(conn.error());

  std::cout << fmt::format("{} appointments, {} patients, {} rounds, medians in ms\n\n", count, kPatients, reps);
  std::cout << "| case | rows | gateway | raw | gateway/raw |\n|---|---:|---:|---:|---:|\n";
  for (const auto& c : all) {
    const auto answer = call(s, c.command, c.args);
    c.raw(*conn);
    const auto m = bench::time_rounds(reps, {[&] { call(s, c.command, c.args); }, [&] { c.raw(*conn); }});
    const auto rows = std::count(answer.begin(), answer.end(), '{') - (answer.starts_with("{") ? 1 : 0);
    std::cout << fmt::format("| {} | {} | {:.2f} | {:.2f} | {:.2f} |\n", c.name, rows, m.gateway, m.raw,
                             m.gateway / m.raw);
  }

  std::cout << "\n";
  bench::print_table_head("cold");
  for (const auto* name : {"week_calendar", "day_list"}) {
    const auto& c = *std::find_if(all.begin(), all.end(), [&](const Case& k) { return k.name == name; });
    bench::print_row(name, bench::time_cold(std::min(reps, 7), *s.host, [&] { call(s, c.command, c.args); }, c.raw));
  }
  conn->close();
  return 0;
}
