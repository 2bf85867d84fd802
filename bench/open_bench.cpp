// Opening a large practice database (with the field stamps its writes left) that is already at the
// current schema, until the first command can run (the full opening: encryption check, pool, version
// check, migration runner, chores, publication, escrow checks, then a first statement on the
// published pool), against opening the same file with one bare SQLCipher connection and running the
// same statement.
//
// The practice is generated once per run into a temporary folder (removed at exit). Its size is set by
// KALVORO_BENCH_OPEN_SCALE (1.0 by default: about 300 MB, generated in well under a minute).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "core/app_context.hpp"
#include "core/keyring.hpp"
#include "store/connect.hpp"
#include "database/encryption.hpp"
#include "sync/field_capture.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "support/practice_file.hpp"
#include "support/ratio_report.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::db;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "open_bench: " << what << "\n";
  std::exit(1);
}

bench::PracticeFile& practice() {
  static bench::PracticeFile p("open_bench", "kalvoro-open-bench", "KALVORO_BENCH_OPEN_SCALE");
  return p;
}

// The statement a first command runs: one indexed read.
void first_statement(Connection& c) {
  auto v = c.query_value("SELECT COUNT(*) FROM appointments WHERE patient_id = ?", "p17");
  if (!v) die(v.error());
  benchmark::DoNotOptimize(v);
}

void BM_Open_Active(benchmark::State& state) {
  auto& p = practice();
  for (auto _ : state) {
    ActiveDatabase active;
    DatabasePool pools;
    auto opened = open_and_initialize_database(*p.ctx, active, pools, p.org);
    if (!opened) die(opened.error());
    {
      auto pool = pools.take();
      auto conn = (*pool)->acquire();
      if (!conn) die(conn.error());
      first_statement(conn->get());
    }
    state.PauseTiming();
    (*opened)->close();
    state.ResumeTiming();
  }
}

void BM_Open_Bare(benchmark::State& state) {
  auto options = practice().bare_options();
  for (auto _ : state) {
    auto c = open_connection(options);
    if (!c) die(c.error());
    first_statement(*c);
    state.PauseTiming();
    c->close();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Open_Bare)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open_Active)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kalvoro::bench::initialize_interleaved(argc, argv);
  practice();
  kalvoro::bench::RatioReporter reporter("/min_time:0.500/repeats:5_median");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (auto r = reporter.ratio("BM_Open_Active", "BM_Open_Bare"))
    std::cout << "Open until the first command: active/bare = " << *r << "\n";
  benchmark::Shutdown();
  return 0;
}
