// The first start after an upgrade: an encrypted practice whose stock ledger is still in the layout
// without checks (2,000,000 movements by default, KALVORO_BENCH_MIGRATION_MOVEMENTS) beside a
// practice's patients, visits, notes, change log and field stamps (KALVORO_BENCH_MIGRATION_SCALE,
// see support/practice_file), opened the way the program opens it: key, migrations, derived
// structures. Against it, on the same file and in the same run, the best plain SQL for the same
// result: one copy of the ledger into its checked table, its indexes after the data, the two later
// columns, in one transaction. Every round works on a fresh copy of the generated file; rounds
// alternate which side goes first (KALVORO_BENCH_MIGRATION_ROUNDS, 5 by default). Prints each side's
// time and peak memory growth per round, the per-round ratio, their medians, and the slowest steps
// of the last round (from the progress events the page gets).
//
//   KALVORO_BENCH_MIGRATION_DIGEST=1  one upgrade, then a digest of the stock tables it left (to
//                                     compare two builds on the same generated file)
//   KALVORO_BENCH_MIGRATION_HOST=1    the real headless host instead, under dbus-run-session and
//                                     tests/support/with-keyring.sh: a start until its start-up
//                                     answer, a start left at step KALVORO_BENCH_MIGRATION_LEAVE_AT
//                                     (69 by default) by closing its input, and the start after it

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/database.hpp"
#include "support/host_process.hpp"
#include "core/events.hpp"
#include "core/keyring.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "store/connect.hpp"
#include "support/practice_file.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::db;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "migrations_bench: " << what << "\n";
  std::exit(1);
}

void must(Status s) {
  if (!s) die(s.error());
}

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// Peak resident growth of whatever runs between reset_peak() and peak_growth_mib().
long resident_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string_view(field).size());
  }
  return 0;
}
long baseline_kib = 0;
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  baseline_kib = resident_kib("VmRSS:");
}
double peak_growth_mib() { return (resident_kib("VmHWM:") - baseline_kib) / 1024.0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Puts the generated practice's ledger back in its old shape and fills it: 500 items (plus movements
// of three items deleted outright), one movement in fifty of a type the checked ledger does not know,
// one in a hundred negative, receipts of 2,000 received purchase orders in the old note form.
void make_legacy(bench::PracticeFile& practice, long movements) {
  auto c = open_connection(practice.bare_options());
  if (!c) die(c.error());
  Connection& db = *c;
  must(db.exec(R"(PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY; PRAGMA cache_size = -200000;
PRAGMA foreign_keys = OFF;
DROP TABLE inventory_transactions;
CREATE TABLE inventory_transactions (
  id TEXT PRIMARY KEY, item_id TEXT NOT NULL, transaction_type TEXT NOT NULL, quantity REAL NOT NULL,
  reference_type TEXT, reference_id TEXT, notes TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE);
CREATE INDEX idx_inv_trans_item ON inventory_transactions(item_id);
CREATE INDEX idx_inv_trans_type ON inventory_transactions(transaction_type);
CREATE INDEX idx_inv_trans_date ON inventory_transactions(created_at);
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
INSERT INTO purchase_orders (id, vendor, status, lines, created_at, updated_at)
SELECT printf('po-%04d', i), printf('Proveedor %d', i % 40), 'received',
  printf('[{"item_id":"i%d","quantity":10}]', i % 500), datetime('2016-01-01', '+' || i || ' days'),
  datetime('2016-01-01', '+' || i || ' days') FROM n;)"));
  must(db.execute(R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1)
INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, notes, created_at)
SELECT printf('%08x-%04x-mv', (i * 2654435761) % 4294967296, i % 65536),
  CASE WHEN i % 100000 = 3 THEN printf('gone-%d', i % 3) ELSE printf('i%d', i % 500) END,
  CASE WHEN i % 50 = 0 THEN 'transfer' WHEN i % 3 = 0 THEN 'use' ELSE 'add' END,
  CASE WHEN i % 100 = 7 THEN -1.5 ELSE (i % 17) + 0.5 END,
  CASE WHEN i % 3 = 0 THEN 'appointment' END,
  CASE WHEN i % 3 = 0 THEN printf('a%d', i % 400000) END,
  CASE WHEN i % 1000 = 1 THEN printf('Received PO (Proveedor %d)', (i / 1000) % 40)
       WHEN i % 4 = 0 THEN 'nota ' || i END,
  strftime('%Y-%m-%d %H:%M:%S', '2016-01-01', '+' || (i * 157 / 1000) || ' seconds')
FROM n)",
                  movements));
  must(db.exec("COMMIT; PRAGMA foreign_keys = ON; PRAGMA user_version = 0;"));
}

