// Inventory reads over 20,000 items and 2,000,000 stock movements: the item list with its stock
// status, one item's movement history page and the expiring lots, each called through the gateway
// (JSON arguments, gate, pooled connection, decoding, JSON answer) against the same SQL stepped on a
// raw SQLCipher handle that only reads each column. Prints gateway/raw ratios.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "store/connect.hpp"
#include "database/active_database.hpp"
#include "support/gateway_bench.hpp"
#include "support/gateway_host.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::main;
namespace fs = std::filesystem;

// Fills one encrypted database with computed rows, the same on each run, then times the same reads
// on two sides. Control starts in main, which registers a Raw and a Gateway benchmark per case,
// builds the database through setup() before any timing and lets RatioReporter keep the times by
// name. Both sides take their description from one Case, but the raw side binds its own literals,
// so a changed page size, item or day count has to change in cases() and in BM_Raw together. The
// ratios are looked up by the printed benchmark names, which ties main to the naming rules of
// Google Benchmark.
const std::string kKey = "\"x'" + std::string(64, '6') + "'\"";
constexpr int kItems = 20'000;
constexpr int kMovements = 2'000'000;
// Movements name their lot with m % 2, so with fewer than two lots per item some would point at a
// lot that does not exist.
constexpr int kLotsPerItem = 2;

// Runs the inserts in one transaction, since a commit per row would dominate the set-up time. The
// first failing step returns its error before COMMIT is reached. The inner block ends the three
// prepared statements before the transaction is committed.
kalvoro::Status generate(db::Connection& c) {
  if (auto r = c.exec("BEGIN"); !r) return r;
  {
    auto item = c.prepare(
        "INSERT INTO inventory_items (id, name, unit, quantity_in_stock, reserved_quantity, min_stock_alert, "
        "created_at, updated_at) VALUES (?, ?, 'unit', ?, ?, ?, '2025-01-01T00:00:00+00:00', "
        "'2025-01-01T00:00:00+00:00')");
    if (!item) return kalvoro::fail(item.error());
    for (int i = 0; i < kItems; ++i) {
      // 7919 shares no factor with 20,000, so the numbers in the names are a permutation: items 1,
      // 2 and 3 become "Item 07919 1", "Item 15838 2" and "Item 03757 3". Names are therefore
      // unique but out of insertion order, and the list's ORDER BY name has real work to do.
      item->bind_all(fmt::format("item-{:05}", i), fmt::format("Item {:05} {}", (i * 7919) % kItems, i % 13),
                     static_cast<double>(i % 200), static_cast<double>(i % 7), static_cast<double>(10 + i % 40));
      if (auto r = item->run(); !r) return r;
      // SQLite refuses new bindings on a statement that was stepped and not reset, so the reset
      // has to come before the next bind_all.
      item->reset();
    }
    auto lot = c.prepare(
        "INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity, created_at, updated_at) VALUES "
        "(?, ?, ?, ?, ?, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
    if (!lot) return kalvoro::fail(lot.error());
    for (int i = 0; i < kItems; ++i) {
      for (int k = 0; k < kLotsPerItem; ++k) {
        // Expiry dates spread over three years from 2025.
        const int day = (i * 37 + k * 400) % 1095;
        // The day is kept within 1 to 28, so the date is valid in any month. For i = 10, k = 1 the
        // offset is 770: the year is 2025 + 2, the month 1 + 40 / 31 = 2 and the day 1 + 26,
        // giving 2027-02-27. The zero padding makes text order equal date order, on which the
        // expiry comparison rests.
        lot->bind_all(fmt::format("lot-{:05}-{}", i, k), fmt::format("item-{:05}", i), fmt::format("L{:05}{}", i, k),
                      fmt::format("{:04}-{:02}-{:02}", 2025 + day / 365, 1 + (day % 365) / 31 % 12,
                                  1 + (day % 31) % 28),
                      static_cast<double>(1 + (i + k) % 20));
        if (auto r = lot->run(); !r) return r;
        lot->reset();
      }
    }
    auto move = c.prepare(
        "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes, created_at, lot_id) "
        "VALUES (?, ?, ?, ?, NULL, ?, ?)");
    if (!move) return kalvoro::fail(move.error());
    static constexpr const char* kTypes[] = {"add", "use", "remove", "restock", "waste"};
    for (int m = 0; m < kMovements; ++m) {
      // The multiplication is unsigned, so it wraps at 2^32 instead of overflowing a signed int.
      // Movement 1 lands on item 15761 and movement 2 on item 4226, which scatters an item's
      // history over the table instead of storing it side by side.
      const int item_no = (m * 2654435761u) % kItems;
      // The timestamp repeats after 840 movements, the least common multiple of 12, 28, 24 and 60,
      // so equal times occur and the history needs its id as a tie-break. Every third movement
      // names a lot, taken from the same item_no so that lot and item agree.
      move->bind_all(fmt::format("mv-{:07}", m), fmt::format("item-{:05}", item_no), kTypes[m % 5],
                     static_cast<double>(1 + m % 9),
                     fmt::format("2025-{:02}-{:02}T{:02}:{:02}:00.000000000Z", 1 + m % 12, 1 + m % 28, m % 24, m % 60),
                     m % 3 == 0 ? std::optional<std::string>(fmt::format("lot-{:05}-{}", item_no, m % 2))
                                : std::optional<std::string>());
      if (auto r = move->run(); !r) return r;
      move->reset();
    }
  }
  // No ANALYZE: the program never runs one.
  return c.exec("COMMIT");
}

using Setup = bench::GatewayBench;

// The database is built on the first call and shared by both sides afterwards. The clock is set to
// 2025-06-01, so thirty days ahead is 2025-07-01, the date BM_Raw binds for the expiring lots.
Setup& setup() {
  static Setup s({.key = kKey,
                  .wall = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1},
                  .fill = [](db::Connection& c) { return generate(c); }});
  return s;
}

