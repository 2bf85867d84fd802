// The reminder and alert scan over a busy ten-year practice (10,000 patients, 150,000 appointments
// by default, --appointments=N for another size; 60,000 invoices, 400 stock items with planned
// materials for the coming visits, a recall schedule per patient, 5,000 follow-ups), run through the
// gateway for a signed-in member, against the same work done on a raw SQLCipher handle of the same
// encrypted file: the seven candidate statements stepped with every column read, and, for a first
// run, the same number of notices inserted in one transaction.
//
// Cases: a first run (every notice new: the member's notices are removed before each round) and an
// unchanged re-run (everything already notified: the run reads and writes nothing new). --reps rounds
// (default 9), side by side, medians compared; cold re-runs use a fresh pool and a fresh handle.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "core/time.hpp"
#include "domains/scheduling/appointments.hpp"
#include "store/connect.hpp"
#include "session_state.hpp"
#include "support/gateway_bench.hpp"
#include "support/gateway_host.hpp"
#include "support/patient_data.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;
using Steady = std::chrono::steady_clock;

// In the quoted x'...' form SQLCipher takes 64 hex digits as the raw 32-byte key and derives
// nothing from a passphrase.
const std::string kKey = "\"x'" + std::string(64, '5') + "'\"";
constexpr int kPatients = 10'000;
constexpr int kItems = 400;
// The day that everything else is fixed around: today in fill, the wall time given to the gateway
// in main, and the literal date bounds in raw_candidates. They must move together, or the two
// sides select different rows.
const char* const kToday = "2026-03-07";
const char* const kUser = "member-1";

[[noreturn]] void die(const std::string& e) { testing::exit_with(e); }

