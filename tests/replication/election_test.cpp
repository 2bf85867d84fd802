// The election over its cases: authority first, then the smaller device id; proofs that verify,
// fail or are missing; a device without a key or with one it cannot read; revoked devices; the
// grace period of a device alone.
#include "replication/election.hpp"

#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "replication/discovery.hpp"
#include "support/scoped_keyring.hpp"

namespace kalvoro::local_sync {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOrgHash = "5d41402abc4b2a76";

crypto::Key32 key_of(std::uint8_t fill) {
  crypto::Key32 k{};
  k.fill(fill);
  return k;
}
const crypto::Key32 kKey = key_of(0x11);
const crypto::Key32 kOtherKey = key_of(0x22);

enum class Held { None, Key, Unreadable };

OrgKeyStore keys_for(Held held) {
  auto memory = crypto::make_memory_keyring();
  auto failing = std::make_shared<testing::FailingKeyring>(memory);
  if (held == Held::Unreadable) failing->failing_reads[std::string(kOrgHash)] = "locked";
  OrgKeyStore keys(failing, std::make_shared<OrgKeyCaches>());
  if (held == Held::Key) {
    EXPECT_TRUE(keys.store_org_channel_key(kOrgHash, base64_encode(kKey.view())));
  }
  return keys;
}

// How a peer's proof field is made: "valid" (under this device's key), "foreign" (another key),
// "stale,valid", "garbage", or "" for none.
std::string proofs_for(const std::string& how, const std::string& id, std::uint32_t authority) {
  const auto valid = compute_discovery_proof(kKey.view(), id, kOrgHash, authority);
  const auto foreign = compute_discovery_proof(kOtherKey.view(), id, kOrgHash, authority);
  if (how == "valid") return valid;
  if (how == "foreign") return foreign;
  if (how == "stale,valid") return foreign + "," + valid;
  if (how == "garbage") return "!!!,???";
  return "";
}

struct Peer {
  std::string id;
  std::uint32_t authority;
  std::string proofs;  // how, see proofs_for
};

struct Case {
  std::string name;
  std::string own_id;
  std::uint32_t own_authority;
  Held held;
  std::vector<Peer> peers;
  std::set<std::string, std::less<>> revoked;
  std::string leader;
};

TEST(Election, ChoosesTheSameHostFromTheSameInputs) {
  const Case cases[] = {
      {"equal authority, no proofs: the smaller id", "b", 0, Held::None, {{"a", 0, ""}}, {}, "a"},
      {"this device has the smaller id", "a", 0, Held::None, {{"b", 0, ""}}, {}, "a"},
      {"higher authority first", "a", 1, Held::Key, {{"b", 3, "valid"}}, {}, "b"},
      {"byte order: a1 before b", "b", 0, Held::None, {{"a1", 0, ""}}, {}, "a1"},
      {"a prefix comes first: ab before abc", "abc", 0, Held::None, {{"ab", 0, ""}}, {}, "ab"},
      {"byte order, not letter case: B before a", "a", 0, Held::None, {{"B", 0, ""}}, {}, "B"},
      {"failing proofs take no part, however high", "m", 1, Held::Key, {{"a", 5, "foreign"}}, {}, "m"},
      {"no proof counts as authority 0", "m", 1, Held::Key, {{"a", 5, ""}}, {}, "m"},
      {"no proof never leads a device that holds the key", "m", 0, Held::Key, {{"a", 5, ""}}, {}, "m"},
      {"a stale proof then a valid one", "m", 1, Held::Key, {{"z", 5, "stale,valid"}}, {}, "z"},
      {"undecodable proofs take no part", "m", 0, Held::Key, {{"a", 0, "garbage"}}, {}, "m"},
      {"without a key announced authority counts unverified", "m", 1, Held::None, {{"z", 5, "foreign"}}, {}, "z"},
      {"an unreadable key leaves out every peer with proofs", "m", 1, Held::Unreadable,
       {{"a", 9, "valid"}, {"b", 0, ""}}, {}, "m"},
      {"an unreadable key still counts peers without proofs at 0", "m", 0, Held::Unreadable,
       {{"z", 9, "valid"}, {"b", 0, ""}}, {}, "b"},
      {"a revoked device is never elected", "m", 0, Held::Key, {{"a", 9, "valid"}, {"b", 1, "valid"}}, {"a"}, "b"},
      {"equal authority 4 against a proven peer with a smaller id", "m", 4, Held::Key, {{"c", 4, "valid"}}, {}, "c"},
      {"three devices", "k", 2, Held::Key, {{"q", 2, "valid"}, {"d", 1, "valid"}}, {}, "k"},
      // A member's device that has no key yet never hosts beside one that announces the key, not even
      // with its own verified row counted and a smaller id, nor hands the lead to a keyless one.
      {"without a key, beside a key holder of equal authority and a larger id", "a", 1, Held::None,
       {{"z", 1, "valid"}}, {}, "z"},
      {"without a key, beside a key holder at 0", "a", 3, Held::None, {{"z", 0, "valid"}, {"b", 0, ""}}, {}, "z"},
      {"without a key, a revoked key holder does not count", "a", 1, Held::None, {{"z", 1, "valid"}, {"b", 0, ""}},
       {"z"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = keys_for(c.held);
    LocalSyncState s;
    s.device_id = c.own_id;
    s.authority = c.own_authority;
    s.org_hash = std::string(kOrgHash);
    s.revoked_devices = c.revoked;
    s.status = SyncStatus::failed("an earlier error");
    for (const auto& p : c.peers) {
      LanPeer lp;
      lp.device_id = p.id;
      lp.authority = p.authority;
      lp.authority_proof = proofs_for(p.proofs, p.id, p.authority);
      lp.is_leader = true;  // stale flags are rewritten
      s.peers.push_back(lp);
    }
    elect_leader(s, keys, std::chrono::steady_clock::time_point{} + 1h);
    EXPECT_EQ(s.leader_device_id, std::optional<std::string>(c.leader));
    EXPECT_EQ(s.is_leader, c.leader == c.own_id);
    EXPECT_EQ(s.status, c.leader == c.own_id ? SyncStatus::leader() : SyncStatus::connected());
    // Every peer stays listed, marked only when it leads.
    ASSERT_EQ(s.peers.size(), c.peers.size());
    for (const auto& p : s.peers) EXPECT_EQ(p.is_leader, p.device_id == c.leader) << p.device_id;
  }
}

TEST(Election, ADeviceAloneWaitsSixSecondsAfterDiscoveryStarted) {
  auto keys = keys_for(Held::None);
  const auto started = std::chrono::steady_clock::time_point{} + 1h;
  const struct {
    std::optional<std::chrono::milliseconds> since;  // none: discovery_started_at absent
    bool elects;
  } cases[] = {{0ms, false}, {5999ms, false}, {6000ms, true}, {60s, true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    LocalSyncState s;
    s.device_id = "me";
    s.status = SyncStatus::discovering();
    if (c.since) s.discovery_started_at = started;
    elect_leader(s, keys, started + c.since.value_or(0ms));
    EXPECT_EQ(s.is_leader, c.elects);
    EXPECT_EQ(s.status, c.elects ? SyncStatus::leader() : SyncStatus::discovering());
    EXPECT_EQ(s.leader_device_id, c.elects ? std::optional<std::string>("me") : std::nullopt);
  }
  // With a peer the grace does not apply.
  LocalSyncState s;
  s.device_id = "me";
  s.discovery_started_at = started;
  LanPeer p;
  p.device_id = "a";
  s.peers.push_back(p);
  elect_leader(s, keys, started + 1ms);
  EXPECT_EQ(s.leader_device_id, std::optional<std::string>("a"));
}

TEST(Election, ThePeersOwnOrderAndTheSortAreStable) {
  // Equal candidates sort by id whatever order discovery found them in.
  auto keys = keys_for(Held::None);
  for (const auto& order : std::vector<std::vector<std::string>>{{"c", "a", "b"}, {"b", "c", "a"}}) {
    LocalSyncState s;
    s.device_id = "d";
    for (const auto& id : order) {
      LanPeer p;
      p.device_id = id;
      s.peers.push_back(p);
    }
    elect_leader(s, keys, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(s.leader_device_id, std::optional<std::string>("a"));
    EXPECT_EQ(s.peers[0].device_id, order[0]);
  }
}

}  // namespace
}  // namespace kalvoro::local_sync
