// What one registered patient costs to write and to keep, and whether many callers writing at once
// all get through.
//
// Cost: patients created through the real write path (row, field stamps, change log, audit, search
// index, in one transaction on the migrated schema) against a plain INSERT of the same row into a
// `patients` table of the same definition on a raw SQLCipher handle, one transaction per row each,
// alternating, medians compared (--writes=N, default 2,000). Then the file bytes each patient costs
// on both sides, and the share of each bookkeeping table (measured by emptying it and vacuuming).
//
// Load: --load=N writes (default 50,000) pipelined through the gateway by 8 callers, each keeping up
// to 16 requests in flight; counts the failures and checks that every acknowledged write has one
// change-log row and one audit row.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <vector>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/json.hpp"
#include "store/connect.hpp"
#include "database/migrations/runner.hpp"
#include "database/active_database.hpp"
#include "domains/patients/patients.hpp"
#include "support/gateway_host.hpp"

namespace {

using namespace kalvoro;
namespace fs = std::filesystem;
namespace patients = kalvoro::db::patients;
using Steady = std::chrono::steady_clock;

const std::string kKey = "\"x'" + std::string(64, '9') + "'\"";

[[noreturn]] void die(const std::string& e) { testing::exit_with(e); }

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Files {
  fs::path dir;
  std::shared_ptr<AppContext> ctx;
  Files() {
    std::string tmpl = (fs::temp_directory_path() / "kalvoro-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ctx = AppContext::for_tests(dir / "ctx");
  }
  ~Files() { fs::remove_all(dir); }
  db::ConnectOptions options(const std::string& name, db::OpenMode mode = db::OpenMode::ReadWrite) const {
    return db::ConnectOptions{dir / name, mode, kKey};
  }
  db::PoolHandle migrated(const std::string& name) const {
    auto p = db::Pool::open(options(name, db::OpenMode::ReadWriteCreate), db::active_pool_options());
    if (!p) die(p.error());
    if (auto m = db::migrations::run_migrations(*p, ctx.get(), db::migrations::default_capture_hooks()); !m)
      die(m.error());
    if (auto i = patients::install_patient_indexes(*p); !i) die(i.error());
    return *p;
  }
};

patients::CreatePatientInput sample_input(int i) {
  patients::CreatePatientInput in;
  in.first_name = "María José";
  in.last_name = fmt::format("Hernández Gómez {}", i);
  in.email = fmt::format("paciente{}@correo.mx", i);
  in.phone = fmt::format("55 {:04} {:04}", i % 10000, (i * 7) % 10000);
  in.date_of_birth = "1984-03-12";
  in.gender = "Female";
  in.city = "Ciudad de México";
  in.id_type = "RFC";
  in.id_number = fmt::format("HEGM840312{:03}", i % 1000);
  in.identifiers = fmt::format(R"([{{"type":"CURP","value":"HEGM840312MDFRMR{:02}"}}])", i % 100);
  return in;
}

std::int64_t scalar(db::Connection& c, const std::string& sql) {
  auto v = c.query_value(sql);
  if (!v) die(sql + ": " + v.error());
  if (*v && std::holds_alternative<std::string>(**v)) return std::stoll(std::get<std::string>(**v));
  if (!*v || !std::holds_alternative<std::int64_t>(**v)) die("no number: " + sql);
  return std::get<std::int64_t>(**v);
}

std::int64_t file_bytes(db::Connection& c) {
  return scalar(c, "PRAGMA page_count") * scalar(c, "PRAGMA page_size") -
         scalar(c, "PRAGMA freelist_count") * scalar(c, "PRAGMA page_size");
}

void cost(const Files& f, int writes) {
  auto pool = f.migrated("write.db");
  auto conn = pool->acquire();
  if (!conn) die(conn.error());
  const auto table_sql = conn->get().query_value("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'patients'");
  if (!table_sql || !*table_sql) die("no patients table");
  auto plain = db::open_connection(f.options("plain.db", db::OpenMode::ReadWriteCreate));
  if (!plain) die(plain.error());
  if (auto r = plain->exec(std::get<std::string>(**table_sql)); !r) die(r.error());
  const std::int64_t full_before = file_bytes(conn->get()), plain_before = file_bytes(*plain);
  conn->release();

  const std::string insert =
      "INSERT INTO patients (id, first_name, last_name, email, phone, date_of_birth, gender, city, country, id_type, "
      "id_number, identifiers, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'MX', ?, ?, ?, 1, ?, ?)";
  std::vector<double> full, raw;
  for (int i = 0; i < writes; ++i) {
    const auto in = sample_input(i);
    const std::string now = "2026-01-01T00:00:00+00:00";
    auto t = Steady::now();
    auto made = patients::create_patient(*f.ctx, pool, in, fmt::format("full-{:08}", i), now);
    full.push_back(ms_since(t));
    if (!made) die(made.error());
    t = Steady::now();
    {
      if (auto b = plain->exec("BEGIN IMMEDIATE"); !b) die(b.error());
      auto st = plain->prepare_cached(insert);
      if (!st) die(st.error());
      st->bind_all(fmt::format("plain-{:08}", i), in.first_name, in.last_name, *in.email, *in.phone, *in.date_of_birth,
                   *in.gender, *in.city, *in.id_type, *in.id_number, *in.identifiers, now, now);
      if (auto r = st->run(); !r) die(r.error());
      if (auto c = plain->exec("COMMIT"); !c) die(c.error());
    }
    raw.push_back(ms_since(t));
  }
  std::cout << fmt::format("one patient write: write path {:.3f} ms, plain insert {:.3f} ms, ratio {:.2f} (medians of {})\n",
                           median(full), median(raw), median(full) / median(raw), writes);

  conn = pool->acquire();
  if (!conn) die(conn.error());
  auto& db = conn->get();
  const double full_per = static_cast<double>(file_bytes(db) - full_before) / writes;
  const double plain_per = static_cast<double>(file_bytes(*plain) - plain_before) / writes;
  std::cout << fmt::format("bytes per created patient: {:.0f} with bookkeeping, {:.0f} for the row alone\n", full_per,
                           plain_per);
  std::cout << fmt::format("  field stamp rows per patient: {:.1f}\n",
                           static_cast<double>(scalar(db, "SELECT COUNT(*) FROM field_timestamps")) / writes);
  // Each family's share: empty it, vacuum, and see what the file gives back.
  (void)db.exec("DROP TRIGGER IF EXISTS patient_search_delete");
  const std::vector<std::pair<std::string, std::string>> shares = {
      {"field_timestamps", "DELETE FROM field_timestamps"},
      {"sync_changelog", "DELETE FROM sync_changelog"},
      {"audit_log", "DELETE FROM audit_log"},
      {"patient_search (search index)", "DELETE FROM patient_search"},
      {"patient_search_chars (character masks)", "DELETE FROM patient_search_chars"},
      {"idx_patients_live_name", "DROP INDEX idx_patients_live_name"},
      {"idx_patients_archived_changed", "DROP INDEX idx_patients_archived_changed"},
  };
  for (const auto& [name, sql] : shares) {
    (void)db.exec("VACUUM");
    const auto before = file_bytes(db);
    if (auto r = db.exec(sql); !r) die(r.error());
    (void)db.exec("VACUUM");
    std::cout << fmt::format("  {}: {:.0f} bytes per patient\n", name,
                             static_cast<double>(before - file_bytes(db)) / writes);
  }
  std::cout << fmt::format("  left (the row, its primary key and the other tables' pages): {:.0f} bytes per patient\n",
                           static_cast<double>(file_bytes(db) - full_before) / writes);
  std::cout.flush();
  conn->release();
  pool->close();
}

void load(int writes) {
  auto host = testing::or_exit(testing::GatewayHost::create({.key = kKey, .file_name = "load.db"}), "gateway");
  auto pool = host->pool();
  testing::or_exit(patients::install_patient_indexes(pool), "indexes");
  main::CommandGateway& gateway = *host->gateway;

  constexpr int kCallers = 8, kInFlight = 16;
  std::atomic<int> failures{0}, acknowledged{0};
  std::mutex m;
  std::string first_error;
  const auto start = Steady::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      std::mutex lm;
      std::condition_variable cv;
      int in_flight = 0;
      for (int i = c; i < writes; i += kCallers) {
        {
          std::unique_lock lock(lm);
          cv.wait(lock, [&] { return in_flight < kInFlight; });
          ++in_flight;
        }
        auto in = sample_input(i);
        const std::string args = "{\"input\":" + json::dump(json::encode(in)) + "}";
        gateway.invoke("create_patient", args, [&](Result<std::string> r) {
          if (r) {
            ++acknowledged;
          } else {
            ++failures;
            std::lock_guard g(m);
            if (first_error.empty()) first_error = r.error();
          }
          std::lock_guard lock(lm);
          --in_flight;
          cv.notify_one();
        });
      }
      std::unique_lock lock(lm);
      cv.wait(lock, [&] { return in_flight == 0; });
    });
  }
  for (auto& t : callers) t.join();
  const double seconds = ms_since(start) / 1000;
  auto conn = pool->acquire();
  if (!conn) die(conn.error());
  auto& db = conn->get();
  const auto stored = scalar(db, "SELECT COUNT(*) FROM patients");
  const auto incomplete = scalar(
      db,
      "SELECT COUNT(*) FROM patients p WHERE (SELECT COUNT(*) FROM sync_changelog l WHERE l.entity_id = p.id AND "
      "l.entity_type = 'patient') <> 1 OR (SELECT COUNT(*) FROM audit_log a WHERE a.entity_type = 'patient' AND a.entity_id = p.id) <> 1");
  std::cout << fmt::format(
      "load: {} pipelined writes from {} callers in {:.1f} s ({:.0f}/s): {} acknowledged, {} failed{}; {} stored, {} "
      "without exactly one change-log and one audit row\n",
      writes, kCallers, seconds, writes / seconds, acknowledged.load(), failures.load(),
      first_error.empty() ? "" : " (first: " + first_error + ")", stored, incomplete);
  conn->release();
}

}  // namespace

int main(int argc, char** argv) {
  int writes = 2'000, load_writes = 50'000;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--writes=")) writes = std::max(1, std::atoi(argv[i] + 9));
    if (a.starts_with("--load=")) load_writes = std::max(0, std::atoi(argv[i] + 7));
  }
  Files f;
  cost(f, writes);
  if (load_writes > 0) load(load_writes);
  return 0;
}
