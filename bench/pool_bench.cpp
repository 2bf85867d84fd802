// Connections through the pool against the same statements on a raw SQLCipher handle: single-row
// commits and indexed lookups. Prints the pool/raw ratio of each pair at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "store/connect.hpp"
#include "store/pool.hpp"
#include "support/ratio_report.hpp"

namespace {

using namespace kalvoro::db;
namespace fs = std::filesystem;

// SQLCipher takes x'...' holding 64 hex digits as the raw 32-byte key, so opening a connection
// runs no passphrase derivation.
const std::string kKey = "\"x'" + std::string(64, '5') + "'\"";
constexpr int kRows = 20'000;

// Owns the temporary directory and the one database file that all four benchmarks share; the
// directory goes when the object is destroyed.
struct Files {
  fs::path dir;
  Files() {
    // mkdtemp writes the final name over the X's in place, so it needs a writable string rather
    // than a temporary or a literal.
    std::string tmpl = (fs::temp_directory_path() / "kalvoro-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // options() builds the path from dir, so dir has to be set by now. This is the one open that
    // may create the file.
    auto create = options();
    create.mode = OpenMode::ReadWriteCreate;
    auto c = open_connection(create);
    if (!c) {
      std::cerr << c.error() << "\n";
      std::exit(1);
    }
    (void)c->exec("CREATE TABLE patients(id INTEGER PRIMARY KEY, code TEXT NOT NULL, name TEXT);"
                  "CREATE INDEX patients_code ON patients(code); BEGIN");
    // The table is new, so row i gets id i + 1 and code "c" + i: ids 1 to 20000, codes c0 to
    // c19999. commit_one and lookup count on this.
    for (int i = 0; i < kRows; ++i)
      (void)c->execute("INSERT INTO patients(code, name) VALUES (?, ?)", "c" + std::to_string(i),
                       "Patient " + std::to_string(i));
    (void)c->exec("COMMIT");
  }
  ~Files() { fs::remove_all(dir); }
  ConnectOptions options() const { return ConnectOptions{dir / "bench.db", OpenMode::ReadWrite, kKey}; }
};

Files& files() {
  static Files f;
  return f;
}

// One update in its own transaction. The ids wrap: i = 19999 touches id 20000 and i = 20000 is
// back at id 1.
void commit_one(Connection& c, std::int64_t i) {
  auto tx = Transaction::begin(c);
  (void)c.execute("UPDATE patients SET name = ? WHERE id = ?", "Renamed " + std::to_string(i), i % kRows + 1);
  (void)tx->commit();
}

// Prepares the statement anew on each call, on the raw and the pooled side alike. The modulo keeps
// the code within c0 to c19999, so a row matches.
std::string lookup(Connection& c, std::int64_t i) {
  auto st = c.prepare("SELECT name FROM patients WHERE code = ?");
  st->bind(1, "c" + std::to_string(i % kRows));
  (void)st->step();
  return st->text(0);
}

void BM_Commit_Raw(benchmark::State& state) {
  auto c = open_connection(files().options());
  std::int64_t i = 0;
  for (auto _ : state) commit_one(*c, i++);
}
void BM_Commit_Pool(benchmark::State& state) {
  auto pool = *Pool::open(files().options(), active_pool_options());
  std::int64_t i = 0;
  for (auto _ : state) {
    // Acquiring is inside the timed loop because it is the cost being compared; c leaves scope
    // before the next acquire and before close().
    auto c = pool->acquire();
    commit_one(c->get(), i++);
  }
  pool->close();
}
void BM_Lookup_Raw(benchmark::State& state) {
  auto c = open_connection(files().options());
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lookup(*c, i++));
}
void BM_Lookup_Pool(benchmark::State& state) {
  auto pool = *Pool::open(files().options(), active_pool_options());
  std::int64_t i = 0;
  for (auto _ : state) {
    auto c = pool->acquire();
    benchmark::DoNotOptimize(lookup(c->get(), i++));
  }
  pool->close();
}

// Five interleaved repetitions each; the ratio compares medians, which shrugs off the odd slow fsync.
BENCHMARK(BM_Commit_Raw)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Commit_Pool)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Lookup_Raw)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Lookup_Pool)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  kalvoro::bench::initialize_interleaved(argc, argv);
  // Builds and fills the file now, so that the first benchmark doesn't pay for it.
  files();
  // This is the name ending Google Benchmark makes from MinTime(0.3), Repetitions(5) and the
  // median aggregate; change it together with the registrations above.
  kalvoro::bench::RatioReporter reporter("/min_time:0.300/repeats:5_median");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (std::string what : {"Commit", "Lookup"}) {
    if (auto r = reporter.ratio("BM_" + what + "_Pool", "BM_" + what + "_Raw"))
      std::cout << what << ": pool/raw = " << *r << "\n";
  }
  benchmark::Shutdown();
  return 0;
}
