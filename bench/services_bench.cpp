// The service catalogue over a ten-year inventory (20,000 items, 1,000,000 stock movements) with 500
// services and their recipes (a tenth of the recipe rows duplicated by another device and set
// aside): the whole catalogue with materials, cost and capacity, one service, and one capacity,
// each called through the gateway (JSON arguments, gate, pooled connection, decoding, JSON answer)
// against the same SQL stepped on a raw SQLCipher handle that only reads each column. Prints
// gateway/raw ratios.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "store/connect.hpp"
#include "database/active_database.hpp"
#include "sync/natural_key.hpp"
#include "support/gateway_bench.hpp"
#include "support/gateway_host.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::main;
namespace fs = std::filesystem;

const std::string kKey = "\"x'" + std::string(64, '6') + "'\"";
constexpr int kItems = 20'000;
constexpr int kMovements = 1'000'000;
constexpr int kServices = 500;

// Fills the tables in one transaction and returns at the first failing statement. The inner block
// ends the prepared statements before the COMMIT.
kalvoro::Status generate(db::Connection& c) {
  if (auto r = c.exec("BEGIN"); !r) return r;
  {
    auto item = c.prepare(
        "INSERT INTO inventory_items (id, name, unit, quantity_in_stock, reserved_quantity, cost_per_unit, "
        "created_at, updated_at) VALUES (?, ?, 'unit', ?, ?, ?, '2016-01-01T00:00:00+00:00', "
        "'2025-01-01T00:00:00+00:00')");
    if (!item) return kalvoro::fail(item.error());
    for (int i = 0; i < kItems; ++i) {
      // 7919 shares no factor with 20,000, so each name is distinct but out of id order:
      // item-00001 is "Item 07919" and item-00003 is "Item 03757". Sorting by name thus differs
      // from sorting by id.
      item->bind_all(fmt::format("item-{:05}", i), fmt::format("Item {:05}", (i * 7919) % kItems),
                     static_cast<double>(i % 500), static_cast<double>(i % 9), 0.25 + (i % 40) * 0.5);
      if (auto r = item->run(); !r) return r;
      item->reset();
    }
    auto mv = c.prepare(
        "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at) VALUES (?, ?, "
        "'use', 1, ?)");
    if (!mv) return kalvoro::fail(mv.error());
    for (int m = 0; m < kMovements; ++m) {
      // Ten years of 365 days, 0 to 3649, so the years run from 2016 to 2025.
      const int day = m % 3650;
      // 31 shares no factor with 20,000, so the movements spread evenly, 50 to an item. For m =
      // 400 the date is 2017-02-09: year 2016 + 1, month 1 + 35 / 31, day 1 + 400 % 28. Days stop
      // at 28, so the date exists in every month.
      mv->bind_all(fmt::format("mv-{:07}", m), fmt::format("item-{:05}", (m * 31) % kItems),
                   fmt::format("{:04}-{:02}-{:02}T10:00:00.000000000Z", 2016 + day / 365, 1 + (day % 365) / 31 % 12,
                               1 + day % 28));
      if (auto r = mv->run(); !r) return r;
      mv->reset();
    }
    auto svc = c.prepare(
        "INSERT INTO services (id, name, category, default_duration, base_price, is_active, created_at, updated_at) "
        "VALUES (?, ?, ?, 30, ?, 1, '2016-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
    if (!svc) return kalvoro::fail(svc.error());
    auto rec = c.prepare(
        "INSERT INTO service_materials (id, service_id, item_id, quantity_needed, created_at) VALUES (?, ?, ?, ?, ?)");
    if (!rec) return kalvoro::fail(rec.error());
    for (int s = 0; s < kServices; ++s) {
      const std::string sid = fmt::format("svc-{:04}", s);
      // Names are a permutation here too, so ordering by category and name has real sorting to do.
      svc->bind_all(sid, fmt::format("Service {:04}", (s * 37) % kServices), fmt::format("Category {}", s % 12),
                    50.0 + s % 300);
      if (auto r = svc->run(); !r) return r;
      svc->reset();
      // One to six recipe rows by s % 6. The items of one service are 1999 apart, so they don't
      // repeat within it.
      for (int k = 0; k <= s % 6; ++k) {
        const std::string item = fmt::format("item-{:05}", (s * 53 + k * 1999) % kItems);
        const std::string stamp = fmt::format("2017-01-{:02}T00:00:00.000000000Z", 1 + k);
        rec->bind_all(fmt::format("sk-{}-{}-{}", stamp, sid, k), sid, item, 1.0 + k, stamp);
        if (auto r = rec->run(); !r) return r;
        rec->reset();
        // Another device added the same item while apart: kept, set aside.
        if ((s + k) % 10 == 0) {
          // Same service, item and stamp as the row above, with another id and one more unit of
          // quantity. For s = 10, k = 0 the pair needs 1.0 and 2.0; natural_key_visible_predicate
          // in views_sql is there to keep one of them.
          rec->bind_all(fmt::format("sk-{}-{}-{}-dup", stamp, sid, k), sid, item, 2.0 + k, stamp);
          if (auto r = rec->run(); !r) return r;
          rec->reset();
        }
      }
    }
  }
  // No ANALYZE: the program never runs one, so both sides plan without statistics, as a practice's
  // file does.
  return c.exec("COMMIT");
}

using Setup = bench::GatewayBench;

// Built on the first call and shared by both sides, so the raw handle opens the very file the
// gateway works on.
Setup& setup() {
  static Setup s({.key = kKey,
                  .wall = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1},
                  .fill = [](db::Connection& c) { return generate(c); }});
  return s;
}

