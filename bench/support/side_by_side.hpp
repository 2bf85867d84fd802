#pragma once
// A command answered through the gateway timed against the plain way of doing the same work in the
// same run: both sides in every round, so that both see the same machine load, and their medians
// compared; and the peak resident growth while some work runs.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace kalvoro::db {
class Connection;
struct ConnectOptions;
}
namespace kalvoro::testing {
class GatewayHost;
}

namespace kalvoro::bench {

using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t);
// The middle value (the mean of the middle two for an even count); 0 for none.
double median(std::vector<double> v);
// The value at fraction `q` of the sorted values (nearest rank: 0.95 gives the 95th percentile); 0
// for none.
double percentile(std::vector<double> v, double q);
// Peak resident growth while `work` runs, in bytes: the peak is reset first.
std::size_t peak_growth(const std::function<void()>& work);

struct Medians {
  double gateway = 0;
  double raw = 0;
};

// Drops the system's cached pages of a database file and its write-ahead log.
void drop_file_cache(const std::filesystem::path& file);

// One round: the gateway side, then the raw side, each timed alone. A `before_` step, when given,
// runs untimed just before its side (a fresh pool, a fresh handle).
struct SideBySide {
  std::function<void()> gateway;
  std::function<void()> raw;
  std::function<void()> before_gateway = {};
  std::function<void()> before_raw = {};
};

// The medians of each side over `rounds` rounds.
Medians time_rounds(int rounds, const SideBySide& sides);
// The same after each side has run once untimed (statements prepared, pages read).
Medians time_warm(int rounds, const SideBySide& sides);
// Rounds in which the gateway side answers through a freshly opened pool of `host` and the raw side
// works on a freshly opened handle of the same file, each after the system has dropped the file's
// cached pages: both SQLite's page cache and the system's start empty, as on a program's first read
// after the machine has started.
Medians time_cold(int rounds, testing::GatewayHost& host, const std::function<void()>& gateway,
                  const std::function<void(db::Connection&)>& raw);

// The same on any database the program opens: `reopen` puts a freshly opened pool in place for the
// gateway side, the raw side gets a fresh handle of `raw_options`, and the file's cached pages are
// dropped before each side.
Medians time_cold(int rounds, const std::function<void()>& reopen, const db::ConnectOptions& raw_options,
                  const std::function<void()>& gateway, const std::function<void(db::Connection&)>& raw);

// The head of a results table whose first column is `first_column`, and one row of it: both medians
// in milliseconds and their ratio.
void print_table_head(std::string_view first_column);
void print_row(std::string_view name, const Medians& m);

}  // namespace kalvoro::bench
