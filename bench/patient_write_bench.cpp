// What one registered patient costs to write and to keep, and whether many callers writing at once
// all get through.
//
// Cost: patients created by the `create_patient` command through the gateway, as the page creates
// them (row, field stamps, change log, audit, search index, in one transaction on the migrated file
// with the program's derived structures), and by the write path's function alone, against a plain
// INSERT of the same row into a `patients` table with the same definition and indexes on a raw
// SQLCipher handle; one transaction per row each, the order turning, --rounds=R (default 5) of
// --writes=N / R each (default 2,000), medians and the ratio per round. Then the file bytes each
// patient costs on both sides, each structure's pages, and each bookkeeping table's share (measured
// by emptying it and vacuuming).
//
// Load: --load=N writes (default 50,000) pipelined through the gateway by 8 callers, each keeping up
// to 16 requests in flight; counts the failures and checks that every acknowledged write has one
// change-log row and one audit row.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <vector>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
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
#include "app/modules.hpp"
#include "core/ids.hpp"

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

double load_average() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

// A raw SQLCipher file with the `patients` table and every index the program keeps on it, as the
// migrated file of `conn` declares them: the same row and the same indexes, nothing else.
db::Connection plain_twin(db::Connection& conn, const db::ConnectOptions& options) {
  auto plain = db::open_connection(options);
  if (!plain) die(plain.error());
  auto st = conn.prepare(
      "SELECT sql FROM sqlite_master WHERE tbl_name = 'patients' AND type IN ('table', 'index') AND sql IS NOT NULL "
      "ORDER BY type = 'index'");
  if (!st) die(st.error());
  int made = 0;
  for (;;) {
    auto row = st->step();
    if (!row) die(row.error());
    if (!*row) break;
    if (auto r = plain->exec(st->text(0)); !r) die(r.error());
    ++made;
  }
  if (made < 2) die("no patients table or indexes");
  return std::move(*plain);
}

std::string create_args(int i) { return "{\"input\":" + json::dump(json::encode(sample_input(i))) + "}"; }