std::string call(const std::string& name, const std::string& args) { return setup().call(name, args); }

std::int64_t drain(db::Statement& st) { return testing::or_exit(testing::drain(st)).rows; }

// The test for a deleted category sits in the ON clause: in WHERE it would not just blank the
// category's name and colour. A NULL is_deleted counts as not deleted, while a NULL is_active
// drops the item.
constexpr const char* kViewSql =
    "SELECT i.id, i.category_id, c.name, c.color, i.name, i.description, i.sku, i.unit, i.quantity_in_stock, "
    "i.reserved_quantity, i.min_stock_alert, i.cost_per_unit, i.supplier, i.image_url, i.is_active, i.created_at, "
    "i.updated_at FROM inventory_items i LEFT JOIN inventory_categories c ON c.id = i.category_id AND "
    "COALESCE(c.is_deleted, 0) = 0 WHERE i.is_active = 1 AND COALESCE(i.is_deleted, 0) = 0 ORDER BY i.name, i.id";
// Has to keep the same item conditions as kViewSql, or the total would not belong to the page it
// is counted for.
constexpr const char* kCountSql =
    "SELECT COUNT(*) FROM inventory_items i WHERE i.is_active = 1 AND COALESCE(i.is_deleted, 0) = 0";
// The second sort key decides among movements with equal times; without it rows could repeat or go
// missing between pages.
constexpr const char* kHistorySql =
    "SELECT t.id, t.item_id, t.transaction_type, t.quantity, t.notes, t.created_at, l.lot_number, t.reference_type "
    "FROM inventory_transactions t LEFT JOIN inventory_lots l ON l.id = t.lot_id WHERE t.item_id = ? AND "
    "COALESCE(t.is_deleted, 0) = 0 ORDER BY t.created_at DESC, t.id DESC LIMIT ? OFFSET ?";
constexpr const char* kHistoryCountSql =
    "SELECT COUNT(*) FROM inventory_transactions WHERE item_id = ? AND COALESCE(is_deleted, 0) = 0";
// Expiry dates are compared as text, which works because they are written as YYYY-MM-DD. The inner
// join drops lots whose item is missing, while the left join keeps lots without a location.
constexpr const char* kExpiringSql =
    "SELECT l.id, l.item_id, i.name, l.lot_number, l.expiry_date, l.quantity, loc.name FROM inventory_lots l JOIN "
    "inventory_items i ON i.id = l.item_id LEFT JOIN inventory_locations loc ON loc.id = l.location_id WHERE "
    "COALESCE(l.is_deleted, 0) = 0 AND COALESCE(i.is_deleted, 0) = 0 AND l.quantity > 0 AND l.expiry_date IS NOT "
    "NULL AND l.expiry_date <= ? ORDER BY l.expiry_date, l.lot_number, l.id";

