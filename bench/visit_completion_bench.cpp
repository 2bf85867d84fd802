// Completing visits in a busy ten-year practice: 400,000 past visits (--history=N for another size),
// each completed with two used materials and an other expense, their movements and completion
// journals, over 300 stock items with a dozen lots each. Every round completes a fresh scheduled
// visit that planned two materials, through the gateway (JSON arguments, gate, writer, the whole
// completion with its reservation release, first-expiry-first-out lots, stamps, change log and
// journal), against a raw SQLCipher handle of the same file that writes only the rows a completion
// changes (status, stock, lots, movements, used lines, completion and its lines) in one BEGIN
// IMMEDIATE transaction. The two reads of a completed visit (its used lines, the conflict view) are
// compared with the same statements stepped on the raw handle. Medians of --reps rounds (default 15).
#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "store/connect.hpp"
#include "database/active_database.hpp"
#include "support/gateway_bench.hpp"
#include "support/gateway_host.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;
using Steady = std::chrono::steady_clock;

const std::string kKey = "\"x'" + std::string(64, '5') + "'\"";
constexpr int kItems = 300;
constexpr int kLotsPerItem = 12;
// Counted per side: generate() books twice as many, f0000 to f0399, since each round uses one
// visit for the gateway and another for the raw handle.
constexpr int kFresh = 200;  // scheduled visits waiting to be completed

[[noreturn]] void die(const std::string& e) { testing::exit_with(e); }

