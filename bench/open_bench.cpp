// Opening a large practice database that is already at the current schema, until the first command
// can run (the full opening: encryption check, pool, version check, migration runner, chores,
// publication, escrow checks, then a first statement on the published pool), against opening the
// same file with one bare SQLCipher connection and running the same statement.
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
#include "crypto/keyring.hpp"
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
  std::cerr << "open_bench: " << what << "\n";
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
    std::string tmpl = (fs::temp_directory_path() / "kalvoro-open-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("cannot make a temporary folder");
    root = tmpl;
    ctx = AppContext::for_tests(root);
    ctx->keyring = std::make_shared<BenchKeyring>();
    file = ctx->paths.data_dir / (org + ".db");
    const double scale = std::getenv("KALVORO_BENCH_OPEN_SCALE") ? std::atof(std::getenv("KALVORO_BENCH_OPEN_SCALE")) : 1.0;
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
    std::cout << "practice: " << fs::file_size(file, ec) / (1024 * 1024) << " MB at schema 99, generated in " << secs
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
