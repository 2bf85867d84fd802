// Migrating a legacy database whose stock ledger holds 10^5 movements in the layout without checks,
// against the physical floor of the same I/O: one plain INSERT ... SELECT copy of that ledger on the
// same file. Both run on a fresh copy of one generated file per iteration.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "database/migrations/runner.hpp"
#include "store/sqlite.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::db;
namespace fs = std::filesystem;

constexpr int kMovements = 100000;

void must(Status s) {
  if (!s) throw std::runtime_error(s.error());
}

Connection open_file(const fs::path& p) {
  auto c = Connection::open(p.string());
  if (!c) throw std::runtime_error(c.error());
  must(c->exec("PRAGMA foreign_keys = ON"));
  return std::move(*c);
}

// A current schema whose ledger is put back in its old shape and filled deterministically:
// 200 items, 10^5 movements, one in fifty of an unknown type and one in a hundred negative.
const fs::path& legacy_template() {
  static const fs::path path = [] {
    fs::path dir = fs::temp_directory_path() / ("kalvoro-mig-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path p = dir / "legacy.db";
    fs::remove(p);
    auto db = open_file(p);
    must(migrations::run_migrations(db, nullptr, migrations::default_migration_hooks()));
    must(db.exec(R"(PRAGMA foreign_keys = OFF;
DROP TABLE inventory_transactions;
CREATE TABLE inventory_transactions (
  id TEXT PRIMARY KEY, item_id TEXT NOT NULL, transaction_type TEXT NOT NULL, quantity REAL NOT NULL,
  reference_type TEXT, reference_id TEXT, notes TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE);
PRAGMA foreign_keys = ON;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199)
INSERT INTO inventory_items (id, name, quantity_in_stock) SELECT printf('item-%03d', i), printf('Item %d', i), i FROM n;)"));
    must(db.execute(R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1)
INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes, created_at)
SELECT printf('mv-%06d', i), printf('item-%03d', i % 200),
  CASE WHEN i % 50 = 0 THEN 'transfer' WHEN i % 3 = 0 THEN 'use' ELSE 'add' END,
  CASE WHEN i % 100 = 7 THEN -1.5 ELSE (i % 17) + 0.5 END,
  CASE WHEN i % 4 = 0 THEN 'note ' || i END,
  datetime('2020-01-01', '+' || (i / 60) || ' minutes')
FROM n)",
                    kMovements));
    must(db.exec("COMMIT; PRAGMA user_version = 0;"));
    return p;
  }();
  return path;
}

fs::path fresh_copy(const char* name) {
  fs::path src = legacy_template();
  fs::path dst = src.parent_path() / name;
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
  return dst;
}

void BM_MigrateLegacyLedger(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path p = fresh_copy("migrate.db");
    auto db = open_file(p);
    state.ResumeTiming();
    must(migrations::run_migrations(db, nullptr, migrations::default_migration_hooks()));
  }
  state.SetItemsProcessed(state.iterations() * kMovements);
}

void BM_PlainLedgerCopy(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path p = fresh_copy("copy.db");
    auto db = open_file(p);
    must(db.exec("CREATE TABLE ledger_copy AS SELECT * FROM inventory_transactions WHERE 0"));
    state.ResumeTiming();
    must(db.exec("INSERT INTO ledger_copy SELECT * FROM inventory_transactions"));
  }
  state.SetItemsProcessed(state.iterations() * kMovements);
}

BENCHMARK(BM_PlainLedgerCopy)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MigrateLegacyLedger)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
