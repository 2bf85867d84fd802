// Backing up and restoring a practice of about 350 MB (a busy practice's ten years), against a
// baseline that does the same file work by hand in the same run: a plain copy of the database file
// plus one SQLCipher export of it into a new encrypted file.
//
// - write: a destination backup (integrity check, encrypted export under a temporary name, flush,
//   checksum, manifest, rename) against the baseline;
// - restore: staging (checks, checksum, safety copy, marker) and applying it at the next start
//   (verification, re-encryption, swap) against the baseline;
// - peak memory: the growth of the process's peak resident set during one backup and during the
//   baseline (the peak is reset through /proc/self/clear_refs before each);
// - responsiveness: the latency of an indexed read on the live pool while a backup runs, against
//   the same reads with nothing running.
//
// The practice is generated once per run into a temporary folder (removed at exit); its size is set by
// KALVORO_BENCH_BACKUP_SCALE (1.0 by default: about 350 MB). Copies are removed as soon as
// they are measured, so the run needs about four times the practice in free disk space.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "core/app_context.hpp"
#include "core/keyring.hpp"
#include "domains/backup/backup.hpp"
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
  std::cerr << "backup_bench: " << what << "\n";
  std::exit(1);
}

bench::PracticeFile& practice() {
  static bench::PracticeFile p("backup_bench", "kalvoro-backup-bench", "KALVORO_BENCH_BACKUP_SCALE");
  return p;
}

// The practice opened as the program opens it, kept for the whole run.
struct Live {
  ActiveDatabase active;
  DatabasePool pools;
  PoolHandle pool;
  void open() {
    auto& p = practice();
    auto opened = open_and_initialize_database(*p.ctx, active, pools, p.org);
    if (!opened) die(opened.error());
    pool = *opened;
  }
  void close() {
    if (pool) pool->close();
    pool.reset();
  }
};

Live& live() {
  static Live l;
  if (!l.pool) l.open();
  return l;
}

fs::path scratch(const std::string& name) {
  auto dir = practice().root / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The hand-made equivalent: copy the file, then export it once into a new encrypted file.
void baseline_copy_and_export(const fs::path& dir) {
  auto& p = practice();
  std::error_code ec;
  fs::copy_file(p.file, dir / "copy.db", fs::copy_options::overwrite_existing, ec);
  if (ec) die("copy: " + ec.message());
  auto c = open_connection(p.bare_options());
  if (!c) die(c.error());
  const auto target = (dir / "export.db").string();
  std::ofstream(target, std::ios::binary).flush();  // the handle may not create files; an empty file is an empty database
  if (auto r = c->exec("ATTACH DATABASE '" + target + "' AS bkp"); !r) die(r.error());
  if (auto r = c->exec("SELECT sqlcipher_export('bkp')"); !r) die(r.error());
  if (auto r = c->exec("DETACH DATABASE bkp"); !r) die(r.error());
  c->close();
}

DestinationBackup backup_into(const fs::path& dir) {
  auto& p = practice();
  auto made = write_destination_backup(*p.ctx, live().pool, dir, p.org + ".db", 0, nullptr, current_backup_schema_version());
  if (!made) die(made.error());
  return *made;
}

void BM_Baseline_CopyAndExport(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = scratch("baseline");
    state.ResumeTiming();
    baseline_copy_and_export(dir);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}

void BM_Backup_Write(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = scratch("dest");
    state.ResumeTiming();
    benchmark::DoNotOptimize(backup_into(dir));
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}

// Stage a backup of the backups folder, close the database, apply the restore, open it again.
void BM_Restore_StageAndApply(benchmark::State& state) {
  auto& p = practice();
  auto dir = backups_dir(*p.ctx);
  if (!dir) die(dir.error());
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& e : fs::directory_iterator(*dir)) fs::remove_all(e.path());
    const auto made = backup_into(*dir);
    state.ResumeTiming();
    auto staged = stage_restore(*p.ctx, live().active, live().pools, made.filename, true);
    if (!staged) die(staged.error());
    live().close();
    auto applied = apply_pending_restore_files(*p.ctx);
    if (!applied || !*applied) die(applied ? std::string("nothing was staged") : std::string(applied.error()));
    live().open();
  }
  for (const auto& e : fs::directory_iterator(*dir)) fs::remove_all(e.path());
}

BENCHMARK(BM_Baseline_CopyAndExport)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_Write)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore_StageAndApply)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// Peak resident set in kB since the last reset.
long peak_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
long current_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
// Freed heap is handed back first, so growth is not hidden in pages the generator left behind.
void reset_peak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

template <class F>
long peak_growth_kb(F work) {
  reset_peak();
  const long before = current_kb();
  work();
  return peak_kb() - before;
}

// Median and largest latency (ms) of an indexed read on the live pool, while `busy` runs alongside.
std::pair<double, double> read_latency(const std::function<void()>& busy) {
  std::atomic<bool> done{busy == nullptr};
  std::thread runner;
  if (busy) runner = std::thread([&] {
    busy();
    done = true;
  });
  std::vector<double> ms;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!done || (!busy && std::chrono::steady_clock::now() < until)) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      auto c = live().pool->acquire();
      if (!c) die(c.error());
      auto v = c->get().query_value("SELECT COUNT(*) FROM appointments WHERE patient_id = ?", "p" + std::to_string(ms.size() % 1000));
      if (!v) die(v.error());
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!busy && ms.size() >= 400) break;
  }
  if (runner.joinable()) runner.join();
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  kalvoro::bench::initialize_interleaved(argc, argv);
  practice();
  live();
  kalvoro::bench::RatioReporter reporter("/iterations:1/repeats:3_median");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (auto r = reporter.ratio("BM_Backup_Write", "BM_Baseline_CopyAndExport"))
    std::cout << "Backup write / copy + export = " << *r << "\n";
  if (auto r = reporter.ratio("BM_Restore_StageAndApply", "BM_Baseline_CopyAndExport"))
    std::cout << "Restore (stage + apply) / copy + export = " << *r << "\n";

  const long base_kb = peak_growth_kb([] { baseline_copy_and_export(scratch("baseline")); });
  fs::remove_all(practice().root / "baseline");
  const long backup_kb = peak_growth_kb([] { backup_into(scratch("dest")); });
  fs::remove_all(practice().root / "dest");
  std::cout << "Peak resident growth: backup " << backup_kb << " kB, copy + export " << base_kb << " kB, ratio " << (base_kb > 0 ? static_cast<double>(backup_kb) / base_kb : 0.0) << "\n";

  const auto idle = read_latency(nullptr);
  const auto during = read_latency([] { backup_into(scratch("dest")); });
  fs::remove_all(practice().root / "dest");
  std::cout << "Indexed read on the live pool, median/max ms: idle " << idle.first << "/" << idle.second
            << ", during a backup " << during.first << "/" << during.second << ", median ratio "
            << during.first / idle.first << "\n";
  benchmark::Shutdown();
  return 0;
}