void cost(int writes, int rounds) {
  // The program side is what the page does: the command through the gateway, on a file opened with
  // the program's derived structures; the write path's own function is timed on a second such file.
  auto host = testing::or_exit(testing::GatewayHost::create({.key = kKey, .file_name = "write.db"}), "gateway");
  auto direct = testing::or_exit(testing::GatewayHost::create({.key = kKey, .file_name = "direct.db"}), "gateway");
  for (auto* h : {host.get(), direct.get()})
    testing::or_exit(main::program_modules().install_derived(h->pool()), "derived structures");
  // What-if: KALVORO_BENCH_WHAT_IF="<statements>" runs them on both program files first.
  if (const char* sql = std::getenv("KALVORO_BENCH_WHAT_IF"); sql && *sql) {
    for (auto* h : {host.get(), direct.get()}) {
      auto c = h->pool()->acquire();
      if (!c) die(c.error());
      if (auto r = c->get().exec(sql); !r) die(r.error());
    }
    std::cout << "what-if: " << sql << "\n";
  }
  // What-if: KALVORO_BENCH_DROP_INDEXES=a,b drops those indexes on both program files first.
  if (const char* drop = std::getenv("KALVORO_BENCH_DROP_INDEXES")) {
    std::string names = drop;
    for (std::size_t at = 0; at < names.size();) {
      const auto comma = std::min(names.find(',', at), names.size());
      const std::string name = names.substr(at, comma - at);
      at = comma + 1;
      if (name.empty()) continue;
      for (auto* h : {host.get(), direct.get()}) {
        auto c = h->pool()->acquire();
        if (!c) die(c.error());
        if (auto r = c->get().exec("DROP INDEX " + name); !r) die(r.error());
      }
      std::cout << "what-if: dropped " << name << "\n";
    }
  }
  auto pool = host->pool();
  auto conn = pool->acquire();
  if (!conn) die(conn.error());
  auto plain = plain_twin(conn->get(), db::ConnectOptions{host->dir.path() / "plain.db", db::OpenMode::ReadWriteCreate, kKey});
  // Packed as the shares below are measured, so that the remainder compares like with like.
  if (auto r = conn->get().exec("VACUUM"); !r) die(r.error());
  const std::int64_t full_before = file_bytes(conn->get()), plain_before = file_bytes(plain);
  // Where each bookkeeping table ends before the writes: its share below is what the writes added,
  // not the rows the file held already (counting those made the remainder come out negative).
  std::map<std::string, std::int64_t> last_before;
  for (const char* table : {"field_timestamps", "sync_changelog", "audit_log", "patient_search", "patient_search_chars"})
    last_before[table] = scalar(conn->get(), fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", table));
  conn->release();

  const std::string insert =
      "INSERT INTO patients (id, first_name, last_name, email, phone, date_of_birth, gender, city, country, id_type, "
      "id_number, identifiers, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'MX', ?, ?, ?, 1, ?, ?)";
  auto raw_write = [&](int i) {
    const auto in = sample_input(i);
    const std::string now = "2026-01-01T00:00:00+00:00";
    if (auto b = plain.exec("BEGIN IMMEDIATE"); !b) die(b.error());
    auto st = plain.prepare_cached(insert);
    if (!st) die(st.error());
    st->bind_all(new_uuid_v4(), in.first_name, in.last_name, *in.email, *in.phone, *in.date_of_birth, *in.gender,
                 *in.city, *in.id_type, *in.id_number, *in.identifiers, now, now);
    if (auto r = st->run(); !r) die(r.error());
    if (auto c = plain.exec("COMMIT"); !c) die(c.error());
  };
  auto direct_pool = direct->pool();
  std::vector<double> ratios, direct_ratios, all_gateway, all_direct, all_raw;
  const int per_round = std::max(1, writes / rounds);
  int i = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> gateway_ms, direct_ms, raw_ms;
    for (int k = 0; k < per_round; ++k, ++i) {
      // The order turns with every write, so neither side always follows the other's commit.
      for (int side = 0; side < 3; ++side) {
        const int which = (side + i) % 3;
        auto t = Steady::now();
        if (which == 0) {
          testing::or_exit(host->call("create_patient", create_args(i)), "create_patient");
          gateway_ms.push_back(ms_since(t));
        } else if (which == 1) {
          auto made = patients::create_patient(*direct->ctx, direct_pool, sample_input(i), new_uuid_v4(),
                                               "2026-01-01T00:00:00+00:00");
          if (!made) die(made.error());
          direct_ms.push_back(ms_since(t));
        } else {
          raw_write(i);
          raw_ms.push_back(ms_since(t));
        }
      }
    }
    ratios.push_back(median(gateway_ms) / median(raw_ms));
    direct_ratios.push_back(median(direct_ms) / median(raw_ms));
    std::cout << fmt::format(
        "round {}: through the gateway {:.3f} ms, write path alone {:.3f} ms, plain insert {:.3f} ms: {:.2f}x "
        "({:.2f}x alone), load {:.1f}\n",
        round + 1, median(gateway_ms), median(direct_ms), median(raw_ms), ratios.back(), direct_ratios.back(),
        load_average());
    all_gateway.insert(all_gateway.end(), gateway_ms.begin(), gateway_ms.end());
    all_direct.insert(all_direct.end(), direct_ms.begin(), direct_ms.end());
    all_raw.insert(all_raw.end(), raw_ms.begin(), raw_ms.end());
  }
  std::cout << fmt::format(
      "one patient write ({} rounds of {}): through the gateway {:.3f} ms, write path alone {:.3f} ms, plain insert "
      "with the same indexes {:.3f} ms; median ratio per round {:.2f}x ({:.2f}x alone)\n",
      rounds, per_round, median(all_gateway), median(all_direct), median(all_raw), median(ratios),
      median(direct_ratios));

  const int made = per_round * rounds;
  // Pages each transaction wrote, counted by the engine on the connection that wrote them.
  auto pages_written = [](db::Connection& c) {
    int current = 0, high = 0;
    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &high, 0);
    return current;
  };
  if (auto dc = direct_pool->acquire(); dc) {
    std::cout << fmt::format("pages written per write: write path {:.1f} (on the connection it used), plain insert {:.1f}\n",
                             static_cast<double>(pages_written(dc->get())) / made,
                             static_cast<double>(pages_written(plain)) / made);
  }
  conn = pool->acquire();
  if (!conn) die(conn.error());
  auto& db = conn->get();
  const double full_per = static_cast<double>(file_bytes(db) - full_before) / made;
  const double plain_per = static_cast<double>(file_bytes(plain) - plain_before) / made;
  std::cout << fmt::format("bytes per created patient: {:.0f} with bookkeeping, {:.0f} for the row and its indexes\n",
                           full_per, plain_per);
  std::cout << fmt::format("  field stamp rows per patient: {:.1f}\n",
                           static_cast<double>(scalar(db, "SELECT COUNT(*) FROM field_timestamps")) / made);
  // Each structure's pages, where the build has the page statistics table.
  if (auto st = db.prepare("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC"); st) {
    std::cout << "  pages per structure (dbstat), bytes per patient:\n";
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      const double per = static_cast<double>(st->int64(1)) / made;
      if (per >= 1) std::cout << fmt::format("    {}: {:.0f}\n", st->text(0), per);
    }
  }
  // Each family's share: remove the rows the writes made, vacuum, and see what the file gives back.
  auto made_since = [&](const std::string& table) {
    return fmt::format("DELETE FROM {} WHERE rowid > {}", table, last_before.at(table));
  };
  (void)db.exec("DROP TRIGGER IF EXISTS patient_search_delete");
  const std::vector<std::pair<std::string, std::string>> shares = {
      {"field_timestamps", made_since("field_timestamps")},
      {"sync_changelog", made_since("sync_changelog")},
      {"audit_log", made_since("audit_log")},
      {"patient_search (search index)", made_since("patient_search")},
      {"patient_search_chars (character masks)", made_since("patient_search_chars")},
      {"idx_patients_live_name", "DROP INDEX idx_patients_live_name"},
      {"idx_patients_archived_changed", "DROP INDEX idx_patients_archived_changed"},
  };
  for (const auto& [name, sql] : shares) {
    (void)db.exec("VACUUM");
    const auto before = file_bytes(db);
    if (auto r = db.exec(sql); !r) die(r.error());
    (void)db.exec("VACUUM");
    std::cout << fmt::format("  {}: {:.0f} bytes per patient\n", name,
                             static_cast<double>(before - file_bytes(db)) / made);
  }
  std::cout << fmt::format("  left (the row, its primary key and the other tables' pages): {:.0f} bytes per patient\n",
                           static_cast<double>(file_bytes(db) - full_before) / made);
  std::cout.flush();
  conn->release();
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
  int rounds = 5;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--rounds=")) rounds = std::max(1, std::atoi(argv[i] + 9));
  cost(writes, rounds);
  if (load_writes > 0) load(load_writes);
  return 0;
}
