// Connections through the pool against the same statements on a raw SQLCipher handle: single-row
// commits and indexed lookups. Prints the pool/raw ratio of each pair at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include "db/connect.hpp"
#include "db/pool.hpp"

namespace {

using namespace kalvoro::db;
namespace fs = std::filesystem;

const std::string kKey = "\"x'" + std::string(64, '5') + "'\"";
constexpr int kRows = 20'000;

struct Files {
  fs::path dir;
  Files() {
    std::string tmpl = (fs::temp_directory_path() / "kalvoro-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto create = options();
    create.mode = OpenMode::ReadWriteCreate;
    auto c = open_connection(create);
    if (!c) {
      std::cerr << c.error() << "\n";
      std::exit(1);
    }
    (void)c->exec("CREATE TABLE patients(id INTEGER PRIMARY KEY, code TEXT NOT NULL, name TEXT);"
                  "CREATE INDEX patients_code ON patients(code); BEGIN");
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

void commit_one(Connection& c, std::int64_t i) {
  auto tx = Transaction::begin(c);
  (void)c.execute("UPDATE patients SET name = ? WHERE id = ?", "Renamed " + std::to_string(i), i % kRows + 1);
  (void)tx->commit();
}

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

// Keeps each run's time per iteration so the ratios can be printed after the table.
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
  // Interleave the repetitions so that both sides see the same machine load.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  files();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (std::string what : {"Commit", "Lookup"}) {
    auto raw = reporter.times.find("BM_" + what + "_Raw/min_time:0.300/repeats:5_median");
    auto pool = reporter.times.find("BM_" + what + "_Pool/min_time:0.300/repeats:5_median");
    if (raw != reporter.times.end() && pool != reporter.times.end())
      std::cout << what << ": pool/raw = " << pool->second / raw->second << "\n";
  }
  benchmark::Shutdown();
  return 0;
}