std::string call(const std::string& name, const std::string& args) { return setup().call(name, args); }

// Steps the statement to its end and returns the row count, which gives DoNotOptimize a value to
// hold on to.
std::int64_t drain(db::Statement& st) { return testing::or_exit(testing::drain(st)).rows; }

// The recipe rows joined to their items, leaving out deleted items and duplicates set aside. scope
// is pasted in as SQL ahead of an AND, so it must be a single condition without a bare OR, must
// name the table as sm, and may carry a ? for the caller to bind.
std::string views_sql(const std::string& scope) {
  return "SELECT sm.id, sm.service_id, sm.item_id, i.name, i.unit, CAST(i.cost_per_unit AS REAL), "
         "CAST(i.quantity_in_stock AS REAL), CAST(COALESCE(i.reserved_quantity, 0) AS REAL), "
         "CAST(sm.quantity_needed AS REAL), sm.notes FROM service_materials sm JOIN inventory_items i ON i.id = "
         "sm.item_id AND (i.is_deleted = 0 OR i.is_deleted IS NULL) WHERE " +
         scope + " AND " + db::natural_key_visible_predicate(db::kServiceMaterialsKey, "sm") +
         " ORDER BY sm.service_id, sm.created_at, sm.id";
}
constexpr const char* kServicesSql =
    "SELECT id, name, description, category, default_duration, base_price, is_active, created_at, updated_at FROM "
    "services WHERE is_active = 1 AND (is_deleted = 0 OR is_deleted IS NULL) ORDER BY category, name";
// Unlike the catalogue query, this one doesn't test is_active: a service asked for by id is read
// even when inactive.
constexpr const char* kOneServiceSql =
    "SELECT id, name, description, category, default_duration, base_price, is_active, created_at, updated_at FROM "
    "services WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)";

// Picks the raw statements that stand against a command: the services and all their recipes, one
// service and its recipe, or the recipe alone.
enum class Kind { Catalogue, OneService, Capacity };
struct Case {
  const char* name;
  const char* command;
  std::string args;
  Kind kind;
};

// svc-0245 has the longest recipe there is: 245 % 6 = 5 gives six rows, and k = 5 adds one
// duplicate because 250 divides by 10. BM_Raw binds the same id as a literal, so change both
// together.
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"catalogue_with_materials", "get_services_with_materials", "{}", Kind::Catalogue},
      {"one_service", "get_service", R"({"id":"svc-0245"})", Kind::OneService},
      {"one_capacity", "calculate_service_capacity", R"({"serviceId":"svc-0245"})", Kind::Capacity},
  };
  return c;
}

void BM_Gateway(benchmark::State& state, const Case& c) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(call(c.command, c.args));
}

// The handle is opened and the SQL text put together before the loop, but statements are prepared
// in every iteration, so the raw time includes SQLite's compiling of them.
void BM_Raw(benchmark::State& state, const Case& c) {
  auto conn = db::open_connection(setup().options());
  if (!conn) Setup::die(conn.error());
  // The inner SELECT repeats the filter of kServicesSql, so the recipes read belong to just the
  // services listed.
  const std::string all = views_sql(
      "sm.service_id IN (SELECT id FROM services WHERE is_active = 1 AND (is_deleted = 0 OR is_deleted IS NULL))");
  const std::string one = views_sql("sm.service_id = ?");
  for (auto _ : state) {
    if (c.kind == Kind::Catalogue) {
      auto st = conn->prepare(kServicesSql);
      benchmark::DoNotOptimize(drain(*st));
      auto m = conn->prepare(all);
      benchmark::DoNotOptimize(drain(*m));
      continue;
    }
    if (c.kind == Kind::OneService) {
      auto st = conn->prepare(kOneServiceSql);
      st->bind_all("svc-0245");
      benchmark::DoNotOptimize(drain(*st));
    }
    // Reached by OneService, after its service row, and by Capacity, which needs nothing else.
    auto m = conn->prepare(one);
    m->bind_all("svc-0245");
    benchmark::DoNotOptimize(drain(*m));
  }
}

// Prints as the console reporter does and keeps each run's time under its full name. Repetitions
// share a name, so the last one stays; the median has a name of its own.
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
    // UseRealTime makes the wall clock decide the iterations and adds "/real_time" to the name,
    // which the lookup after the run has to spell out.
    benchmark::RegisterBenchmark((std::string("Gateway/") + c.name).c_str(), BM_Gateway, c)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // Generates the inventory before any timing starts.
  setup();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& c : cases()) {
    // With repetitions the medians stand for each side.
    for (const std::string suffix : {"", "_median"}) {
      // Gives, for example, "Raw/one_service_median" and "Gateway/one_service/real_time_median".
      const std::string raw = std::string("Raw/") + c.name + suffix,
                        gw = std::string("Gateway/") + c.name + "/real_time" + suffix;
      // Both names are checked first, since operator[] would add a missing one as 0. A case left
      // out by a filter, or a run without medians, prints no line.
      if (reporter.times.count(raw) && reporter.times.count(gw))
        std::cout << c.name << ": gateway/raw = " << reporter.times[gw] / reporter.times[raw] << " (wall)\n";
    }
  }
  benchmark::Shutdown();
  return 0;
}