fs::path fresh_copy(const bench::PracticeFile& practice, const fs::path& legacy, const std::string& name) {
  const fs::path dst = practice.ctx->paths.data_dir / name;
  std::error_code ec;
  fs::remove(dst, ec);
  for (const char* tail : {"-wal", "-shm", "-journal"}) fs::remove(dst.string() + tail, ec);
  fs::copy_file(legacy, dst, fs::copy_options::overwrite_existing);
  // The copy must come from the disk's cache, as the program's own file would: read it once.
  std::ifstream warm(dst, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (warm.read(buf.data(), static_cast<std::streamsize>(buf.size())) || warm.gcount() > 0) {
  }
  return dst;
}

struct StepTimes {
  std::mutex m;
  Steady::time_point last = Steady::now();
  std::string last_name = "open";
  std::map<std::string, double> took;
  void mark(const std::string& next) {
    std::lock_guard lock(m);
    const auto now = Steady::now();
    took[last_name] += std::chrono::duration<double>(now - last).count();
    last = now;
    last_name = next;
  }
};

// A digest of what the upgrade leaves in the stock tables: every ledger row with its rowid, the
// purchase orders, the items without their clock-dependent stamps, and the tables' schema, so that
// two builds can be compared on the same legacy file (KALVORO_BENCH_MIGRATION_DIGEST=1).
std::string stock_digest(const bench::PracticeFile& practice, const fs::path& file) {
  auto options = practice.bare_options();
  options.path = file;
  auto c = open_connection(options);
  if (!c) die(c.error());
  std::uint64_t h = 1469598103934665603ULL;
  long rows = 0;
  auto feed = [&](std::string_view bytes) {
    for (unsigned char ch : bytes) h = (h ^ ch) * 1099511628211ULL;
    h = (h ^ 0xff) * 1099511628211ULL;
  };
  for (const char* sql :
       {"SELECT name, sql FROM sqlite_master WHERE tbl_name IN ('inventory_transactions', 'inventory_items', "
        "'purchase_orders') ORDER BY name",
        "SELECT rowid, * FROM inventory_transactions ORDER BY rowid",
        "SELECT rowid, * FROM purchase_orders ORDER BY rowid",
        "SELECT rowid, id, name, quantity_in_stock, is_active, is_deleted, reserved_quantity FROM inventory_items "
        "ORDER BY rowid"}) {
    auto st = c->prepare(sql);
    if (!st) die(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) die(row.error());
      if (!*row) break;
      ++rows;
      for (int i = 0; i < st->column_count(); ++i) {
        const Value v = st->value(i);
        feed(std::to_string(v.index()));
        if (std::holds_alternative<std::int64_t>(v)) feed(std::to_string(std::get<std::int64_t>(v)));
        else if (std::holds_alternative<double>(v)) feed(fmt::format("{:a}", std::get<double>(v)));
        else if (std::holds_alternative<std::string>(v)) feed(std::get<std::string>(v));
        else if (!std::holds_alternative<Null>(v)) feed(st->text(i));
      }
    }
  }
  return fmt::format("{:016x} over {} rows", h, rows);
}