// Fills the file in dependency order: patients first, then items, visits with their planned
// materials, invoices, recalls and follow-ups, whose patient ids are drawn from the renamed range.
// The first failing statement ends it and its status goes back to the caller.
Status fill(db::Connection& c, int appointments) {
  bench::PatientDataOptions o;
  o.count = kPatients;
  RETURN_IF_ERROR(bench::generate_patients(c, o));
  // Rowids 1 to 10,000 become p00000 to p09999, the same text that the later loops build with
  // fmt::format from a number below kPatients. A different width or offset here would leave visits
  // and invoices pointing at no patient.
  RETURN_IF_ERROR(c.exec("UPDATE patients SET id = printf('p%05d', rowid - 1)"));
  // The fixed seed makes repeated runs of one build with the same count draw the same rows. The
  // draws come from one sequence, so an added or removed rng() call changes everything generated
  // after it.
  std::mt19937_64 rng(20260307);
  RETURN_IF_ERROR(c.exec("BEGIN"));
  for (int i = 0; i < kItems; ++i) {
    // One item in ten holds 2 units, under the alert level of 10, and the others hold 40 to 239,
    // so 40 of the 400 items are low on stock.
    const double stock = (i % 10 == 0) ? 2 : 40 + static_cast<double>(rng() % 200);
    RETURN_IF_ERROR(c.execute("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, min_stock_alert) VALUES "
                              "(?, ?, 'unit', ?, 10)",
                              fmt::format("i{:03}", i), fmt::format("Material {:03}", i), stock));
  }
  // Ten years of visits up to two weeks ahead, the past ones mostly completed.
  const auto first = days_from_civil({2016, 3, 21});
  // The end is exclusive. With 150,000 visits the last index gives 149,999 * 3652 / 150,000 = 3651
  // days after the first, which is 20 March 2026.
  const auto last = days_from_civil({2026, 3, 21});
  const auto today = days_from_civil({2026, 3, 7});
  {
    ASSIGN_OR_RETURN(auto st, c.prepare("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) "
                                        "VALUES (?, ?, ?, ?, ?, ?)"));
    for (int i = 0; i < appointments; ++i) {
      // The product is taken in 64 bits: over 3652 days, a 32-bit one would overflow from about
      // 588,000 visits on.
      const auto day = first + static_cast<std::int64_t>(i) * (last - first) / appointments;
      // Starts fall between 08:00 and 18:59, so adding one to the hour for the end gives 19:59 at
      // the latest and never has to wrap past midnight.
      const int start = 8 * 60 + static_cast<int>(rng() % (11 * 60));
      // A visit of today or later stays scheduled, which is what keeps it a candidate for
      // reminders; past ones are cancelled about one time in ten. The random number is drawn just
      // for past days.
      const char* status = day >= today ? "scheduled" : (rng() % 10 == 0 ? "cancelled" : "completed");
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset comes before bind_all in each pass.
      st.reset();
      st.bind_all(fmt::format("a{:07}", i), fmt::format("p{:05}", rng() % kPatients), format_date(civil_from_days(day)),
                  fmt::format("{:02}:{:02}", start / 60, start % 60), fmt::format("{:02}:{:02}", start / 60 + 1, start % 60),
                  std::string(status));
      RETURN_IF_ERROR(st.run());
      // About a third of the coming visits plan one material, 1 to 4 units of it. A single plan of
      // 3 already exceeds an item stocked at 2, which yields a shortage row.
      if (day >= today && rng() % 3 == 0) {
        RETURN_IF_ERROR(c.execute("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, "
                                  "quantity_planned) VALUES (?, ?, ?, ?)",
                                  fmt::format("m{:07}", i), fmt::format("a{:07}", i),
                                  fmt::format("i{:03}", rng() % kItems), 1.0 + static_cast<double>(rng() % 4)));
      }
    }
  }
  for (int i = 0; i < 60'000; ++i) {
    // Invoices are issued up to the day before today and fall due 30 days later, so an open one
    // counts as overdue just when it was issued more than 30 days ago. About one in 50 is open,
    // with 20 of 100 paid and 80 owed.
    const auto issued = first + static_cast<std::int64_t>(i) * (today - first) / 60'000;
    const bool open = rng() % 50 == 0;
    RETURN_IF_ERROR(c.execute(
        "INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, due_date, total, amount_paid) "
        "VALUES (?, ?, ?, ?, ?, ?, 100, ?)",
        fmt::format("inv{:06}", i), fmt::format("F-{:06}", i), fmt::format("p{:05}", rng() % kPatients),
        std::string(open ? "sent" : "paid"), format_date(civil_from_days(issued)),
        format_date(civil_from_days(issued + 30)), open ? 20.0 : 100.0));
  }
  for (int i = 0; i < kPatients; ++i) {
    // Due days run from 1 March 2025 to 28 February 2027. The first 372 of those 730 days reach up
    // to today, so about half of the patients have a recall due.
    const auto due = days_from_civil({2025, 3, 1}) + static_cast<std::int64_t>(rng() % 730);
    RETURN_IF_ERROR(c.execute("INSERT INTO patient_recare (id, patient_id, recare_type, next_due_at) VALUES (?, ?, ?, ?)",
                              fmt::format("r{:05}", i), fmt::format("p{:05}", i),
                              std::string(i % 3 == 0 ? "hygiene" : "exam"), format_date(civil_from_days(due))));
  }
  for (int i = 0; i < 5'000; ++i) {
    const auto due = first + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(last - first));
    // Follow-ups due today or later stay open, and so does about one in twenty of the past ones.
    // The rest get a completion time, which takes them out of the scan's candidates.
    const bool done = due < today && rng() % 20 != 0;
    RETURN_IF_ERROR(c.execute("INSERT INTO patient_followups (id, patient_id, reason, due_at, completed_at) VALUES "
                              "(?, ?, 'Control call', ?, ?)",
                              fmt::format("f{:05}", i), fmt::format("p{:05}", rng() % kPatients),
                              format_date(civil_from_days(due)),
                              done ? std::optional<std::string>("2026-01-01T00:00:00+00:00") : std::nullopt));
  }
  RETURN_IF_ERROR(c.exec("COMMIT"));
  // No ANALYZE: the program never runs one.
  return db::appointments::install_appointment_indexes(c);
}