// Fills the database in dependency order: the patient, items with their lots, past visits, visits
// to complete, and last the reserved quantities summed from the plans. The random generator has a
// fixed seed and is reduced with a plain modulo, so each run draws the same items.
Status generate(db::Connection& c, int history) {
  std::mt19937_64 rng(20261218);
  RETURN_IF_ERROR(c.exec("BEGIN"));
  RETURN_IF_ERROR(c.exec("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')"));
  {
    auto item = c.prepare(
        "INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit, tracks_lots) VALUES (?, ?, "
        "'unit', 1000000, 1.5, ?)");
    if (!item) return fail(item.error());
    auto lot = c.prepare(
        "INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity, created_at) VALUES (?, ?, ?, ?, "
        "?, '2016-01-01')");
    if (!lot) return fail(lot.error());
    for (int i = 0; i < kItems; ++i) {
      item->reset();
      // Odd-numbered items track lots and even-numbered ones do not, though both kinds get lot
      // rows.
      item->bind_all(fmt::format("it{:03}", i), fmt::format("Item {:03}", i), i % 2);
      RETURN_IF_ERROR(item->run());
      // Lots 0 to 5 expire in 2016 to 2021, lots 6 to 11 in 2027 to 2032. Lot 6, the earliest
      // still valid in December 2026, holds 1 unit and the others 5,000, so a withdrawal of 2 in
      // expiry order first meets a lot smaller than itself.
      for (int k = 0; k < kLotsPerItem; ++k) {
        lot->reset();
        // Half of the lots expired long ago; the rest expire from 2027 on, two of them small.
        lot->bind_all(fmt::format("lot{:03}-{:02}", i, k), fmt::format("it{:03}", i), fmt::format("L{}", k),
                      fmt::format("{}-06-01", k < 6 ? 2016 + k : 2021 + k), k == 6 ? 1.0 : 5000.0);
        RETURN_IF_ERROR(lot->run());
      }
    }
  }
  auto appt = c.prepare(
      "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, service_fee) "
      "VALUES (?, 'p1', ?, '09:00', '09:30', ?, 'consultation', 50)");
  auto used = c.prepare(
      "INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, "
      "is_other_expense, other_expense_description, created_at, completion_id, sync_version) VALUES (?, ?, ?, ?, "
      "1.5, ?, ?, '2020-01-01', ?, 2)");
  auto move = c.prepare(
      "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
      "created_at, lot_id, completion_id) VALUES (?, ?, 'use', ?, 'appointment', ?, '2020-01-01', ?, ?)");
  auto done = c.prepare("INSERT INTO visit_completions (id, appointment_id, created_at) VALUES (?, ?, '2020-01-01')");
  auto line = c.prepare(
      "INSERT INTO visit_completion_lines (id, completion_id, appointment_id, used_id, item_id, quantity_used, "
      "unit_cost, is_other_expense) VALUES (?, ?, ?, ?, ?, ?, 1.5, ?)");
  if (!appt || !used || !move || !done || !line) return fail("prepare");
  for (int a = 0; a < history; ++a) {
    const std::string id = fmt::format("h{:07}", a);
    const std::string vc = fmt::format("vc-2020-{:07}", a);
    appt->reset();
    // Years advance evenly with the visit number, and days stop at 28 so that every month has
    // them. With 400,000 visits, number 123,456 gets year 2016 + 1,234,560 / 400,000 = 2019, month
    // 1 and day 5: 2019-01-05.
    appt->bind_all(id, fmt::format("{}-{:02}-{:02}", 2016 + a * 10 / history, 1 + a % 12, 1 + a % 28), "completed");
    RETURN_IF_ERROR(appt->run());
    done->reset();
    done->bind_all(vc, id);
    RETURN_IF_ERROR(done->run());
    for (int k = 0; k < 3; ++k) {
      const bool other = k == 2;
      const std::string item = fmt::format("it{:03}", rng() % kItems);
      const std::string uid = fmt::format("{}-u{}", id, k);
      used->reset();
      used->bind_all(uid, id, other ? std::optional<std::string>() : std::optional<std::string>(item), 1.0,
                     other ? 1 : 0, other ? std::optional<std::string>("Lab") : std::nullopt, vc);
      RETURN_IF_ERROR(used->run());
      line->reset();
      line->bind_all(fmt::format("vcl-{}-{}", a, k), vc, id, uid,
                     other ? std::optional<std::string>() : std::optional<std::string>(item), 1.0, other ? 1 : 0);
      RETURN_IF_ERROR(line->run());
      if (other) continue;
      move->reset();
      // The lot id is built from the item's digits: "it042" gives "lot042-07". Lot 7 exists for
      // each item only while kLotsPerItem is above 7. Stock and lot quantities are not reduced for
      // these past movements.
      move->bind_all(fmt::format("{}-m{}", id, k), item, 1.0, id, fmt::format("lot{}-{:02}", item.substr(2), 7), vc);
      RETURN_IF_ERROR(move->run());
    }
    // Commits after every 50,000 visits to bound the size of a transaction. A new one is opened at
    // once, so the visits to complete and the final COMMIT find a transaction open even when the
    // history ends exactly on a boundary.
    if (a % 50'000 == 49'999) {
      RETURN_IF_ERROR(c.exec("COMMIT"));
      RETURN_IF_ERROR(c.exec("BEGIN"));
    }
  }
  // Visits to complete, each planning two materials (one of them batch-tracked) as a booking does.
  auto plan = c.prepare(
      "INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES (?, ?, ?, 2)");
  if (!plan) return fail(plan.error());
  for (int a = 0; a < kFresh * 2; ++a) {
    const std::string id = fmt::format("f{:04}", a);
    appt->reset();
    appt->bind_all(id, "2026-12-18", "scheduled");
    RETURN_IF_ERROR(appt->run());
    for (int k = 0; k < 2; ++k) {
      plan->reset();
      // Visit a plans items 2a and 2a + 1, wrapped at kItems: f0003 plans it006 and it007, f0150
      // starts again at it000. As kItems is even, each visit keeps one even and one odd,
      // lot-tracking item. main() and raw_complete() repeat this formula and must change with it.
      plan->bind_all(fmt::format("{}-p{}", id, k), id, fmt::format("it{:03}", (a * 2 + k) % kItems));
      RETURN_IF_ERROR(plan->run());
    }
  }
  // The 800 plans of 2 units wrap over 300 items, so it000 to it199 end with 6 reserved and it200
  // to it299 with 4.
  RETURN_IF_ERROR(c.exec("UPDATE inventory_items SET reserved_quantity = (SELECT COALESCE(SUM(quantity_planned), 0) "
                         "FROM appointment_materials_planned p WHERE p.item_id = inventory_items.id)"));
  return c.exec("COMMIT");
}

struct Setup : bench::GatewayBench {
  // The clock stands on the day the fresh visits are booked for. raw_complete() writes the same
  // day as literals and uses it as its expiry limit, so the two have to move together.
  explicit Setup(int history)
      : bench::GatewayBench({.key = kKey,
                             .wall = std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + std::chrono::hours{12},
                             .fill = [history](db::Connection& c) -> Status {
                               // No ANALYZE: the program never runs one.
                               return generate(c, history);
                             }}) {}
};