long count_rows(const bench::PracticeFile& practice, const fs::path& file, const char* sql) {
  auto options = practice.bare_options();
  options.path = file;
  auto c = open_connection(options);
  if (!c) die(c.error());
  auto v = c->query_value(sql);
  if (!v || !*v || !std::holds_alternative<std::int64_t>(**v)) die(std::string("cannot read ") + sql);
  return static_cast<long>(std::get<std::int64_t>(**v));
}

// Starts the host on a fresh copy; asks for the start-up error, which is answered once the start has
// ended. With `leave_at_step`, input is closed when that step's progress arrives instead.
void host_round(bench::PracticeFile& practice, const fs::path& legacy, bool fresh, int leave_at_step) {
  const fs::path root = practice.root / "host";
  const fs::path data = root / "data" / "com.talmerin.kalvoro";
  fs::create_directories(data);
  if (fresh) {
    std::error_code ec;
    for (const char* tail : {"", "-journal", "-wal", "-shm"}) fs::remove(data.string() + "/personal.db" + tail, ec);
    fs::copy_file(legacy, data / "personal.db", fs::copy_options::overwrite_existing);
  }
  // The real headless host on a copy of the legacy file, with the session's Secret Service holding the
  // key (run under dbus-run-session and tests/support/with-keyring.sh).
  std::vector<std::string> keyring_env;
  for (const char* keep : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    if (const char* v = std::getenv(keep)) keyring_env.push_back(std::string(keep) + "=" + v);
  }
  bench::HostProcess host("migrations_bench", root, std::move(keyring_env));
  std::string line;
  int progress = 0;
  if (leave_at_step > 0) {
    while (host.read_line(line)) {
      if (line.find("db://migration-progress") != std::string::npos &&
          line.find(fmt::format("\"current\":{},", leave_at_step)) != std::string::npos)
        break;
    }
    const double at = seconds_since(host.started);
    const double exit = host.close_and_wait();
    std::cout << fmt::format("host: input closed at step {} after {:.2f} s; the host ended {:.2f} s later (status {})\n",
                             leave_at_step, at, exit, host.status);
    return;
  }
  host.send(R"({"id":1,"cmd":"get_startup_error"})");
  std::string answer;
  while (host.read_line(line)) {
    if (line.find("db://migration-progress") != std::string::npos) ++progress;
    if (line.rfind("{\"id\":1,", 0) == 0) {
      answer = line;
      break;
    }
  }
  const double ready = seconds_since(host.started);
  const double exit = host.close_and_wait();
  const long moved = count_rows(practice, data / "personal.db", "SELECT COUNT(*) FROM inventory_transactions");
  const long version = count_rows(practice, data / "personal.db", "PRAGMA user_version");
  std::cout << fmt::format("host: ready after {:.2f} s with {} progress events, answer {}; exit {:.2f} s; "
                           "user_version {}, {} movements; load {:.1f}\n",
                           ready, progress, answer, exit, version, moved, load_average());
}

// The program's own opening on `org`'s file: answers seconds.
double program_side(bench::PracticeFile& practice, const std::string& org, StepTimes& steps) {
  steps.last = Steady::now();
  steps.last_name = "key and open";
  practice.ctx->events = std::make_shared<CallbackEventSink>([&](std::string_view name, const nlohmann::ordered_json& p) {
    if (name == migrations::kProgressEvent) {
      std::string label = p.value("name", std::string{});
      if (p.contains("current")) label = fmt::format("{:02d} {}", p["current"].get<int>(), label);
      steps.mark(label);
    }
  });
  ActiveDatabase active;
  DatabasePool pools;
  const auto t = Steady::now();
  auto pool = open_and_initialize_database(*practice.ctx, active, pools, org, main::program_opening_services());
  const double took = seconds_since(t);
  steps.mark("end");
  if (!pool) die(pool.error());
  (*pool)->close();
  practice.ctx->events.reset();
  return took;
}