// The candidate statements of the seven kinds, every column read.
std::size_t raw_candidates(db::Connection& conn) {
  // A NULL flag counts as not deleted. A plain is_deleted = 0 would drop such rows, because NULL =
  // 0 is not true in SQL.
  const char* const live = "(is_deleted = 0 OR is_deleted IS NULL)";
  // The literal bounds are counted from kToday: 30 days ahead for lots, 8 days for visits, 24
  // hours for follow-ups, and 15:00 of the day itself for recalls. Dates are compared as text,
  // where a bare 2026-03-07 sorts before 2026-03-07 15:00:00, so recalls due today are included.
  const std::string statements[] = {
      fmt::format("SELECT id, name, unit, quantity_in_stock - COALESCE(reserved_quantity, 0), min_stock_alert FROM "
                  "inventory_items WHERE is_active = 1 AND {} AND min_stock_alert IS NOT NULL AND min_stock_alert > 0 "
                  "AND quantity_in_stock - COALESCE(reserved_quantity, 0) <= min_stock_alert ORDER BY name, id",
                  live),
      "SELECT l.id, l.item_id, i.name, l.lot_number, l.expiry_date, l.quantity FROM inventory_lots l JOIN "
      "inventory_items i ON i.id = l.item_id WHERE COALESCE(l.is_deleted, 0) = 0 AND COALESCE(i.is_deleted, 0) = 0 AND "
      "l.quantity > 0 AND l.expiry_date IS NOT NULL AND l.expiry_date <= '2026-04-06' ORDER BY l.expiry_date",
      fmt::format("SELECT id, invoice_number, total, amount_paid, due_date FROM invoices WHERE {} AND status NOT IN "
                  "('paid', 'cancelled', 'draft') AND due_date IS NOT NULL AND due_date != '' AND due_date < '{}' AND "
                  "total - COALESCE(amount_paid, 0) > 0 ORDER BY due_date, id",
                  live, kToday),
      fmt::format("SELECT a.id, a.date, a.start_time, p.first_name, p.last_name, a.reminder_minutes_before FROM "
                  "appointments a JOIN patients p ON p.id = a.patient_id WHERE (a.is_deleted = 0 OR a.is_deleted IS "
                  "NULL) AND (p.is_deleted = 0 OR p.is_deleted IS NULL) AND a.status NOT IN ('cancelled', 'no-show', "
                  "'completed') AND a.date >= '{}' AND a.date <= '2026-03-15' ORDER BY a.date, a.start_time, a.id",
                  kToday),
      "SELECT f.id, f.patient_id, f.reason, f.due_at, (p.first_name || ' ' || p.last_name) FROM patient_followups f "
      "JOIN patients p ON p.id = f.patient_id WHERE (f.is_deleted = 0 OR f.is_deleted IS NULL) AND (p.is_deleted = 0 "
      "OR p.is_deleted IS NULL) AND f.completed_at IS NULL AND f.due_at <= '2026-03-08T15:00:00+00:00' ORDER BY "
      "f.due_at, f.id",
      fmt::format("SELECT i.id, i.name, i.unit, i.quantity_in_stock, SUM(m.quantity_planned) FROM "
                  "appointment_materials_planned m JOIN appointments a ON a.id = m.appointment_id JOIN inventory_items "
                  "i ON i.id = m.item_id WHERE (m.is_deleted = 0 OR m.is_deleted IS NULL) AND (a.is_deleted = 0 OR "
                  "a.is_deleted IS NULL) AND a.status IN ('scheduled', 'confirmed') AND a.date >= '{}' AND "
                  "(i.is_deleted = 0 OR i.is_deleted IS NULL) AND i.is_active = 1 GROUP BY i.id, i.name, i.unit, "
                  "i.quantity_in_stock HAVING CAST(SUM(m.quantity_planned) AS REAL) > CAST(i.quantity_in_stock AS "
                  "REAL) ORDER BY i.name, i.id",
                  kToday),
      "SELECT r.id, r.patient_id, r.recare_type, r.next_due_at, (p.first_name || ' ' || p.last_name) FROM "
      "patient_recare r JOIN patients p ON p.id = r.patient_id WHERE r.is_active = 1 AND (r.is_deleted = 0 OR "
      "r.is_deleted IS NULL) AND (p.is_deleted = 0 OR p.is_deleted IS NULL) AND r.next_due_at IS NOT NULL AND "
      "r.next_due_at <= '2026-03-07 15:00:00' ORDER BY r.next_due_at, r.id",
  };
  std::size_t rows = 0;
  for (const auto& sql : statements) {
    // Each statement is prepared anew on every call, so the raw time includes compiling the SQL as
    // well as reading the rows.
    auto st = conn.prepare(sql);
    if (!st) die(st.error());
    rows += static_cast<std::size_t>(testing::or_exit(testing::drain(*st)).rows);
  }
  return rows;
}

// The same number of notices written in one transaction, as the scan writes a kind's new notices.
void raw_inserts(db::Connection& conn, std::int64_t count) {
  // IMMEDIATE takes the write lock at once instead of at the first insert. The ids restart at
  // raw-0 on each call, so the caller has to empty the table beforehand or they would repeat.
  testing::or_exit(conn.exec("BEGIN IMMEDIATE"), "begin");
  for (std::int64_t i = 0; i < count; ++i) {
    testing::or_exit(conn.execute("INSERT INTO notifications (id, user_id, type, title, message, entity_type, "
                                  "entity_id, action_url, is_read, is_dismissed, created_at, priority) VALUES (?, "
                                  "'raw', 'recare_reminder', 'Recall due: Ana Ruiz', 'Exam (due 03/01/2026)', "
                                  "'patient_recare', ?, '/odontogram?patient=p1', 0, 0, "
                                  "'2026-03-07T15:00:00+00:00', 'normal')",
                                  fmt::format("raw-{}", i), fmt::format("e{}", i)),
                     "raw insert");
  }
  testing::or_exit(conn.exec("COMMIT"), "commit");
}

using kalvoro::bench::median;
using kalvoro::bench::ms_since;

}  // namespace