using kalvoro::bench::median;
using kalvoro::bench::ms_since;

// The rows a completion of visit `id` changes, written plainly: the same two withdrawals (the
// batch-tracked one first expiry first out), three used lines, the completion and its journal.
void raw_complete(db::Connection& c, const std::string& id, int n) {
  // Statements come from the connection's cache, so after the warm-up round the raw side mostly
  // binds and steps without compiling SQL again. Any failure ends the program, leaving no partly
  // completed visit in the timings.
  auto run = [&](std::string_view sql, auto... args) {
    auto st = c.prepare_cached(sql);
    if (!st) die(st.error());
    st->bind_all(args...);
    testing::or_exit(st->run(), "raw completion");
  };
  // IMMEDIATE takes the write lock at the start, so the transaction never has to upgrade from a
  // read lock halfway through.
  testing::or_exit(c.exec("BEGIN IMMEDIATE"));
  run("UPDATE appointments SET status = 'completed', updated_at = '2026-12-18T12:00:00+00:00' WHERE id = ? AND "
      "status IN ('scheduled', 'confirmed')",
      id);
  const std::string vc = "vc-raw-" + id;
  run("INSERT INTO visit_completions (id, appointment_id, created_at) VALUES (?, ?, '2026-12-18')", vc, id);
  for (int k = 0; k < 2; ++k) {
    const std::string item = fmt::format("it{:03}", (n * 2 + k) % kItems);
    // Releases the 2 units planned for this visit while withdrawing the 2 used; MAX keeps the
    // reservation from going below zero.
    run("UPDATE inventory_items SET quantity_in_stock = quantity_in_stock - 2, reserved_quantity = "
        "MAX(0, reserved_quantity - 2) WHERE id = ?",
        item);
    // `expiry_date IS NULL` sorts as 0 or 1, which puts dated lots before undated ones. On an
    // item's first use this picks lot 06, whose single unit the update below clamps to 0. The
    // quantity filter then skips it, so the next visit using that item, 75 rounds later, gets lot
    // 07.
    auto lots = c.prepare_cached(
        "SELECT id FROM inventory_lots WHERE item_id = ? AND COALESCE(is_deleted, 0) = 0 AND quantity > 0 AND "
        "(expiry_date IS NULL OR expiry_date >= '2026-12-18') ORDER BY expiry_date IS NULL, expiry_date, created_at "
        "LIMIT 1");
    if (!lots) die(lots.error());
    lots->bind_all(item);
    const bool found = testing::or_exit(lots->step());
    // The id is copied into a string before the reset, because SQLite's column text lasts only
    // until the statement is stepped or reset. The reset also leaves the cached statement ready to
    // be bound again.
    const std::string lot = found ? lots->text(0) : std::string();
    lots->reset();
    if (found) run("UPDATE inventory_lots SET quantity = MAX(0, quantity - 2) WHERE id = ?", lot);
    run("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
        "created_at, lot_id, completion_id) VALUES (?, ?, 'use', 2, 'appointment', ?, '2026-12-18', ?, ?)",
        new_uuid_v4(), item, id, lot, vc);
    // Drawn once and kept, because the journal line below refers to the used line by this id.
    const std::string uid = new_uuid_v4();
    run("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, "
        "is_other_expense, created_at, completion_id) VALUES (?, ?, ?, 2, 1.5, 0, '2026-12-18', ?)",
        uid, id, item, vc);
    run("INSERT INTO visit_completion_lines (id, completion_id, appointment_id, used_id, item_id, quantity_used, "
        "unit_cost) VALUES (?, ?, ?, ?, ?, 2, 1.5)",
        new_uuid_v4(), vc, id, uid, item);
  }
  testing::or_exit(c.exec("COMMIT"));
}

// Prepares the statement anew on each call, so compilation is part of the raw read time. One bind
// is enough even where the SQL names ?1 several times.
void raw_read(db::Connection& c, std::string_view sql, const std::string& id) {
  auto st = c.prepare(sql);
  if (!st) die(st.error());
  st->bind(1, id);
  (void)testing::or_exit(testing::drain(*st));
}

}  // namespace

