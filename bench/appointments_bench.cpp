// The appointment book of a busy ten-year practice (500,000 generated appointments by default,
// --appointments=N for another size; 10,000 patients, eight staff members, and beside each booking
// its field stamps, change-log and audit rows), read through the gateway (JSON arguments, gate,
// pooled connection, record decoding, JSON answer) against two baselines on a raw SQLCipher handle
// of the same encrypted file: the same statements stepped reading each column (no answer made), and
// for the unpaged lists one statement that makes the same JSON answer in SQLite. Both sides use the
// same indexes.
//
// Cases: the list of one day, the week and month calendars (a date range), one patient's history
// (first page with its total, and unpaged), one member's week and the overlap check of a booking.
// Warm: --reps rounds (default 15), gateway and raw side by side, medians compared. Then the day,
// week and month views as the page reads them: the list and its patients in one
// get_patients_by_ids, against both answers made by SQLite. Cold: a fresh pool and a fresh handle
// answer the week, so SQLite's page cache starts empty.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include <time.h>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/json.hpp"
#include "domains/patients/patients.hpp"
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

// What the program's writes leave beside each booking, so that the book shares the file (and the
// page cache) with it as in a real practice: the stamps of the fields a schedule edits, the change-log
// row and the audit row of its creation.
Status add_bookkeeping(db::Connection& c) {
  RETURN_IF_ERROR(c.exec("BEGIN"));
  RETURN_IF_ERROR(c.exec(
      "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash) "
      "SELECT 'appointment', a.id, f.name, a.date || 'T07:00:00.000000000Z', 'd0', lower(hex(randomblob(32))) FROM "
      "appointments a, (SELECT 'date' AS name UNION ALL SELECT 'start_time' UNION ALL SELECT 'end_time' UNION ALL "
      "SELECT 'status' UNION ALL SELECT 'staff_id' UNION ALL SELECT 'notes') f"));
  RETURN_IF_ERROR(c.exec(
      "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, created_at, "
      "is_synced) SELECT 'c' || a.rowid, 'appointment', a.id, 'create', json_object('id', a.id, 'patient_id', "
      "a.patient_id, 'date', a.date, 'start_time', a.start_time, 'end_time', a.end_time, 'status', a.status, "
      "'staff_id', a.staff_id, 'notes', a.notes), 1, 'd0', a.date || 'T07:00:00+00:00', 1 FROM appointments a"));
  RETURN_IF_ERROR(c.exec(
      "INSERT INTO audit_log (id, user_id, action, entity_type, entity_id, new_values, created_at) SELECT 'l' || "
      "a.rowid, NULL, 'create', 'appointment', a.id, json_object('date', a.date, 'start_time', a.start_time, "
      "'status', a.status), a.date || ' 07:00:00' FROM appointments a"));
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
                               RETURN_IF_ERROR(add_bookkeeping(c));
                               RETURN_IF_ERROR(appts::install_appointment_indexes(c));
                               // No ANALYZE: the program never runs one.
                               return {};
                             }}) {}
};

std::string call(Setup& s, const std::string& name, const std::string& args) { return s.call(name, args); }

// The process's CPU time, every thread's, in ms.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::size_t drain(db::Statement& st) { return static_cast<std::size_t>(testing::or_exit(testing::drain(st)).rows); }

struct Case {
  std::string name;
  std::string command;
  std::string args;
  std::function<void(db::Connection&)> raw;
  // The same answer's JSON text made by SQLite alone, for the unpaged lists.
  std::function<std::string(db::Connection&)> raw_json = {};
};