// The same copies in plain SQL on a bare connection: answers seconds.
double raw_side(const bench::PracticeFile& practice, const fs::path& file) {
  auto options = practice.bare_options();
  options.path = file;
  auto c = open_connection(options);
  if (!c) die(c.error());
  Connection& db = *c;
  const auto t = Steady::now();
  must(db.exec(R"(PRAGMA foreign_keys = OFF;
BEGIN;
INSERT OR IGNORE INTO inventory_items (id, name, quantity_in_stock, is_active, is_deleted)
  SELECT DISTINCT item_id, 'Unknown item', 0, 0, 1 FROM inventory_transactions;
CREATE TABLE ledger_new (
  id TEXT PRIMARY KEY, item_id TEXT NOT NULL,
  transaction_type TEXT NOT NULL CHECK (transaction_type IN ('initial', 'add', 'restock', 'return', 'remove', 'use', 'waste', 'expired', 'adjustment', 'unknown')),
  quantity REAL NOT NULL CHECK (quantity >= 0), reference_type TEXT, reference_id TEXT, notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0, last_modified_device TEXT, is_sample INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT, location_id TEXT, lot_id TEXT, applied_quantity REAL, receipt_id TEXT, completion_id TEXT,
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE,
  FOREIGN KEY (location_id) REFERENCES inventory_locations(id) ON DELETE SET NULL,
  FOREIGN KEY (lot_id) REFERENCES inventory_lots(id) ON DELETE SET NULL);
INSERT INTO ledger_new (id, item_id, transaction_type, quantity, reference_type, reference_id, notes, created_at, updated_at)
SELECT id, item_id,
  CASE WHEN transaction_type IN ('initial', 'add', 'restock', 'return', 'remove', 'use', 'waste', 'expired', 'adjustment', 'unknown') THEN transaction_type ELSE 'unknown' END,
  MAX(0, quantity), reference_type, reference_id,
  CASE WHEN transaction_type IN ('initial', 'add', 'restock', 'return', 'remove', 'use', 'waste', 'expired', 'adjustment', 'unknown') THEN notes
       ELSE TRIM(COALESCE(notes, '') || ' [unrecognised movement type: ' || transaction_type || ']') END,
  created_at, created_at
FROM inventory_transactions ORDER BY rowid;
DROP TABLE inventory_transactions;
ALTER TABLE ledger_new RENAME TO inventory_transactions;
CREATE INDEX idx_inv_trans_date ON inventory_transactions(created_at);
CREATE INDEX idx_inv_trans_item ON inventory_transactions(item_id);
CREATE INDEX idx_inv_trans_item_created ON inventory_transactions(item_id, created_at);
CREATE INDEX idx_inv_trans_lot ON inventory_transactions(lot_id);
CREATE INDEX idx_inv_trans_type ON inventory_transactions(transaction_type);
CREATE INDEX idx_inv_trans_reference ON inventory_transactions(reference_id);
CREATE INDEX idx_inv_trans_ref_completion ON inventory_transactions(reference_type, reference_id, completion_id);
COMMIT;
PRAGMA foreign_keys = ON;)"));
  return seconds_since(t);
}

}  // namespace

