/*
 * Times two ways of doing the same work and prints their medians, and measures resident memory
 * growth through /proc. Warm and cold timing both end in time_rounds, which alternates the sides
 * and hands the collected milliseconds to median. The cold variants add untimed steps that replace
 * connections and drop the file's cached pages, so the raw side has to work on the connection it
 * is handed.
 */
#include "support/side_by_side.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "store/connect.hpp"
#include "support/gateway_host.hpp"

namespace kalvoro::bench {
namespace {

// `field` must include its colon and start the line; atol then skips the padding and stops before
// the unit. A field that is not found reads as 0.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

}  // namespace

void drop_file_cache(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal"}) {
    const std::string name = file.string() + suffix;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Written pages stay cached until they are on disk.
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Ranks count from 1: ten values at 0.95 give ceil(9.5) = 10, the largest. A `q` of 0 gives rank
  // 0, which the clamp raises to 1 so that the index below cannot wrap.
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

std::size_t peak_growth(const std::function<void()>& work) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // The stream above is closed by its own block, so the reset is written before this baseline is
  // read. A baseline of 50000 KiB and a peak of 52000 give 2048000 bytes.
  const long before = status_kib("VmRSS:");
  work();
  return static_cast<std::size_t>(std::max(0L, status_kib("VmHWM:") - before)) * 1024;
}

Medians time_rounds(int rounds, const SideBySide& sides) {
  std::vector<double> g, r;
  for (int i = 0; i < rounds; ++i) {
    if (sides.before_gateway) sides.before_gateway();
    auto t = Steady::now();
    sides.gateway();
    g.push_back(ms_since(t));
    if (sides.before_raw) sides.before_raw();
    t = Steady::now();
    sides.raw();
    r.push_back(ms_since(t));
  }
  return {median(std::move(g)), median(std::move(r))};
}

Medians time_warm(int rounds, const SideBySide& sides) {
  sides.gateway();
  sides.raw();
  return time_rounds(rounds, sides);
}

Medians time_cold(int rounds, testing::GatewayHost& host, const std::function<void()>& gateway,
                  const std::function<void(db::Connection&)>& raw) {
  return time_cold(
      rounds, [&] { testing::or_exit(host.reopen_pool(), "reopen"); }, host.connect_options(), gateway, raw);
}

Medians time_cold(int rounds, const std::function<void()>& reopen, const db::ConnectOptions& raw_options,
                  const std::function<void()>& gateway, const std::function<void(db::Connection&)>& raw) {
  db::Connection fresh;
  return time_rounds(rounds, {.gateway = gateway,
                              .raw = [&] { raw(fresh); },
                              .before_gateway =
                                  [&] {
                                    // The previous round's raw handle goes first. The cache is
                                    // dropped last, since reopening the pool may itself read pages
                                    // of the file back in.
                                    fresh = db::Connection();
                                    reopen();
                                    drop_file_cache(raw_options.path);
                                  },
                              .before_raw =
                                  [&] {
                                    fresh = testing::or_exit(db::open_connection(raw_options));
                                    drop_file_cache(raw_options.path);
                                  }});
}

void print_table_head(std::string_view first_column) {
  std::cout << fmt::format("| {} | gateway | raw | gateway/raw |\n|---|---:|---:|---:|\n", first_column);
}

void print_row(std::string_view name, const Medians& m) {
  std::cout << fmt::format("| {} | {:.2f} | {:.2f} | {:.2f} |\n", name, m.gateway, m.raw, m.gateway / m.raw);
}

}  // namespace kalvoro::bench
