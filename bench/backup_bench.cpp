// Backing up and restoring a practice at ten-year size against the same steps done by hand on a raw
// SQLCipher handle of the same file, in the same run:
//
// - write, per round: a destination backup (integrity check, encrypted export under a temporary
//   name, flush, SHA-256, manifest, renames) against the raw floor: `PRAGMA integrity_check`,
//   `sqlcipher_export` into a new encrypted file, fsync, SHA-256 of the copy, one after the other.
//   The raw handle gets the best settings plain SQL has for these steps (a page cache that holds
//   the file for the check and for the copy, no journal on the new file); the ratio is per round,
//   the two sides alternating which goes first, and the figures are medians;
// - peak memory: the growth of the process's peak resident set during one backup and during the
//   raw steps (the peak is reset through /proc/self/clear_refs before each);
// - verify and restore: a backup in the backups folder checked against its manifest (size and
//   SHA-256), staged (manifest check, safety copy, marker) and applied as at the next start
//   (SHA-256, integrity check, re-encryption, swap); the restored file opened again must hold the
//   same rows, table by table, as the practice before;
// - responsiveness: an indexed read on the live pool while a backup runs, against the same reads idle;
// - with KALVORO_BENCH_BACKUP_REFERENCE=1, once each: the raw steps with the pools' ordinary 32 MB
//   cache and a journaled copy (what the backup did before), and with a 256 MB cache.
//
// The practice is generated once per run into a temporary folder (removed at exit);
// KALVORO_BENCH_BACKUP_SCALE sets its size (1.0: about 40,000 patients and 400,000 appointments
// with their field stamps; 3.2 is about 1.1 GB) and KALVORO_BENCH_BACKUP_ROUNDS the rounds (5).
// Copies are removed once measured; the run needs about five times the practice in free disk space.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "core/app_context.hpp"
#include "core/hash.hpp"
#include "database/active_database.hpp"
#include "database/encryption.hpp"
#include "database/open.hpp"
#include "domains/backup/backup.hpp"
#include "store/connect.hpp"
#include "support/practice_file.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::db;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "backup_bench: " << what << "\n";
  std::exit(1);
}

double seconds_since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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

// The whole file in the cache, as the backup sizes it.
long whole_file_cache_kib() {
  std::error_code ec;
  const auto bytes = fs::file_size(practice().file, ec);
  return static_cast<long>(std::max<std::uint64_t>(32 * 1024, (bytes + bytes / 16) / 1024));
}

std::string sha256_of(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + p.string());
  Sha256Hasher h;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) die("read " + p.string());
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.finish_hex();
}

struct RawSteps {
  double check = 0, exporting = 0, flush = 0, digest = 0;
  double total() const { return check + exporting + flush + digest; }
};

// The floor: the backup's steps by hand on a raw handle of the same file.
RawSteps raw_steps(const fs::path& dir, long cache_kib, bool tuned_copy = true) {
  auto& p = practice();
  RawSteps s;
  auto t0 = Steady::now();
  {
    auto options = p.bare_options();
    options.mode = OpenMode::ReadOnly;
    options.cache_kib = static_cast<int>(cache_kib);
    auto c = open_connection(options);
    if (!c) die(c.error());
    auto v = c->query_value("PRAGMA integrity_check");
    if (!v || !*v || !std::holds_alternative<std::string>(**v) || std::get<std::string>(**v) != "ok")
      die("raw integrity_check did not answer ok");
  }
  s.check = seconds_since(t0);
  const auto target = dir / "raw.db";
  t0 = Steady::now();
  {
    auto c = open_connection(p.bare_options());
    if (!c) die(c.error());
    std::ofstream(target, std::ios::binary).flush();
    if (auto r = c->exec("ATTACH DATABASE '" + target.string() + "' AS bkp"); !r) die(r.error());
    if (tuned_copy) {
      if (auto r = c->exec("PRAGMA bkp.cache_size = -" + std::to_string(cache_kib) +
                           "; PRAGMA bkp.journal_mode = OFF; PRAGMA bkp.synchronous = OFF");
          !r)
        die(r.error());
    }
    if (auto r = c->exec("SELECT sqlcipher_export('bkp')"); !r) die(r.error());
    if (auto r = c->exec("DETACH DATABASE bkp"); !r) die(r.error());
  }
  s.exporting = seconds_since(t0);
  t0 = Steady::now();
  {
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) die("fsync");
    ::close(fd);
  }
  s.flush = seconds_since(t0);
  t0 = Steady::now();
  (void)sha256_of(target);
  s.digest = seconds_since(t0);
  return s;
}