// The list's rows as the command's JSON answer, made by one statement: json_object per row in the
// list's order, gathered by json_group_array.
std::function<std::string(db::Connection&)> raw_json(appts::ListRequest request) {
  return [request](db::Connection& conn) {
    const std::string& columns = db::record_columns<appts::Appointment>();
    std::string pairs;
    for (std::size_t at = 0; at < columns.size();) {
      auto end = std::min(columns.find(',', at), columns.size());
      std::string name = columns.substr(at, end - at);
      name.erase(0, name.find_first_not_of(' '));
      pairs += fmt::format("{}'{}', {}", pairs.empty() ? "" : ", ", name, name);
      at = end + 1;
    }
    auto q = appts::list_query(request, std::nullopt);
    auto st = conn.prepare(fmt::format("SELECT json_group_array(json_object({})) FROM ({})", pairs, q.sql));
    if (!st) die(st.error());
    q.bind(*st);
    auto row = st->step();
    if (!row || !*row) die("no JSON row");
    return st->text(0);
  };
}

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
      {"day_list", "get_appointments_by_date", R"({"date":")" + day + R"("})", raw_list({L::Date, day, {}, {}}, {}),
       raw_json({L::Date, day, {}, {}})},
      {"week_calendar", "get_appointments", R"({"from":")" + from + R"(","to":")" + to + R"("})",
       raw_list({L::All, {}, from, to}, {}), raw_json({L::All, {}, from, to})},
      {"month_calendar", "get_appointments", R"({"from":"2021-06-01","to":"2021-06-30"})",
       raw_list({L::All, {}, std::string("2021-06-01"), std::string("2021-06-30")}, {}),
       raw_json({L::All, {}, std::string("2021-06-01"), std::string("2021-06-30")})},
      {"patient_first_page", "get_appointments_by_patient", R"({"patientId":"p04242","page":{"offset":0,"limit":25}})",
       raw_list({L::Patient, "p04242", {}, {}}, appts::PageRequest{0, 25})},
      {"patient_unpaged", "get_appointments_by_patient", R"({"patientId":"p04242"})",
       raw_list({L::Patient, "p04242", {}, {}}, {}), raw_json({L::Patient, "p04242", {}, {}})},
      {"member_week", "get_appointments_by_staff",
       R"({"staffId":"staff-3","from":")" + from + R"(","to":")" + to + R"("})",
       raw_list({L::Staff, "staff-3", from, to}, {}), raw_json({L::Staff, "staff-3", from, to})},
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
  // "rows read": the list's statement stepped, every column read (the floor: no answer is made).
  // "raw answer": the same answer's JSON text made by SQLite (json_object per row), checked equal
  // to the gateway's once. Ratios are each round's, then their median; "CPU" is the process's CPU
  // time over the call (every thread), which a loaded machine's scheduling delays leave out.
  std::cout << "| case | rows | gateway | rows read | raw answer | gateway/rows read | gateway/raw answer | CPU "
               "gateway/raw answer | same answer |\n|---|---:|---:|---:|---:|---:|---:|---:|---|\n";
  for (const auto& c : all) {
    const auto answer = call(s, c.command, c.args);
    c.raw(*conn);
    std::string same = "-";
    if (c.raw_json) {
      const auto mine = nlohmann::ordered_json::parse(answer), theirs = nlohmann::ordered_json::parse(c.raw_json(*conn));
      same = mine == theirs ? "yes" : "NO";
    }
    std::vector<double> g, r, j, by_rows, by_answer, cpu_by_answer;
    for (int i = 0; i < reps; ++i) {
      auto t = bench::Steady::now();
      double cpu = cpu_ms();
      call(s, c.command, c.args);
      const double gateway_cpu = cpu_ms() - cpu;
      g.push_back(bench::ms_since(t));
      t = bench::Steady::now();
      c.raw(*conn);
      r.push_back(bench::ms_since(t));
      by_rows.push_back(g.back() / r.back());
      if (c.raw_json) {
        t = bench::Steady::now();
        cpu = cpu_ms();
        c.raw_json(*conn);
        const double raw_cpu = cpu_ms() - cpu;
        j.push_back(bench::ms_since(t));
        by_answer.push_back(g.back() / j.back());
        cpu_by_answer.push_back(gateway_cpu / raw_cpu);
      }
    }
    const auto rows = std::count(answer.begin(), answer.end(), '{') - (answer.starts_with("{") ? 1 : 0);
    auto cell = [](const std::vector<double>& v) { return v.empty() ? std::string("-") : fmt::format("{:.2f}", bench::median(v)); };
    std::cout << fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", c.name, rows, cell(g), cell(r), cell(j),
                             cell(by_rows), cell(by_answer), cell(cpu_by_answer), same);
  }

  // A calendar view as the page reads it: the list, then its patients in one get_patients_by_ids,
  // against the same two answers made by SQLite on the raw handle (the list's JSON, then one
  // statement making the patients' JSON). The old way, one get_patient per patient in turn, is
  // timed for the month.
  {
    const std::string patients_json = [] {
      const std::string& columns = db::record_columns<db::patients::Patient>();
      std::string pairs;
      for (std::size_t at = 0; at < columns.size();) {
        auto end = std::min(columns.find(',', at), columns.size());
        std::string name = columns.substr(at, end - at);
        name.erase(0, name.find_first_not_of(' '));
        pairs += fmt::format("{}'{}', {}", pairs.empty() ? "" : ", ", name, name);
        at = end + 1;
      }
      return fmt::format("SELECT json_group_array(json_object({})) FROM patients WHERE id IN (SELECT value FROM "
                         "json_each(?)) AND (is_deleted = 0 OR is_deleted IS NULL)",
                         pairs);
    }();
    auto ids_of = [](const std::string& answer) {
      std::vector<std::string> ids;
      std::set<std::string> seen;
      for (const auto& a : nlohmann::ordered_json::parse(answer))
        if (seen.insert(a["patient_id"].get<std::string>()).second) ids.push_back(a["patient_id"].get<std::string>());
      return ids;
    };
    std::cout << "\n| view with its patients | patients | gateway | raw answers | gateway/raw | same patients |\n"
                 "|---|---:|---:|---:|---:|---|\n";
    for (const auto* name : {"day_list", "week_calendar", "month_calendar"}) {
      const auto& c = *std::find_if(all.begin(), all.end(), [&](const Case& k) { return k.name == name; });
      auto through = [&] {
        const auto ids = ids_of(call(s, c.command, c.args));
        return call(s, "get_patients_by_ids", json::dump(Json{{"ids", ids}}));
      };
      auto raw = [&] {
        const auto ids = ids_of(c.raw_json(*conn));
        auto st = conn->prepare(patients_json);
        if (!st) die(st.error());
        st->bind(1, json::dump(Json(ids)));
        auto row = st->step();
        if (!row || !*row) die("no JSON row");
        return st->text(0);
      };
      auto by_id = [](const std::string& list) {
        std::map<std::string, nlohmann::ordered_json> out;
        for (auto& p : nlohmann::ordered_json::parse(list)) out.emplace(p["id"].get<std::string>(), p);
        return out;
      };
      const auto mine = through();
      const bool same = by_id(mine) == by_id(raw());
      std::vector<double> g, r, ratio;
      for (int i = 0; i < reps; ++i) {
        auto t = bench::Steady::now();
        through();
        g.push_back(bench::ms_since(t));
        t = bench::Steady::now();
        raw();
        r.push_back(bench::ms_since(t));
        ratio.push_back(g.back() / r.back());
      }
      std::cout << fmt::format("| {} | {} | {:.2f} | {:.2f} | {:.2f} | {} |\n", name, by_id(mine).size(),
                               bench::median(g), bench::median(r), bench::median(ratio), same ? "yes" : "NO");
    }
    const auto month = ids_of(call(s, "get_appointments", R"({"from":"2021-06-01","to":"2021-06-30"})"));
    std::vector<double> one_each;
    for (int i = 0; i < std::min(reps, 3); ++i) {
      auto t = bench::Steady::now();
      for (const auto& id : month) call(s, "get_patient", R"({"id":")" + id + R"("})");
      one_each.push_back(bench::ms_since(t));
    }
    std::cout << fmt::format("\nThe month's {} patients one get_patient each, in turn: {:.2f} ms\n", month.size(),
                             bench::median(one_each));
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
