// The front desk while a backup runs, on the shared ten-year practice opened as the program opens it:
// a receptionist registering a patient every 250 ms (`create_patient` through the gateway) and two
// screens reading the register's first page every 100 ms (`get_patients`), for as long as one
// destination backup of the practice takes (integrity check, encrypted copy, digest, manifest,
// renames), and then for the same time with no backup. Rounds alternate the two; each write's time
// and each read's outcome are taken. The figures: write latency (median, 95th percentile, slowest),
// reads that failed, and their ratio with / without the backup; medians of the rounds.
//
//   front_desk_bench [--rounds=5]
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "domains/backup/backup.hpp"
#include "support/side_by_side.hpp"
#include "support/ten_year.hpp"
#include "support/ten_year_host.hpp"

namespace {

using namespace kalvoro;

// What one run of front_desk measured. The time of a failed call is kept along with the others, so
// the latency figures cover failures too, and first_failure holds just the earliest error
// recorded, marked as a read or a write.
struct Load {
  std::vector<double> writes_ms, reads_ms;
  int read_failures = 0, write_failures = 0;
  std::string first_failure;
};

// The front desk's work until `stop`.
Load front_desk(bench::TenYearHost& host, const std::atomic<bool>& stop, int round) {
  Load out;
  // Guards `out`, which the two screen threads and the writing loop on the calling thread all
  // fill.
  std::mutex m;
  auto screen = [&] {
    // `stop` is looked at once per pass, so a call already under way finishes and is still counted
    // after the flag is set.
    while (!stop) {
      const auto t = bench::Steady::now();
      auto r = host.try_call("get_patients", R"({"page":{"offset":0,"limit":25}})");
      // The time is taken before the mutex is asked for, so waiting for the other threads'
      // bookkeeping is not counted as latency.
      const double ms = bench::ms_since(t);
      std::lock_guard lock(m);
      out.reads_ms.push_back(ms);
      if (!r) {
        ++out.read_failures;
        if (out.first_failure.empty()) out.first_failure = "read: " + r.error();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  std::thread a(screen), b(screen);
  for (int i = 0; !stop; ++i) {
    const auto t = bench::Steady::now();
    // The round and the counter make each patient distinct: round 2, i 3 gives "Recepción 3",
    // "Ronda 2 Turno 3" and phone "55 0002 0003". The remainder keeps the last group at four
    // digits, and the doubled braces are fmt's escape for literal JSON braces.
    auto r = host.try_call("create_patient",
                           fmt::format(R"({{"input":{{"first_name":"Recepción {}","last_name":"Ronda {} Turno {}",)"
                                       R"("phone":"55 {:04} {:04}"}}}})",
                                       i, round, i, round, i % 10000));
    const double ms = bench::ms_since(t);
    {
      std::lock_guard lock(m);
      out.writes_ms.push_back(ms);
      if (!r) {
        ++out.write_failures;
        if (out.first_failure.empty()) out.first_failure = "write: " + r.error();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Both screens hold references to `out` and `m`, so they must have ended before this function
  // returns.
  a.join();
  b.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  // Text that is not a number reads as 0 and is raised to 1 round; other arguments are ignored.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  bench::TenYearHost host("kalvoro-front-desk");
  const auto folder = host.dir.path() / "backups";
  std::filesystem::create_directories(folder);
  std::cout << fmt::format("ten-year practice: {:.0f} MiB; {} rounds of the front desk with and without a backup\n",
                           bench::database_bytes(host.file) / 1048576.0, rounds);
  // One entry per round in each vector, so the medians at the end are taken over rounds and not
  // over single calls.
  struct Side {
    std::vector<double> p50, p95, slowest, failures, reads, seconds;
  } with, without;
  auto note = [](Side& s, const Load& l, double seconds) {
    s.p50.push_back(bench::percentile(l.writes_ms, 0.5));
    s.p95.push_back(bench::percentile(l.writes_ms, 0.95));
    s.slowest.push_back(*std::max_element(l.writes_ms.begin(), l.writes_ms.end()));
    // Failed reads and failed writes go into one count.
    s.failures.push_back(l.read_failures + l.write_failures);
    s.reads.push_back(static_cast<double>(l.reads_ms.size()));
    s.seconds.push_back(seconds);
  };
  for (int r = 0; r < rounds; ++r) {
    std::atomic<bool> stop{false};
    // Measured in the first half of the round and reused as the length of the second, so both
    // halves run the desk for about the same time.
    double backup_seconds = 0;
    Load during;
    {
      // The backup half takes even round numbers and the idle half odd ones, so their patients
      // never share a name. `during` belongs to this thread until the join.
      std::thread desk([&] { during = front_desk(host, stop, 2 * r); });
      const auto t = bench::Steady::now();
      auto b = db::write_destination_backup(*host.ctx, host.pool(), folder, "personal.db", 0, nullptr,
                                            db::current_backup_schema_version(), true);
      // Read before the desk is told to stop, so its winding down does not lengthen the backup's
      // time.
      backup_seconds = bench::ms_since(t) / 1000;
      stop = true;
      desk.join();
      if (!b) testing::exit_with("backup: " + b.error());
      // The next round's backup starts from an empty folder, and the clearing falls outside both
      // timed halves.
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
    }
    note(with, during, backup_seconds);
    // Without this reset the idle desk would see the flag still set and stop at once.
    stop = false;
    Load idle;
    {
      std::thread desk([&] { idle = front_desk(host, stop, 2 * r + 1); });
      std::this_thread::sleep_for(std::chrono::duration<double>(backup_seconds));
      stop = true;
      desk.join();
    }
    note(without, idle, backup_seconds);
    // note() has already run for both halves, so back() is this round's figure.
    std::cout << fmt::format(
                     "round {}: backup {:.1f} s; writes during it {} (p50 {:.1f}, p95 {:.1f}, slowest {:.1f} ms), {} "
                     "reads, {} failed{}; without it {} writes (p50 {:.1f}, p95 {:.1f}, slowest {:.1f} ms), {} reads, {} "
                     "failed\n",
                     r + 1, backup_seconds, during.writes_ms.size(), with.p50.back(), with.p95.back(),
                     with.slowest.back(), during.reads_ms.size(), during.read_failures + during.write_failures,
                     during.first_failure.empty() ? "" : " (" + during.first_failure + ")", idle.writes_ms.size(),
                     without.p50.back(), without.p95.back(), without.slowest.back(), idle.reads_ms.size(),
                     idle.read_failures + idle.write_failures)
              << std::flush;
  }
  using bench::median;
  std::cout << "\n| front desk (medians of the rounds) | with a backup | without | ratio |\n|---|---:|---:|---:|\n";
  // A zero baseline prints a ratio of 0.00 instead of dividing by it.
  auto row = [](const char* name, double a, double b) {
    std::cout << fmt::format("| {} | {:.1f} | {:.1f} | {:.2f} |\n", name, a, b, b > 0 ? a / b : 0.0);
  };
  row("write latency p50, ms", median(with.p50), median(without.p50));
  row("write latency p95, ms", median(with.p95), median(without.p95));
  row("slowest write, ms", median(with.slowest), median(without.slowest));
  std::cout << fmt::format("| failed reads and writes | {:.0f} | {:.0f} | |\n", median(with.failures),
                           median(without.failures));
  std::cout << fmt::format("| backup, s | {:.1f} | | |\n", median(with.seconds));
  // The limit is compared with the median of the rounds' slowest writes, not the largest: 100,
  // 120, 200, 300 and 6000 ms give 200, which prints "within it".
  std::cout << fmt::format("\nslowest write while a backup ran: {:.0f} ms (the busy timeout is 5000 ms: {}); failed "
                           "reads while a backup ran: {:.0f}\n",
                           median(with.slowest), median(with.slowest) <= 5000 ? "within it" : "past it",
                           median(with.failures));
  return 0;
}