int main(int argc, char** argv) {
  int history = 400'000, reps = 15;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--history=")) history = std::atoi(argv[i] + 10);
    // The loop below runs one warm-up round more than reps. The upper limit of 199 makes that 200
    // rounds, whose last raw visit is f0399, the last one generated.
    if (a.starts_with("--reps=")) reps = std::clamp(std::atoi(argv[i] + 7), 1, kFresh - 1);
  }
  Setup s(history);
  auto conn = db::open_connection(s.options());
  if (!conn) die(conn.error());

  std::cout << fmt::format("{} past visits, {} items with {} lots each, {} rounds, medians in ms\n\n", history, kItems,
                           kLotsPerItem, reps);
  std::vector<double> g, r;
  // Round i uses items 4i and 4i + 1 on the gateway side and 4i + 2 and 4i + 3 on the raw side.
  // Because kItems is a multiple of 4, the two sets stay apart after wrapping, so neither side
  // draws down the other's lots.
  for (int i = 0; i < reps + 1; ++i) {
    // Gateway visits are the even ones, raw visits the odd ones, so neither side finds the other's work.
    const int gi = 2 * i, ri = 2 * i + 1;
    auto t = Steady::now();
    // Reports exactly the items and quantities the visit planned. In round 3 that is f0006 with
    // it012 and it013, 2 units each. Doubled braces are fmt's escape for the literal braces of the
    // JSON.
    s.call("complete_visit", fmt::format(R"({{"input":{{"appointment_id":"f{:04}","materials":[{{"item_id":"it{:03}",)"
                                         R"("quantity_used":2}},{{"item_id":"it{:03}","quantity_used":2}}],)"
                                         R"("other_expenses":[{{"description":"Lab","amount":12}}]}}}})",
                                         gi, (gi * 2) % kItems, (gi * 2 + 1) % kItems));
    const double gt = ms_since(t);
    t = Steady::now();
    raw_complete(*conn, fmt::format("f{:04}", ri), ri);
    const double rt = ms_since(t);
    if (i == 0) continue;  // the first round warms the caches
    g.push_back(gt);
    r.push_back(rt);
  }
  std::cout << "| case | gateway | raw | gateway/raw |\n|---|---:|---:|---:|\n";
  std::cout << fmt::format("| complete a visit (2 materials, 1 expense) | {:.2f} | {:.2f} | {:.2f} |\n", median(g),
                           median(r), median(g) / median(r));

  // Pairs a gateway command with the SQL it is measured against. Both sides take the visit id as
  // their only argument, so one loop can serve each entry.
  struct Read {
    const char* name;
    const char* command;
    const char* sql;
  };
  // In the conflict query UNION removes duplicates: a generated past visit carries the same
  // completion id in all three tables, so it yields one row.
  const Read reads[] = {
      {"used lines of a past visit", "get_used_materials",
       "SELECT m.id, m.appointment_id, m.item_id, i.name, i.unit, m.quantity_used, m.unit_cost, m.is_other_expense, "
       "m.other_expense_description, m.notes FROM appointment_materials_used m LEFT JOIN inventory_items i ON i.id = "
       "m.item_id WHERE m.appointment_id = ? AND COALESCE(m.is_deleted, 0) = 0 ORDER BY m.created_at, m.id"},
      {"conflict view of a past visit", "get_visit_completion_conflict",
       "SELECT id FROM visit_completions WHERE appointment_id = ?1 UNION SELECT completion_id FROM "
       "appointment_materials_used WHERE appointment_id = ?1 AND completion_id IS NOT NULL UNION SELECT "
       "completion_id FROM inventory_transactions WHERE reference_type = 'appointment' AND reference_id = ?1 AND "
       "completion_id IS NOT NULL"},
  };
  for (const auto& rd : reads) {
    std::vector<double> rg, rr;
    for (int i = 0; i < reps; ++i) {
      // The stride spreads the reads over the history instead of touching neighbouring rows:
      // h0000000, h0007919, h0015838 and so on, wrapping at the number of past visits. Both sides
      // read the same visit in a round.
      const std::string id = fmt::format("h{:07}", (i * 7919) % history);
      auto t = Steady::now();
      s.call(rd.command, R"({"appointmentId":")" + id + R"("})");
      rg.push_back(ms_since(t));
      t = Steady::now();
      raw_read(*conn, rd.sql, id);
      rr.push_back(ms_since(t));
    }
    std::cout << fmt::format("| {} | {:.2f} | {:.2f} | {:.2f} |\n", rd.name, median(rg), median(rr),
                             median(rg) / median(rr));
  }
  // The raw handle is closed while the Setup that owns the database is still alive.
  conn->close();
  return 0;
}
