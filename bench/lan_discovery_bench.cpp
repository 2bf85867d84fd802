// What one discovery datagram costs the listener: reading it, updating the peer's entry and the
// election that follows (which checks every peer's proof under the practice key), with 3 and 30
// proven peers, against the same HMAC-SHA256 computations done raw with libsodium in the same run.
// A keyring that counts its reads shows that the key is read once, not once per datagram.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <iostream>
#include <ostream>

#include "core/codec.hpp"
#include "replication/discovery.hpp"
#include "replication/election.hpp"
#include "replication/sealed_frame.hpp"
#include "support/counting_keyring.hpp"
#include "support/ratio_report.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::local_sync;

const std::string kOrgHash = compute_org_hash("org-benchmark-practice");

crypto::Key32 practice_key() {
  crypto::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 11 + 3);
  return k;
}

struct Practice {
  std::shared_ptr<testing::CountingKeyring> keyring = std::make_shared<testing::CountingKeyring>();
  OrgKeyStore keys{keyring, std::make_shared<OrgKeyCaches>()};
  LocalSyncState state;
  std::vector<std::string> datagrams;  // one per peer, as it arrives
  std::vector<std::string> addresses;
  std::vector<std::string> proof_messages;  // what each proof's HMAC covers
  std::ostringstream discard;
  LanLog log{discard, discard};
  std::size_t taken = 0;

  explicit Practice(std::size_t peers) {
    const auto key = practice_key();
    (void)crypto::keyring_set_bytes(*keyring, kOrgChannelKeyService, kOrgHash, as_bytes(base64_encode(key.view())));
    state.device_id = "zz-this-device-00000000000000000";
    state.org_hash = kOrgHash;
    state.authority = 1;
    for (std::size_t i = 0; i < peers; ++i) {
      const std::string id = "peer-" + std::to_string(1000 + i) + "-0000000000000000000000";
      const std::uint32_t authority = static_cast<std::uint32_t>(i % 4);
      Announcement a{id, 41235, kOrgHash, "Front desk " + std::to_string(i), authority,
                     {compute_discovery_proof(key.view(), id, kOrgHash, authority)}};
      datagrams.push_back(build_discovery_datagram(a));
      addresses.push_back("192.168.1." + std::to_string(10 + i));
      proof_messages.push_back(std::string(kDiscoveryProofLabel) + "|" + id + "|" + kOrgHash + "|" +
                               std::to_string(authority));
    }
    // Every peer known once, as after the first round.
    for (std::size_t i = 0; i < peers; ++i) take(i);
  }

  void take(std::size_t i) {
    auto d = parse_discovery_datagram(datagrams[i]);
    accept_datagram(state, *d, addresses[i], state.device_id, kOrgHash, keys, "2026-12-19T08:00:00+00:00",
                    std::chrono::steady_clock::time_point{} + std::chrono::hours(1), log);
    ++taken;
  }
};

Practice& practice(std::size_t peers) {
  static Practice three(3), thirty(30);
  return peers == 3 ? three : thirty;
}

// A datagram from each peer in turn: read, entry refreshed, election over every peer.
void datagram(benchmark::State& s, std::size_t peers) {
  auto& p = practice(peers);
  std::size_t i = 0;
  for (auto _ : s) {
    p.take(i);
    i = (i + 1) % peers;
    benchmark::DoNotOptimize(p.state.leader_device_id);
  }
}

// The HMACs the election computes for one datagram (one per proven peer), raw.
void raw_hmacs(benchmark::State& s, std::size_t peers) {
  auto& p = practice(peers);
  const auto key = practice_key();
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  for (auto _ : s) {
    for (const auto& m : p.proof_messages) {
      crypto_auth_hmacsha256_state st;
      crypto_auth_hmacsha256_init(&st, key.data(), key.size());
      crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(m.data()), m.size());
      crypto_auth_hmacsha256_final(&st, mac);
      benchmark::DoNotOptimize(mac);
    }
  }
}

#define KALVORO_LAN_BENCH(fn, peers) \
  BENCHMARK_CAPTURE(fn, peers, std::size_t{peers})->MinTime(0.2)->Repetitions(7)->ReportAggregatesOnly(true)

KALVORO_LAN_BENCH(datagram, 3);
KALVORO_LAN_BENCH(raw_hmacs, 3);
KALVORO_LAN_BENCH(datagram, 30);
KALVORO_LAN_BENCH(raw_hmacs, 30);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  bench::initialize_interleaved(argc, argv);
  bench::RatioReporter r("/min_time:0.200/repeats:7_median");
  benchmark::RunSpecifiedBenchmarks(&r);
  for (const std::string peers : {"3", "30"}) {
    const auto wall = r.ratio("datagram/" + peers, "raw_hmacs/" + peers);
    const auto cpu = r.cpu_ratio("datagram/" + peers, "raw_hmacs/" + peers);
    if (wall && cpu) {
      std::cout << peers << " proven peers: datagram and election / raw HMACs: " << *wall << " (wall), " << *cpu
                << " (CPU)\n";
    }
  }
  // Memory: a long stretch of datagrams must leave the listener's state where it was (one entry per
  // peer, replaced in place), whatever the number of datagrams.
  for (const std::size_t peers : {std::size_t{3}, std::size_t{30}}) {
    auto& p = practice(peers);
    constexpr std::size_t kStretch = 100'000;
    const std::size_t grew = bench::peak_growth([&] {
      for (std::size_t i = 0; i < kStretch; ++i) p.take(i % peers);
    });
    std::cout << peers << " proven peers: peak resident growth over " << kStretch
              << " more datagrams: " << static_cast<double>(grew) / 1e3 << " kB\n";
  }
  for (const std::size_t peers : {std::size_t{3}, std::size_t{30}}) {
    auto& p = practice(peers);
    std::cout << peers << " peers: " << p.taken << " datagrams taken, keyring reads of the key: "
              << p.keyring->reads(kOrgHash) << ", of every account: " << p.keyring->all_reads().size() << " account(s)\n";
  }
  benchmark::Shutdown();
  return 0;
}