// Tells BM_Raw which statements and bindings stand for a case; the gateway side works from command
// and args alone.
enum class Kind { ItemPage, ItemWhole, History, Expiring };
struct Case {
  const char* name;
  const char* command;
  std::string args;
  Kind kind;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"items_first_page", "get_inventory_items", R"({"page":{"offset":0,"limit":25}})", Kind::ItemPage},
      {"items_whole_list", "get_inventory_items", "{}", Kind::ItemWhole},
      {"history_page", "get_item_transactions", R"({"itemId":"item-04242","page":{"offset":0,"limit":50}})",
       Kind::History},
      {"expiring_30_days", "get_expiring_lots", R"({"daysAhead":30})", Kind::Expiring},
  };
  return c;
}

// The call ahead of the loop makes sure the database exists before the clock starts, even if this
// benchmark runs first.
void BM_Gateway(benchmark::State& state, const Case& c) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(call(c.command, c.args));
}

// Opens its own connection outside the timed loop, but prepares its statements inside it, so
// compiling the SQL is part of each raw time.
void BM_Raw(benchmark::State& state, const Case& c) {
  auto conn = db::open_connection(setup().options());
  if (!conn) Setup::die(conn.error());
  for (auto _ : state) {
    switch (c.kind) {
      // A page is timed together with the count of the whole list. The bound 25 and 0 are the
      // limit and offset of the case's JSON.
      case Kind::ItemPage: {
        auto st = conn->prepare(std::string(kViewSql) + " LIMIT ? OFFSET ?");
        st->bind_all(std::int64_t{25}, std::int64_t{0});
        benchmark::DoNotOptimize(drain(*st));
        auto n = conn->prepare(kCountSql);
        benchmark::DoNotOptimize(drain(*n));
        break;
      }
      case Kind::ItemWhole: {
        auto st = conn->prepare(kViewSql);
        benchmark::DoNotOptimize(drain(*st));
        break;
      }
      // The item, 50 and 0 repeat the history case's arguments; the count takes the same item, so
      // both statements cover one history.
      case Kind::History: {
        auto st = conn->prepare(kHistorySql);
        st->bind_all("item-04242", std::int64_t{50}, std::int64_t{0});
        benchmark::DoNotOptimize(drain(*st));
        auto n = conn->prepare(kHistoryCountSql);
        n->bind_all("item-04242");
        benchmark::DoNotOptimize(drain(*n));
        break;
      }
      case Kind::Expiring: {
        auto st = conn->prepare(kExpiringSql);
        st->bind_all("2025-07-01");
        benchmark::DoNotOptimize(drain(*st));
        break;
      }
    }
  }
}

// Stores the adjusted real time under the printed name before passing the runs on. Runs with the
// same name overwrite one another, so with repetitions the plain name holds the last one.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const auto& c : cases()) {
    benchmark::RegisterBenchmark((std::string("Raw/") + c.name).c_str(), BM_Raw, c)->Unit(benchmark::kMillisecond);
    // UseRealTime appends "/real_time" to the reported name, which is why the lookup below spells
    // it out for this side only.
    benchmark::RegisterBenchmark((std::string("Gateway/") + c.name).c_str(), BM_Gateway, c)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  setup();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& c : cases()) {
    // With repetitions the medians stand for each side.
    for (const std::string suffix : {"", "_median"}) {
      const std::string raw = std::string("Raw/") + c.name + suffix,
                        gw = std::string("Gateway/") + c.name + "/real_time" + suffix;
      // A filter on the command line can leave out one side. Checking both names first skips such
      // a case, where operator[] would insert a zero and print a meaningless ratio.
      if (reporter.times.count(raw) && reporter.times.count(gw))
        std::cout << c.name << ": gateway/raw = " << reporter.times[gw] / reporter.times[raw] << " (wall)\n";
    }
  }
  benchmark::Shutdown();
  return 0;
}
