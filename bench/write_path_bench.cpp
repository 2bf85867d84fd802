// Single-row updates of a replicated table through the write path (version, stamps, field capture,
// change log and audit in one transaction) against the same updates on a raw SQLCipher handle with
// no bookkeeping. Prints the write-path/raw ratio at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/app_context.hpp"
#include "store/connect.hpp"
#include "sync/field_capture.hpp"
#include "store/pool.hpp"
#include "sync/write_path.hpp"
#include "support/ratio_report.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::db;
namespace fs = std::filesystem;

// SQLCipher's raw-key form: 64 hex digits are 32 key bytes, used without deriving them from a
// passphrase. Both databases open with this key, so both sides of the ratio pay for encryption.
const std::string kKey = "\"x'" + std::string(64, '7') + "'\"";
constexpr int kPatients = 1000;
// 10^5 updates per side by default; KALVORO_BENCH_UPDATES sets another count for a quick look.
int updates() {
  const char* n = std::getenv("KALVORO_BENCH_UPDATES");
  // Text that is not a number gives 0 from atoi, which main raises to one iteration per run.
  return n ? std::atoi(n) : 100'000;
}

constexpr std::string_view kPatientsTable =
    "CREATE TABLE patients (id TEXT PRIMARY KEY, name TEXT, phone TEXT, balance REAL, is_active INTEGER, "
    "created_at TEXT, updated_at TEXT, sync_version INTEGER, is_deleted INTEGER DEFAULT 0, last_modified_device TEXT);";
constexpr std::string_view kBookkeeping =
    "CREATE TABLE sync_changelog (id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, "
    "operation TEXT NOT NULL, data TEXT NOT NULL, sync_version INTEGER NOT NULL, device_id TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), synced_at TEXT, is_synced INTEGER DEFAULT 0);"
    "CREATE TABLE audit_log (id TEXT PRIMARY KEY, user_id TEXT, action TEXT NOT NULL, entity_type TEXT NOT NULL, "
    "entity_id TEXT, old_values TEXT, new_values TEXT, ip_address TEXT, user_agent TEXT, created_at TEXT NOT NULL "
    "DEFAULT (datetime('now')), actor_account_id TEXT);"
    "CREATE TABLE field_timestamps (entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, field_name TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, device_id TEXT NOT NULL, value_hash TEXT, PRIMARY KEY (entity_type, entity_id, "
    "field_name));";