// Runs the three cases on one file in a fixed order. The untimed first scan supplies the notice
// count that sizes the raw inserts, and both re-run cases rely on the notices left by the scan
// before them.
int main(int argc, char** argv) {
  int count = 150'000, reps = 9;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // The offset 15 is the length of the option's prefix. Text that is no number makes atoi return
    // 0, which the lower bound raises to 1, so the loops have at least one pass.
    if (a.starts_with("--appointments=")) count = std::max(1, std::atoi(argv[i] + 15));
    if (a.starts_with("--reps=")) reps = std::max(1, std::atoi(argv[i] + 7));
  }
  ::setenv("TZ", "America/New_York", 1);
  // The zone has to be set before it is reloaded, and both come before the fill and the scans. At
  // 15:00 UTC it is 10:00 in New York, so the local day is still 7 March and agrees with kToday.
  reload_local_time_zone();
  bench::GatewayBench s({.key = kKey,
                         .wall = parse_rfc3339("2026-03-07T15:00:00Z")->time_point(),
                         .fill = [count](db::Connection& c) { return fill(c, count); }});
  // The signed-in member is the same user that the scan's arguments name.
  s.host->app->try_state<session_state::SessionState>()->set_session_value(kUser);
  const std::string args = fmt::format(R"({{"userId":"{}","language":"es"}})", kUser);
  auto conn = db::open_connection(s.options());
  if (!conn) die(conn.error());
  // Deletes every user's notices, both the member's and those written by raw_inserts under the
  // user 'raw'.
  const auto clear = [&] {
    testing::or_exit(conn->exec("DELETE FROM notifications"), "clear notices");
  };

  clear();
  const std::string first_answer = s.call("run_notification_scans", args);
  // The table was emptied just before the scan, so the count of all rows is the number of notices
  // this one run created.
  auto created = testing::or_exit(conn->query_value("SELECT COUNT(*) FROM notifications"));
  const std::int64_t notices = created ? std::get<std::int64_t>(*created) : 0;
  std::cout << fmt::format("{} appointments, {} patients, {} notices in a first run, {} rounds, medians in ms\n",
                           count, kPatients, notices, reps);
  std::cout << "first run: " << first_answer << "\n\n";
  std::cout << "| case | gateway | raw | gateway/raw |\n|---|---:|---:|---:|\n";

  std::vector<double> g, r;
  for (int i = 0; i < reps; ++i) {
    // Both sides start from an empty table, and each clearing happens before its clock starts, so
    // the deletes are in neither figure.
    clear();
    auto t = Steady::now();
    s.call("run_notification_scans", args);
    g.push_back(ms_since(t));
    clear();
    t = Steady::now();
    raw_candidates(*conn);
    raw_inserts(*conn, notices);
    r.push_back(ms_since(t));
  }
  std::cout << fmt::format("| first run ({} notices) | {:.1f} | {:.1f} | {:.2f} |\n", notices, median(g), median(r),
                           median(g) / median(r));

  // The last raw round left only notices of the user 'raw'. Clearing them and running one untimed
  // scan puts the member's own notices back, so that the timed scans below find nothing new.
  clear();
  s.call("run_notification_scans", args);
  g.clear();
  r.clear();
  for (int i = 0; i < reps; ++i) {
    auto t = Steady::now();
    const auto again = s.call("run_notification_scans", args);
    g.push_back(ms_since(t));
    if (again.find("_created\":1") != std::string::npos) die("an unchanged re-run wrote notices: " + again);
    t = Steady::now();
    // The raw side reads the candidates and inserts nothing, because an unchanged scan has nothing
    // to write.
    raw_candidates(*conn);
    r.push_back(ms_since(t));
  }
  std::cout << fmt::format("| unchanged re-run | {:.1f} | {:.1f} | {:.2f} |\n", median(g), median(r),
                           median(g) / median(r));

  g.clear();
  r.clear();
  for (int i = 0; i < std::min(reps, 5); ++i) {
    // Reopening the pool and opening the fresh handle both happen outside the timed spans. The
    // figures show reads with empty SQLite page caches, not the cost of opening.
    testing::or_exit(s.host->reopen_pool(), "reopen");
    auto t = Steady::now();
    s.call("run_notification_scans", args);
    g.push_back(ms_since(t));
    auto fresh = db::open_connection(s.options());
    if (!fresh) die(fresh.error());
    t = Steady::now();
    raw_candidates(*fresh);
    r.push_back(ms_since(t));
  }
  std::cout << fmt::format("| cold unchanged re-run | {:.1f} | {:.1f} | {:.2f} |\n", median(g), median(r),
                           median(g) / median(r));
  conn->close();
  return 0;
}