int main() {
  const long movements = env_long("KALVORO_BENCH_MIGRATION_MOVEMENTS", 2'000'000);
  const long rounds = std::max(1L, env_long("KALVORO_BENCH_MIGRATION_ROUNDS", 5));
  if (!std::getenv("KALVORO_BENCH_MIGRATION_SCALE")) ::setenv("KALVORO_BENCH_MIGRATION_SCALE", "1.25", 1);
  bench::PracticeFile practice("migrations_bench", "kalvoro-mig-bench", "KALVORO_BENCH_MIGRATION_SCALE");
  const auto made = Steady::now();
  {
    // Once through the program, so that what every opening derives from the generated rows is in
    // place before the ledger goes back to its old shape: the rounds then time the upgrade alone.
    ActiveDatabase active;
    DatabasePool pools;
    auto pool = open_and_initialize_database(*practice.ctx, active, pools, practice.org, main::program_opening_services());
    if (!pool) die(pool.error());
    (*pool)->close();
  }
  make_legacy(practice, movements);
  const fs::path legacy = practice.root / "legacy.db";
  fs::rename(practice.file, legacy);
  std::error_code ec;
  std::cout << fmt::format("legacy practice: {} movements, {} MB encrypted, ledger made in {:.1f} s; load {:.1f}\n",
                           movements, fs::file_size(legacy, ec) / (1024 * 1024), seconds_since(made), load_average());

  if (std::getenv("KALVORO_BENCH_MIGRATION_HOST")) {
    // The generator's key into the session's keyring, where the host looks for it.
    auto key = practice.ctx->keyring->get(crypto::kAppService, kDatabaseKeyAccount);
    if (!key) die("no generated key");
    auto session = crypto::make_secret_service_keyring();
    if (!session->set(crypto::kAppService, kDatabaseKeyAccount, *key)) die("cannot store the key in the session keyring");
    const int leave_at = static_cast<int>(env_long("KALVORO_BENCH_MIGRATION_LEAVE_AT", 69));
    host_round(practice, legacy, true, 0);
    host_round(practice, legacy, true, leave_at);
    host_round(practice, legacy, false, 0);
    (void)session->remove(crypto::kAppService, kDatabaseKeyAccount);
    return 0;
  }
  if (std::getenv("KALVORO_BENCH_MIGRATION_DIGEST")) {
    StepTimes ignored;
    fresh_copy(practice, legacy, practice.org + ".db");
    const double took = program_side(practice, practice.org, ignored);
    std::cout << fmt::format("upgraded in {:.2f} s; stock tables digest {}\n", took,
                             stock_digest(practice, practice.ctx->paths.data_dir / (practice.org + ".db")));
    return 0;
  }
  std::vector<double> program, raw, ratio, program_peak, raw_peak;
  StepTimes steps;
  for (long round = 0; round < rounds; ++round) {
    double p = 0, r = 0, pp = 0, rp = 0;
    auto run_program = [&] {
      steps.took.clear();
      fresh_copy(practice, legacy, practice.org + ".db");
      reset_peak();
      p = program_side(practice, practice.org, steps);
      pp = peak_growth_mib();
    };
    auto run_raw = [&] {
      const fs::path file = fresh_copy(practice, legacy, "raw.db");
      reset_peak();
      r = raw_side(practice, file);
      rp = peak_growth_mib();
    };
    if (round % 2 == 0) {
      run_program();
      run_raw();
    } else {
      run_raw();
      run_program();
    }
    program.push_back(p);
    raw.push_back(r);
    ratio.push_back(p / r);
    program_peak.push_back(pp);
    raw_peak.push_back(rp);
    std::cout << fmt::format("round {}: program {:.2f} s (peak +{:.0f} MiB), raw {:.2f} s (peak +{:.0f} MiB), {:.2f}x; load {:.1f}\n",
                             round + 1, p, pp, r, rp, p / r, load_average())
              << std::flush;
  }
  std::cout << fmt::format("median of {}: program {:.2f} s, raw {:.2f} s, per-round ratio {:.2f}x; peak +{:.0f} / +{:.0f} MiB\n",
                           rounds, median(program), median(raw), median(ratio), median(program_peak), median(raw_peak));
  std::vector<std::pair<double, std::string>> slow;
  for (const auto& [name, took] : steps.took) slow.emplace_back(took, name);
  std::sort(slow.rbegin(), slow.rend());
  std::cout << "slowest parts of the last program round:\n";
  for (std::size_t i = 0; i < std::min<std::size_t>(slow.size(), 12); ++i)
    std::cout << fmt::format("  {:8.3f} s  {}\n", slow[i].first, slow[i].second);
  return 0;
}
