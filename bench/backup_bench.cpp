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
#include "crypto/keyring.hpp"
#include "db/backup.hpp"
#include "db/connect.hpp"
#include "db/encryption.hpp"
#include "db/field_capture.hpp"
#include "db/mod.hpp"
#include "db/open.hpp"
#include "support/ratio_report.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::db;
namespace fs = std::filesystem;

// Behaves like the OS keyring (keys outlive the process), so the opening takes its real escrow path.
class BenchKeyring final : public crypto::Keyring {
 public:
  crypto::KeyringResult<std::string> get(std::string_view s, std::string_view a) override { return inner_->get(s, a); }
  crypto::KeyringResult<void> set(std::string_view s, std::string_view a, std::string_view v) override {
    return inner_->set(s, a, v);
  }
  crypto::KeyringResult<void> remove(std::string_view s, std::string_view a) override { return inner_->remove(s, a); }
  bool is_process_local() const override { return false; }

 private:
  std::shared_ptr<crypto::Keyring> inner_ = crypto::make_memory_keyring();
};

[[noreturn]] void die(const std::string& what) {
  std::cerr << "backup_bench: " << what << "\n";
  std::exit(1);
}

// A deterministic pseudo-random stream (splitmix64), so every run builds the same practice.
struct Stream {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

std::string text_of(Stream& r, std::size_t len) {
  static constexpr std::string_view words[] = {"paciente", "dolor", "control", "tratamiento", "revisión", "estable",
                                               "presión", "arterial", "seguimiento", "receta", "molar", "limpieza"};
  std::string out;
  while (out.size() < len) {
    if (!out.empty()) out += ' ';
    out += words[r.below(12)];
  }
  return out;
}

struct Practice {
  fs::path root;
  std::shared_ptr<AppContext> ctx;
  std::string org = "bench_practice";
  fs::path file;

  Practice() {
    std::string tmpl = (fs::temp_directory_path() / "kalvoro-backup-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("cannot make a temporary folder");
    root = tmpl;
    ctx = AppContext::for_tests(root);
    ctx->keyring = std::make_shared<BenchKeyring>();
    file = ctx->paths.data_dir / (org + ".db");
    const double scale = std::getenv("KALVORO_BENCH_BACKUP_SCALE") ? std::atof(std::getenv("KALVORO_BENCH_BACKUP_SCALE")) : 1.0;
    auto started = std::chrono::steady_clock::now();
    {
      ActiveDatabase a;
      DatabasePool p;
      auto pool = open_and_initialize_database(*ctx, a, p, org);
      if (!pool) die(pool.error());
      (*pool)->close();
    }
    fill(scale);
    std::error_code ec;
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "practice: " << fs::file_size(file, ec) / (1024 * 1024) << " MB at the current schema, generated in " << secs
              << " s\n";
  }
  ~Practice() { fs::remove_all(root); }

  ConnectOptions bare_options() const {
    auto key = load_or_create_database_key(*ctx);
    if (!key) die(key.error());
    return ConnectOptions{file, OpenMode::ReadWrite, *key};
  }

  // Rows of a busy practice: patients, a decade of appointments, notes, stock items and change log.
  void fill(double scale) {
    auto c = open_connection(bare_options());
    if (!c) die(c.error());
    Connection& db = *c;
    // Generation only: the bench file need not survive a crash, and the capture triggers would turn
    // every generated row into a local edit.
    if (auto r = drop_capture_triggers(db); !r) die(r.error());
    if (auto r = db.exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY; PRAGMA cache_size = -200000; BEGIN"); !r)
      die(r.error());
    Stream r{42};
    const int patients = static_cast<int>(40'000 * scale), appointments = static_cast<int>(400'000 * scale),
              records = static_cast<int>(120'000 * scale), changes = static_cast<int>(250'000 * scale);
    auto run = [&](const char* sql, auto&& bind_row, int n) {
      auto st = db.prepare(sql);
      if (!st) die(st.error());
      for (int i = 0; i < n; ++i) {
        st->reset();
        bind_row(*st, i);
        if (auto done = st->run(); !done) die(done.error());
      }
    };
    run("INSERT INTO patients (id, first_name, last_name, email, phone, date_of_birth, address, notes) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?)",
        [&](Statement& st, int i) {
          st.bind_all("p" + std::to_string(i), "Nombre" + std::to_string(r.below(500)),
                      "Apellido" + std::to_string(r.below(900)), "p" + std::to_string(i) + "@correo.test",
                      "555-" + std::to_string(1000 + r.below(9000)), "19" + std::to_string(40 + r.below(60)) + "-01-15",
                      "Calle " + std::to_string(r.below(300)) + " " + std::to_string(r.below(999)), text_of(r, 60));
        },
        patients);
    run("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, service_fee, "
        "notes) VALUES (?, ?, ?, ?, ?, ?, 'consultation', ?, ?)",
        [&](Statement& st, int i) {
          int day = r.below(3650);
          st.bind_all("a" + std::to_string(i), "p" + std::to_string(r.below(patients)),
                      std::to_string(2016 + day / 365) + "-" + std::to_string(10 + day % 3) + "-" + std::to_string(10 + day % 18),
                      "09:00", "09:30", r.below(10) < 8 ? "completed" : "scheduled", 300.0 + r.below(500),
                      text_of(r, 40));
        },
        appointments);
    run("INSERT INTO records (id, patient_id, record_type, title, content) VALUES (?, ?, 'clinical_note', ?, ?)",
        [&](Statement& st, int i) {
          st.bind_all("r" + std::to_string(i), "p" + std::to_string(r.below(patients)), "Nota de consulta",
                      text_of(r, 600));
        },
        records);
    run("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, created_at, "
        "is_synced) VALUES (?, 'appointment', ?, 'update', ?, 1, 'd0', '2024-01-01T00:00:00+00:00', 1)",
        [&](Statement& st, int i) {
          st.bind_all("c" + std::to_string(i), "a" + std::to_string(r.below(appointments)),
                      "{\"notes\":\"" + text_of(r, 220) + "\"}");
        },
        changes);
    run("INSERT INTO inventory_items (id, name, sku, unit, quantity_in_stock, min_stock_alert, cost_per_unit) VALUES "
        "(?, ?, ?, 'pieza', 1000000, 10, 2.5)",
        [&](Statement& st, int i) { st.bind_all("i" + std::to_string(i), "Artículo " + std::to_string(i), "SKU-" + std::to_string(i)); },
        500);
    if (auto done = db.exec("COMMIT"); !done) die(done.error());
    if (auto done = install_capture_triggers(db); !done) die(done.error());
  }
};

Practice& practice() {
  static Practice p;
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
    if (!applied || !*applied) die(applied ? "nothing was staged" : applied.error());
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