DestinationBackup backup_into(const fs::path& dir) {
  auto& p = practice();
  auto made = write_destination_backup(*p.ctx, live().pool, dir, p.org + ".db", 0, nullptr, current_backup_schema_version());
  if (!made) die(made.error());
  return *made;
}

// Peak resident set (VmHWM) and current (VmRSS) in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}
// Freed heap is handed back first, so growth is not hidden in pages left behind before.
template <class F>
long peak_growth_kb(F work) {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kb("VmRSS:");
  work();
  return status_kb("VmHWM:") - before;
}

// Rows per table of the file at `path` (a plain handle with the device's key).
std::map<std::string, std::int64_t> row_counts(const ConnectOptions& options) {
  auto c = open_connection(options);
  if (!c) die(c.error());
  std::vector<std::string> tables;
  {
    auto st = c->prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    if (!st) die(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) die(row.error());
      if (!*row) break;
      tables.push_back(st->text(0));
    }
  }
  std::map<std::string, std::int64_t> out;
  for (const auto& t : tables) {
    auto v = c->query_value("SELECT COUNT(*) FROM \"" + t + "\"");
    if (!v || !*v) die("count " + t);
    out[t] = std::get<std::int64_t>(**v);
  }
  return out;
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
  while (!done || !busy) {
    const auto t0 = Steady::now();
    {
      auto c = live().pool->acquire();
      if (!c) die(c.error());
      auto v = c->get().query_value("SELECT COUNT(*) FROM appointments WHERE patient_id = ?", "p" + std::to_string(ms.size() % 1000));
      if (!v) die(v.error());
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!busy && ms.size() >= 400) break;
  }
  if (runner.joinable()) runner.join();
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main() {
  const int rounds = std::max(1, std::getenv("KALVORO_BENCH_BACKUP_ROUNDS") ? std::atoi(std::getenv("KALVORO_BENCH_BACKUP_ROUNDS")) : 5);
  auto& p = practice();
  live();
  std::error_code ec;
  const auto file_bytes = fs::file_size(p.file, ec);
  const long cache_kib = whole_file_cache_kib();
  std::cout << std::fixed << std::setprecision(2) << "practice file: " << file_bytes / 1e6 << " MB (scale "
            << (std::getenv("KALVORO_BENCH_BACKUP_SCALE") ? std::getenv("KALVORO_BENCH_BACKUP_SCALE") : "1.0")
            << "), rounds: " << rounds << "\n";

  if (std::getenv("KALVORO_BENCH_BACKUP_REFERENCE")) {
    struct Reference {
      const char* what;
      long cache_kib;
      bool tuned_copy;
    };
    for (const Reference& r : {Reference{"the pools' 32 MB cache and a journaled copy (as before)", 32 * 1024, false},
                               Reference{"a 256 MB cache, unjournaled copy", 256 * 1024, true}}) {
      const auto s = raw_steps(scratch("reference"), r.cache_kib, r.tuned_copy);
      fs::remove_all(p.root / "reference");
      std::cout << "reference, raw steps with " << r.what << ": check " << s.check << " s, export " << s.exporting
                << " s, flush " << s.flush << " s, digest " << s.digest << " s, total " << s.total() << " s\n"
                << std::flush;
    }
  }

  std::vector<double> project, raw, ratios, check, exporting, flush, digest;
  for (int round = 0; round < rounds; ++round) {
    RawSteps s;
    double t = 0;
    auto run_raw = [&] {
      s = raw_steps(scratch("raw"), cache_kib);
      fs::remove_all(p.root / "raw");
    };
    auto run_project = [&] {
      auto dir = scratch("dest");
      const auto t0 = Steady::now();
      (void)backup_into(dir);
      t = seconds_since(t0);
      fs::remove_all(dir);
    };
    if (round % 2 == 0) {
      run_raw();
      run_project();
    } else {
      run_project();
      run_raw();
    }
    project.push_back(t);
    raw.push_back(s.total());
    ratios.push_back(t / s.total());
    check.push_back(s.check);
    exporting.push_back(s.exporting);
    flush.push_back(s.flush);
    digest.push_back(s.digest);
    std::cout << "round " << round + 1 << ": backup " << t << " s, raw " << s.total() << " s (check " << s.check
              << ", export " << s.exporting << ", flush " << s.flush << ", digest " << s.digest << "), ratio "
              << t / s.total() << "\n"
              << std::flush;
  }
  std::cout << "medians: backup " << median(project) << " s, raw floor " << median(raw) << " s (check "
            << median(check) << ", export " << median(exporting) << ", flush " << median(flush) << ", digest "
            << median(digest) << "), ratio per round " << median(ratios) << "\n";

  const long raw_kb = peak_growth_kb([&] { (void)raw_steps(scratch("raw"), cache_kib); });
  fs::remove_all(p.root / "raw");
  const long backup_kb = peak_growth_kb([] { (void)backup_into(scratch("dest")); });
  fs::remove_all(p.root / "dest");
  std::cout << "peak resident growth: backup " << backup_kb / 1024 << " MB, raw steps " << raw_kb / 1024
            << " MB, ratio " << (raw_kb > 0 ? static_cast<double>(backup_kb) / raw_kb : 0.0) << "\n";

  // Verify a backup against its manifest and restore it.
  {
    const auto before = row_counts(p.bare_options());
    auto dir = backups_dir(*p.ctx);
    if (!dir) die(dir.error());
    const auto made = backup_into(*dir);
    auto t0 = Steady::now();
    auto manifest = read_manifest_beside(made.path);
    if (!manifest || !*manifest) die("the backup has no manifest");
    if ((*manifest)->size_bytes != fs::file_size(made.path) || (*manifest)->sha256 != sha256_of(made.path))
      die("the backup does not match its manifest");
    const double verify = seconds_since(t0);
    t0 = Steady::now();
    auto staged = stage_restore(*p.ctx, live().active, live().pools, made.filename, true);
    if (!staged) die(staged.error());
    const double stage = seconds_since(t0);
    live().close();
    t0 = Steady::now();
    auto applied = apply_pending_restore_files(*p.ctx);
    if (!applied || !*applied) die(applied ? std::string("nothing was staged") : std::string(applied.error()));
    const double apply = seconds_since(t0);
    live().open();
    const auto after = row_counts(p.bare_options());
    if (after != before) die("the restored file does not hold the practice's rows");
    std::int64_t rows = 0;
    for (const auto& [_, n] : after) rows += n;
    std::cout << "verify and restore of a " << made.size_bytes / 1e6 << " MB backup: manifest size and SHA-256 match ("
              << verify << " s), staged in " << stage << " s, applied in " << apply << " s; the restored file holds the same "
              << rows << " rows in " << after.size() << " tables\n";
    for (const auto& e : fs::directory_iterator(*dir)) fs::remove_all(e.path());
  }

  const auto idle = read_latency(nullptr);
  const auto during = read_latency([] { (void)backup_into(scratch("dest")); });
  fs::remove_all(p.root / "dest");
  std::cout << "indexed read on the live pool, median/max ms: idle " << idle.first << "/" << idle.second
            << ", during a backup " << during.first << "/" << during.second << "\n";
  return 0;
}
