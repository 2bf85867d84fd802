// Several headless hosts writing to one practice: N kalvoro-node processes (built beside this
// program) on one data folder holding a copy of the shared ten-year practice, each with a member
// signed in through the stand-in cloud, each creating patients one after another as fast as its
// answers come back. Every write's time from the request to its answer is taken; the figures are
// the percentiles over all writes of all hosts, and how evenly the hosts were served (the fewest and
// the most writes a host got through in the same time). Run once with one host and once with N, in
// rounds that alternate; medians of the rounds' percentiles.
//
// The hosts reach the database key through the desktop keyring, so the program runs in a session
// with one (as the tests do):
//
//   dbus-run-session -- bash tests/support/with-keyring.sh build/testing/writers_bench [--hosts=16]
//       [--seconds=20] [--rounds=5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/keyring.hpp"
#include "database/encryption.hpp"
#include "support/cloud_standin.hpp"
#include "support/gateway_host.hpp"
#include "support/host_process.hpp"
#include "support/side_by_side.hpp"
#include "support/ten_year.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalvoro;
using Steady = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& e) {
  std::cerr << "writers_bench: " << e << "\n";
  std::exit(1);
}

struct RoundResult {
  std::vector<double> latencies_ms;
  int fewest = 0, most = 0;
};

// One round: `hosts` hosts on the folder under `root`, each writing for `seconds`.
RoundResult run_round(const fs::path& root, int hosts, int seconds, const std::vector<std::string>& env, int round) {
  std::vector<std::unique_ptr<bench::HostProcess>> nodes;
  for (int h = 0; h < hosts; ++h) {
    nodes.push_back(std::make_unique<bench::HostProcess>("writers_bench", root, env, root / "hosts.log"));
    auto& n = *nodes.back();
    n.send(fmt::format(R"({{"id":1,"cmd":"register","args":{{"input":{{"email":"writer{}-{}@kalvoro.test",)"
                       R"("password":"bench-password","firstName":"Writer","lastName":"{}"}}}}}})",
                       round, h, h));
  }
  for (auto& n : nodes)
    if (auto r = n->reply("1"); r.find("\"result\"") == std::string::npos) die("sign-in: " + r.substr(0, 300));
  std::vector<std::vector<double>> per_host(static_cast<std::size_t>(hosts));
  std::atomic<bool> go{false};
  Steady::time_point until;
  std::vector<std::thread> threads;
  for (int h = 0; h < hosts; ++h) {
    threads.emplace_back([&, h] {
      while (!go) std::this_thread::yield();
      auto& n = *nodes[static_cast<std::size_t>(h)];
      for (int i = 0; Steady::now() < until; ++i) {
        const std::string id = std::to_string(100 + i);
        const auto sent = Steady::now();
        n.send(fmt::format(R"({{"id":{},"cmd":"create_patient","args":{{"input":{{"first_name":"Escritor {}",)"
                           R"("last_name":"Ronda {} Hilo {} Alta {}","phone":"55 {:04} {:04}"}}}}}})",
                           id, h, round, h, i, h, i % 10000));
        const std::string answer = n.reply(id);
        if (answer.find("\"result\"") == std::string::npos) die("a write failed: " + answer.substr(0, 300));
        per_host[static_cast<std::size_t>(h)].push_back(bench::ms_since(sent));
      }
    });
  }
  until = Steady::now() + std::chrono::seconds(seconds);
  go = true;
  for (auto& t : threads) t.join();
  for (auto& n : nodes) n->close_and_wait();
  RoundResult out;
  out.fewest = INT32_MAX;
  for (const auto& v : per_host) {
    out.latencies_ms.insert(out.latencies_ms.end(), v.begin(), v.end());
    out.fewest = std::min(out.fewest, static_cast<int>(v.size()));
    out.most = std::max(out.most, static_cast<int>(v.size()));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int hosts = bench::int_flag(argc, argv, "hosts", 16), seconds = bench::int_flag(argc, argv, "seconds", 20),
            rounds = bench::int_flag(argc, argv, "rounds", 5);
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) die("no session bus: run it under dbus-run-session with the keyring (see the head of this file)");
  testing::ScratchDir scratch("kalvoro-writers-bench");
  const fs::path root = scratch.path();
  const fs::path data = root / "data" / std::string(kAppFolderName);
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  bench::copy_ten_year_fixture(data / "personal.db");
  bench::store_ten_year_key("writers_bench");
  testing::CloudStandin cloud;
  std::vector<std::string> env = {"KALVORO_TEST_CLOUD_BASE_URL=" + cloud.base_url(),
                                  "KALVORO_TEST_CLOUD_CA_FILE=" + testing::test_certificates().ca.string(),
                                  std::string("DBUS_SESSION_BUS_ADDRESS=") + bus};
  std::cout << fmt::format("{} hosts on one folder ({:.0f} MiB ten-year practice), {} s of writes a round, {} rounds; "
                           "hosts' standard error in {}\n",
                           hosts, bench::database_bytes(data / "personal.db") / 1048576.0, seconds, rounds,
                           (root / "hosts.log").string());
  struct Figures {
    std::vector<double> p50, p95, p99, max, writes, fewest, most;
  };
  Figures one, many;
  for (int r = 0; r < rounds; ++r) {
    for (const int n : {1, hosts}) {
      const auto result = run_round(root, n, seconds, env, r * 2 + (n == 1 ? 0 : 1));
      auto& f = n == 1 ? one : many;
      f.p50.push_back(bench::percentile(result.latencies_ms, 0.50));
      f.p95.push_back(bench::percentile(result.latencies_ms, 0.95));
      f.p99.push_back(bench::percentile(result.latencies_ms, 0.99));
      f.max.push_back(*std::max_element(result.latencies_ms.begin(), result.latencies_ms.end()));
      f.writes.push_back(static_cast<double>(result.latencies_ms.size()));
      f.fewest.push_back(result.fewest);
      f.most.push_back(result.most);
      std::cout << fmt::format("round {} {:>2} host(s): {:>5} writes, p50 {:7.1f} p95 {:7.1f} p99 {:7.1f} max {:7.1f} ms, "
                               "per host {}..{}\n",
                               r + 1, n, result.latencies_ms.size(), f.p50.back(), f.p95.back(), f.p99.back(),
                               f.max.back(), result.fewest, result.most)
                << std::flush;
    }
  }
  std::cout << "\n| hosts | writes a round | p50 ms | p95 ms | p99 ms | slowest ms | writes per host (fewest..most) |\n"
               "|---:|---:|---:|---:|---:|---:|---|\n";
  for (const auto* f : {&one, &many})
    std::cout << fmt::format("| {} | {:.0f} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {:.0f}..{:.0f} |\n",
                             f == &one ? 1 : hosts, bench::median(f->writes), bench::median(f->p50),
                             bench::median(f->p95), bench::median(f->p99), bench::median(f->max),
                             bench::median(f->fewest), bench::median(f->most));
  std::cout << fmt::format("\np99 at {} hosts: {:.0f} ms (goal 2000: {})\n", hosts, bench::median(many.p99),
                           bench::median(many.p99) <= 2000 ? "met" : "not met");
  return 0;
}