// Owns a fresh temporary directory with two databases, raw.db and write_path.db, seeded with the
// same patients rows. Only write_path.db gets the bookkeeping tables and capture triggers.
struct Setup {
  fs::path dir;
  std::shared_ptr<AppContext> ctx;
  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "kalvoro-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ctx = AppContext::for_tests(dir / "ctx");
    for (bool bookkeeping : {false, true}) {
      auto c = open_connection(options(bookkeeping, OpenMode::ReadWriteCreate));
      if (!c) {
        std::cerr << c.error() << "\n";
        std::exit(1);
      }
      (void)c->exec(std::string(kPatientsTable));
      if (bookkeeping) {
        (void)c->exec(std::string(kBookkeeping));
        if (auto r = install_capture_triggers(*c); !r) std::cerr << r.error() << "\n";
      }
      (void)c->exec("BEGIN");
      // One transaction around the 1000 inserts avoids a commit per row. In the closing script
      // COMMIT comes before the DELETE, so the rows stay even where the DELETE fails. The DELETE
      // clears what seeding left in sync_field_capture, so the first measured update does not
      // start with it.
      for (int i = 0; i < kPatients; ++i)
        (void)c->execute("INSERT INTO patients (id, name, phone, sync_version) VALUES (?, ?, ?, 1)",
                         "p" + std::to_string(i), "Patient " + std::to_string(i), "555");
      (void)c->exec("COMMIT; DELETE FROM sync_field_capture");
    }
  }
  ~Setup() { fs::remove_all(dir); }
  ConnectOptions options(bool bookkeeping, OpenMode mode = OpenMode::ReadWrite) const {
    return ConnectOptions{dir / (bookkeeping ? "write_path.db" : "raw.db"), mode, kKey};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

constexpr std::string_view kUpdate = "UPDATE patients SET phone = ?, updated_at = ? WHERE id = ?";

// Every update writes a value the row never held: SQLite skips rewriting a record that is unchanged,
// which would leave nothing to commit.
std::int64_t next_value() {
  // One counter serves both benchmarks and all repetitions and never restarts. Values 5 and 1005
  // both land on row p5, but write "tel 5" and "tel 1005".
  static std::int64_t n = 0;
  return n++;
}

void BM_Update_Raw(benchmark::State& state) {
  auto c = open_connection(setup().options(false));
  for (auto _ : state) {
    const std::int64_t i = next_value();
    auto tx = Transaction::begin(*c);
    auto st = c->prepare_cached(kUpdate);
    st->bind_all("tel " + std::to_string(i), "2024-01-01T00:00:00+00:00", "p" + std::to_string(i % kPatients));
    if (auto r = st->run(); !r) state.SkipWithError(r.error().c_str());
    // Assigning an empty Statement lets go of the cached one before the commit, as the inner block
    // does in BM_Update_WritePath.
    st = Statement{};
    if (auto r = tx->commit(); !r) state.SkipWithError(r.error().c_str());
  }
}

void BM_Update_WritePath(benchmark::State& state) {
  auto pool = *Pool::open(setup().options(true), active_pool_options());
  const AppContext& ctx = *setup().ctx;
  for (auto _ : state) {
    const std::int64_t i = next_value();
    const std::string id = "p" + std::to_string(i % kPatients), phone = "tel " + std::to_string(i);
    auto tx = WriteTransaction::begin(ctx, pool);
    {
      auto st = tx->db().prepare_cached(kUpdate);
      st->bind_all(phone, "2024-01-01T00:00:00+00:00", id);
      if (auto r = st->run(); !r) state.SkipWithError(r.error().c_str());
    }
    // The id and values repeat what the UPDATE just bound. Keep the two in step, or the reported
    // change would differ from the row. The call comes before commit so that its bookkeeping joins
    // the same transaction.
    auto v = tx->updated("patients", id, {{"phone", phone}, {"updated_at", "2024-01-01T00:00:00+00:00"}});
    if (!v) state.SkipWithError(v.error().c_str());
    if (auto r = tx->commit(); !r) state.SkipWithError(r.error().c_str());
  }
  // Each repetition calls this function afresh, so the pool is closed here, before the next
  // repetition opens its own and before Setup removes the directory.
  pool->close();
}


}  // namespace

int main(int argc, char** argv) {
  // Ten interleaved runs of a tenth of the updates per side, so that both sides meet the same disk
  // (commit times swing with whatever else writes to it); the ratios compare medians.
  kalvoro::bench::initialize_interleaved(argc, argv);
  // The default 100,000 updates become 10 repetitions of 10,000. A count below 10 divides to 0,
  // and Iterations requires a positive number, so at least 1 is used.
  const int n = std::max(1, updates() / 10);
  for (auto [name, fn] : {std::pair{"BM_Update_Raw", &BM_Update_Raw}, std::pair{"BM_Update_WritePath", &BM_Update_WritePath}})
    benchmark::RegisterBenchmark(name, fn)->Iterations(n)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(
        benchmark::kMicrosecond);
  setup();
  // The suffix must match the name the library builds from the iteration count, the repetition
  // count and the median aggregate, such as BM_Update_Raw/iterations:10000/repeats:10_median. If
  // Repetitions changes, this text must change too.
  kalvoro::bench::RatioReporter reporter("/iterations:" + std::to_string(n) + "/repeats:10_median");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto wall = reporter.ratio("BM_Update_WritePath", "BM_Update_Raw");
  auto cpu = reporter.cpu_ratio("BM_Update_WritePath", "BM_Update_Raw");
  if (wall && cpu) {
    std::cout << "Single-row update: write path/raw = " << *wall << " (wall, durable commits), " << *cpu
              << " (CPU)\n";
  }
  benchmark::Shutdown();
  return 0;
}
