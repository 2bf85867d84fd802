// The coordination loop's cycles driven one at a time over a real organization database, in a
// network namespace of the test thread's own: the refresh of authority and revoked devices on every
// pass (with earlier revocations replayed), when a change is due, and the three positions: hosting (the port
// really bound), following, alone; the retries and the failures that are not retried.
#include "replication/coordination_loop.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <vector>

#include "core/codec.hpp"
#include "core/keyring.hpp"
#include "crypto/crypto_state.hpp"
#include "domains/peers/device_revocation.hpp"
#include "replication/coordinator.hpp"
#include "replication/election.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/sync_client.hpp"
#include "support/lan_device.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::local_sync {
namespace {

using namespace std::chrono_literals;
using testing::LanDevice;
using testing::PrivateNetwork;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

#define SKIP_WITHOUT_NAMESPACE(net) \
  if ((net).unavailable()) GTEST_SKIP() << "no network namespace: " << *(net).unavailable()

TEST(CoordinationLoop, AChangeIsDueWhenLeadershipFlipsOrPeersFollowAnotherLeader) {
  struct Case {
    std::string name;
    bool prev_leader, prev_peers;
    std::optional<std::string> prev_id;
    bool leader, peers;
    std::optional<std::string> id;
    bool due;
    std::string prev_endpoint = "10.0.0.1:41235", endpoint = "10.0.0.1:41235";
    bool connected = false;
  } cases[] = {
      {"first look, alone, not leading", false, false, std::nullopt, false, false, std::nullopt, false},
      {"became leader alone", false, false, std::nullopt, true, false, "me", true},
      {"stopped leading", true, true, "me", false, true, "a", true},
      {"first peer seen", false, false, std::nullopt, false, true, std::nullopt, true},
      {"same leader, peers as before", false, true, "a", false, true, "a", false},
      {"another leader", false, true, "a", false, true, "b", true},
      {"a leader where there was none", false, true, std::nullopt, false, true, "a", true},
      {"the last peer gone, leadership unchanged", true, true, "me", true, false, "me", false},
      {"peers back after being alone", true, false, "me", true, true, "me", true},
      {"the same leader on another port", false, true, "a", false, true, "a", true, "10.0.0.1:41235", "10.0.0.1:41236"},
      {"the same leader at another address", false, true, "a", false, true, "a", true, "10.0.0.1:41235", "10.0.0.7:41235"},
      {"the same leader, not heard at the last change", false, true, "a", false, true, "a", false, "", "10.0.0.1:41235"},
      {"the same leader, not heard now", false, true, "a", false, true, "a", false, "10.0.0.1:41235", ""},
      {"leading, whatever was heard", true, true, "me", true, true, "me", false, "", "10.0.0.1:41236"},
      {"another port heard while the session is up", false, true, "a", false, true, "a", false, "10.0.0.1:41235",
       "10.0.0.1:41236", true},
  };
  for (const auto& c : cases) {
    LoopMemory m;
    m.prev_is_leader = c.prev_leader;
    m.prev_has_peers = c.prev_peers;
    m.prev_leader_id = c.prev_id;
    m.prev_leader_endpoint = c.prev_endpoint;
    EXPECT_EQ(change_due(m, {c.leader, c.peers, c.id, c.endpoint, c.connected}), c.due) << c.name;
  }
}

// A device whose database is open for `org-1` and whose coordinator counts as started.
struct LoopDevice : LanDevice {
  explicit LoopDevice(const std::filesystem::path& root) : LanDevice(root) {
    open_database("org-1");
    edit_coordinator([](CoordinatorState& cs) {
      CoordinatorConfig config;
      config.device_id = "dev-me";
      config.organization_id = "org-1";
      config.user_id = "user-1";
      config.api_base_url = "https://api.example.test";
      cs.config = config;
      cs.running = true;
    });
    edit([](LocalSyncState& s) {
      s.device_id = "dev-me";
      s.org_hash = compute_org_hash("org-1");
      s.ws_port = 41250;
      s.status = SyncStatus::discovering();
    });
  }

  CycleOutcome cycle() { return run(run_coordination_cycle(memory, host, coordinator_state())); }
  CoordinatorState coordinator() { return run(copy_of(coordinator_state())); }

  void lead_with_peer() {
    edit([](LocalSyncState& s) {
      LanPeer p;
      p.device_id = "dev-z";
      p.ip_address = "10.9.9.9";
      p.ws_port = 41251;
      s.peers = {p};
      s.is_leader = true;
      s.leader_device_id = "dev-me";
    });
  }
  void follow(std::string leader = "dev-a") {
    edit([leader](LocalSyncState& s) {
      LanPeer p;
      p.device_id = leader;
      p.ip_address = "10.9.9.9";
      p.ws_port = 41251;
      p.is_leader = true;
      s.peers = {p};
      s.is_leader = false;
      s.leader_device_id = leader;
    });
  }
  void sql(std::string_view text) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn) << conn.error();
    auto r = (*conn)->exec(text);
    ASSERT_TRUE(r) << r.error() << "\n" << text;
  }

  LoopMemory memory;
};

bool connects(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

std::size_t count(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST(CoordinationLoop, AloneTheDeviceRunsNeitherSideAndIsRemoteWithACloudToReach) {
  testing::TempDir dir;
  for (const bool cloud : {true, false}) {
    LoopDevice d(dir.path() / (cloud ? "cloud" : "none"));
    if (!cloud) d.edit_coordinator([](CoordinatorState& cs) { cs.config->api_base_url.reset(); });
    EXPECT_EQ(d.cycle(), CycleOutcome::NoChange);  // not leading, alone: nothing changed
    d.edit([](LocalSyncState& s) {
      s.is_leader = true;
      s.leader_device_id = "dev-me";
    });
    EXPECT_EQ(d.cycle(), CycleOutcome::Completed);
    EXPECT_EQ(d.snapshot().mode, cloud ? SyncMode::Remote : SyncMode::Offline);
    EXPECT_FALSE(d.coordinator().server);
    EXPECT_FALSE(d.coordinator().client);
    EXPECT_EQ(d.out.str(), "[LocalSync] State change: is_leader=true, has_peers=false\n");
    EXPECT_EQ(d.cycle(), CycleOutcome::NoChange);
  }
}

TEST(CoordinationLoop, TheHostBindsItsPortAndTheFollowerConnectsToTheLeadersAddress) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  testing::TempDir dir;
  LoopDevice d(dir.path());
  d.lead_with_peer();
  EXPECT_EQ(d.cycle(), CycleOutcome::Completed);
  EXPECT_NE(d.out.str().find("[LocalSync] State change: is_leader=true, has_peers=true\n"
                             "[LocalSync] WebSocket server listening on port 41250\n"
                             "[LocalSync] Started server on port 41250\n"),
            std::string::npos)
      << d.out.str() << d.err.str();
  auto cs = d.coordinator();
  ASSERT_TRUE(cs.server);
  EXPECT_EQ(cs.server->port, 41250);
  EXPECT_TRUE(connects(41250));
  EXPECT_EQ(d.snapshot().mode, SyncMode::Local);
  EXPECT_EQ(d.snapshot().last_error, std::nullopt);
  EXPECT_EQ(d.cycle(), CycleOutcome::NoChange);

  // Another device is elected: the server goes, the client comes.
  d.follow("dev-a");
  EXPECT_EQ(d.cycle(), CycleOutcome::Completed);
  d.pump_for(50ms);
  EXPECT_FALSE(connects(41250));
  cs = d.coordinator();
  EXPECT_FALSE(cs.server);
  ASSERT_TRUE(cs.client);
  EXPECT_NE(d.out.str().find("[LocalSync] Connected to leader at 10.9.9.9:41251\n"), std::string::npos) << d.out.str();
  EXPECT_EQ(d.snapshot().mode, SyncMode::Local);

  // The same leader at the next tick is no change; a new leader is.
  EXPECT_EQ(d.cycle(), CycleOutcome::NoChange);
  d.follow("dev-b");
  EXPECT_EQ(d.cycle(), CycleOutcome::Completed);
  EXPECT_EQ(count(d.out.str(), "[LocalSync] Connected to leader at"), 2u);

  // Stopping the coordinator stops the client it holds; every task ends.
  d.stop();
  EXPECT_TRUE(d.drains_within(3s));
}

// A device its host turned away as revoked still says so once it hosts by itself (it hears the
// practice's hosts no more under their new key): hosting alone does not let it back in. Any other
// refusal was the old host's answer and goes with the hosting.
TEST(CoordinationLoop, ADeviceTurnedAwayAsRevokedStillSaysSoOnceItHostsAlone) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  testing::TempDir dir;
  LoopDevice d(dir.path());
  for (const std::string reason : {"revoked", "clock_out_of_step"}) {
    d.follow("dev-a");
    d.edit([](LocalSyncState& s) { s.status = SyncStatus::connected(); });
    EXPECT_EQ(d.cycle(), CycleOutcome::Completed) << reason;
    d.edit([&](LocalSyncState& s) {
      s.refusal = read_handshake_refusal(reason);
      s.refused_by = "10.9.9.9:41251";
      s.last_error = compose_admission_refusal(reason);
    });
    d.lead_with_peer();
    d.edit([](LocalSyncState& s) { s.status = SyncStatus::leader(); });
    EXPECT_EQ(d.cycle(), CycleOutcome::Completed) << reason;
    const auto shown = build_local_sync_status(d.snapshot(), {}, {});
    if (reason == "revoked") {
      EXPECT_EQ(shown.status, "Refused");
      EXPECT_EQ(shown.refusal, std::optional<HandshakeRefusal>(HandshakeRefusal{"revoked", std::nullopt}));
      EXPECT_TRUE(shown.last_error && shown.last_error->starts_with(kAdmissionRefusedPrefix)) << d.out.str();
    } else {
      EXPECT_EQ(shown.status, "Leader");
      EXPECT_EQ(shown.refusal, std::nullopt);
      EXPECT_EQ(shown.last_error, std::nullopt);
    }
  }
  d.stop();
  EXPECT_TRUE(d.drains_within(3s));
}

TEST(CoordinationLoop, AServerThatCannotBindIsReportedAndNotRetriedUntilTheNextChange) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  asio::io_context other;
  tcp::acceptor taken(other, tcp::endpoint(asio::ip::address_v4::any(), 41250));
  testing::TempDir dir;
  LoopDevice d(dir.path());
  d.lead_with_peer();
  EXPECT_EQ(d.cycle(), CycleOutcome::Completed);
  EXPECT_NE(d.err.str().find("[LocalSync] Failed to start server: Failed to bind WebSocket server: Address already in use\n"),
            std::string::npos)
      << d.err.str();
  EXPECT_EQ(d.snapshot().last_error,
            std::optional<std::string>("This device could not start its sync server, so other devices cannot reach it: "
                                       "Failed to bind WebSocket server: Address already in use"));
  EXPECT_FALSE(d.coordinator().server);
  EXPECT_EQ(d.cycle(), CycleOutcome::NoChange);
}

TEST(CoordinationLoop, AnotherOrganizationsDatabaseIsRetriedEveryTick) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  testing::TempDir dir;
  LoopDevice d(dir.path());
  d.edit_coordinator([](CoordinatorState& cs) { cs.config->organization_id = "org-2"; });
  d.follow();
  EXPECT_EQ(d.cycle(), CycleOutcome::Retry);
  EXPECT_EQ(d.cycle(), CycleOutcome::Retry);
  EXPECT_EQ(count(d.err.str(), "[LocalSync] active database is no longer organization org-2; not connecting to the leader\n"), 2u);
  EXPECT_EQ(count(d.out.str(), "[LocalSync] State change: is_leader=false, has_peers=true\n"), 2u);
  EXPECT_FALSE(d.coordinator().client);
  d.lead_with_peer();
  EXPECT_EQ(d.cycle(), CycleOutcome::Retry);
  EXPECT_NE(d.err.str().find("[LocalSync] active database is no longer organization org-2; not starting the server\n"),
            std::string::npos);
  EXPECT_FALSE(connects(41250));
}

TEST(CoordinationLoop, PeersWithoutAnElectedLeaderCompleteTheChangeWithoutAClient) {
  testing::TempDir dir;
  LoopDevice d(dir.path());
  d.edit([](LocalSyncState& s) {
    LanPeer p;
    p.device_id = "dev-a";
    s.peers = {p};
  });
  EXPECT_EQ(d.cycle(), CycleOutcome::Completed);
  EXPECT_FALSE(d.coordinator().client);
  EXPECT_EQ(d.out.str().find("Connected to leader"), std::string::npos);
}

// The elected device is found by its id, though its flag among the peers was rewritten after the
// election; elected but not heard on the network yet, it is looked for again at the next pass
// instead of leaving this device unconnected until the election changes.
TEST(CoordinationLoop, AFollowerConnectsToTheElectedDeviceByItsIdAndLooksAgainForOneNotHeardYet) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  testing::TempDir dir;
  LoopDevice d(dir.path());
  d.edit([](LocalSyncState& s) {
    LanPeer p;
    p.device_id = "dev-x";
    p.ip_address = "10.9.9.8";
    p.ws_port = 41252;
    s.peers = {p};
    s.is_leader = false;
    s.leader_device_id = "dev-a";
  });
  EXPECT_EQ(d.cycle(), CycleOutcome::Retry);
  EXPECT_EQ(d.cycle(), CycleOutcome::Retry) << "looked for again while the elected device is not heard";
  EXPECT_FALSE(d.coordinator().client);
  d.follow("dev-a");
  d.edit([](LocalSyncState& s) { s.peers[0].is_leader = false; });
  EXPECT_EQ(d.cycle(), CycleOutcome::Completed);
  ASSERT_TRUE(d.coordinator().client);
  EXPECT_NE(d.out.str().find("[LocalSync] Connected to leader at 10.9.9.9:41251\n"), std::string::npos) << d.out.str();
  d.stop();
  EXPECT_TRUE(d.drains_within(3s));
}

// The host started again on another port (its old one was still held): the follower's client, which
// kept knocking at the old port, is replaced by one for the port the host now announces.
TEST(CoordinationLoop, AFollowerWhoseHostNowAnnouncesAnotherPortConnectsThere) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  testing::TempDir dir;
  LoopDevice d(dir.path());
  d.follow("dev-a");
  ASSERT_EQ(d.cycle(), CycleOutcome::Completed);
  ASSERT_TRUE(d.coordinator().client);
  EXPECT_EQ(d.cycle(), CycleOutcome::NoChange) << "the same host at the same port";
  d.edit([](LocalSyncState& s) { s.peers[0].ws_port = 41253; });
  EXPECT_EQ(d.cycle(), CycleOutcome::Completed);
  ASSERT_TRUE(d.coordinator().client);
  EXPECT_NE(d.out.str().find("[LocalSync] Connected to leader at 10.9.9.9:41253\n"), std::string::npos) << d.out.str();
  EXPECT_EQ(d.cycle(), CycleOutcome::NoChange);
  d.stop();
  EXPECT_TRUE(d.drains_within(3s));
}

// A host whose last peer is gone keeps its server for them to come back, and says it is alone; a
// peer back is a change again.
TEST(CoordinationLoop, AHostWhoseLastPeerIsGoneKeepsItsServerAndIsRemote) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  testing::TempDir dir;
  LoopDevice d(dir.path());
  d.lead_with_peer();
  ASSERT_EQ(d.cycle(), CycleOutcome::Completed);
  EXPECT_EQ(d.snapshot().mode, SyncMode::Local);
  d.edit([](LocalSyncState& s) { s.peers.clear(); });
  EXPECT_EQ(d.cycle(), CycleOutcome::NoChange);
  EXPECT_EQ(d.snapshot().mode, SyncMode::Remote);
  EXPECT_TRUE(d.coordinator().server);
  EXPECT_TRUE(connects(41250));
  d.lead_with_peer();
  EXPECT_EQ(d.cycle(), CycleOutcome::Completed);
  EXPECT_EQ(d.snapshot().mode, SyncMode::Local);
  d.stop();
  EXPECT_TRUE(d.drains_within(3s));
}

TEST(CoordinationLoop, AStoppedCoordinatorsLoopActsOnNothing) {
  testing::TempDir dir;
  LoopDevice d(dir.path());
  d.edit_coordinator([](CoordinatorState& cs) { cs.running = false; });
  d.edit([](LocalSyncState& s) { s.is_leader = true; });
  EXPECT_EQ(d.cycle(), CycleOutcome::NoChange);
  EXPECT_EQ(d.snapshot().mode, SyncMode::Offline);
}

TEST(CoordinationLoop, TheRefreshCountsAuthorityAndListsRevokedDevices) {
  testing::TempDir dir;
  LoopDevice d(dir.path());
  d.sql(
      "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, used_by_device, is_used, revoked_at) VALUES "
      "('i1', 'C1', 'dev-me', '2999-01-01', 'dev-a', 1, NULL),"
      "('i2', 'C2', 'dev-me', '2999-01-01', 'dev-r', 1, '2026-01-01T00:00:00+00:00'),"
      "('i3', 'C3', 'dev-me', '2999-01-01', NULL, 0, NULL);"
      "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified, is_deleted) VALUES "
      "('dev-a', 'u1', 'k', 1, 0), ('dev-v', 'u2', 'k', 1, 0), ('dev-n', 'u3', 'k', 0, 0), ('dev-d', 'u4', 'k', 1, 1);");
  d.edit([](LocalSyncState& s) {
    s.is_leader = true;
    s.revoked_devices = {"stale"};
  });
  EXPECT_EQ(d.cycle(), CycleOutcome::Completed);
  const auto s = d.snapshot();
  EXPECT_EQ(s.authority, 2u);  // dev-a (invitation and directory, once) and dev-v
  EXPECT_EQ(s.revoked_devices, (std::set<std::string, std::less<>>{"dev-d", "dev-r"}));
}

// The fault this guards: the host counted its authority before a member's device published its row, the
// device was revoked, and the next datagram of that device (announcing the higher authority) made it
// the host. The pass after a revocation takes it into the election with no change of the outcome.
TEST(CoordinationLoop, ARevokedDeviceIsNotElectedAfterTheNextPassThoughItAnnouncesTheHigherAuthority) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  testing::TempDir dir;
  LoopDevice d(dir.path());
  d.sql(
      "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, used_by_device, is_used, revoked_at) VALUES "
      "('i1', 'C1', 'dev-me', '2999-01-01', 'dev-r', 1, NULL);"
      "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified, is_deleted) VALUES "
      "('dev-r', 'u2', 'k', 1, 0);");
  d.lead_with_peer();
  d.edit([](LocalSyncState& s) {
    s.peers.front().device_id = "dev-r";
    s.peers.front().authority_proof = "announced";  // no network key here: the announced count stands
  });
  ASSERT_EQ(d.cycle(), CycleOutcome::Completed);
  ASSERT_TRUE(d.coordinator().server);
  EXPECT_EQ(d.snapshot().authority, 1u);

  d.sql(
      "UPDATE sync_invitations SET revoked_at = '2026-12-20T00:00:00+00:00' WHERE used_by_device = 'dev-r';"
      "UPDATE org_device_keys SET is_deleted = 1 WHERE id = 'dev-r';");
  d.edit([](LocalSyncState& s) { s.peers.front().authority = 5; });
  EXPECT_EQ(d.cycle(), CycleOutcome::NoChange);
  auto s = d.snapshot();
  EXPECT_EQ(s.revoked_devices, (std::set<std::string, std::less<>>{"dev-r"}));
  EXPECT_EQ(s.authority, 1u);  // counted again at the next change of position

  // Only the revoked set keeps dev-r out: without it dev-r would win.
  LocalSyncState unrevoked = s;
  unrevoked.revoked_devices.clear();
  elect_leader(unrevoked, org_key_store(*d.context), d.context->clock->monotonic());
  ASSERT_EQ(unrevoked.leader_device_id, std::optional<std::string>("dev-r"));

  // dev-r's next datagram elects again: this device goes on hosting.
  d.edit([&](LocalSyncState& st) { elect_leader(st, org_key_store(*d.context), d.context->clock->monotonic()); });
  s = d.snapshot();
  EXPECT_TRUE(s.is_leader);
  EXPECT_EQ(s.leader_device_id, std::optional<std::string>("dev-me"));
  EXPECT_FALSE(s.peers.front().is_leader);
  EXPECT_EQ(d.cycle(), CycleOutcome::NoChange);
  EXPECT_TRUE(d.coordinator().server);
  EXPECT_EQ(count(d.out.str(), "[LocalSync] State change:"), 1u) << d.out.str();
  d.stop();
  EXPECT_TRUE(d.drains_within(3s));
}

// Inputs read while another device already leads with a stale revoked set: the election runs again at
// once, so the loop never follows a revoked device.
TEST(CoordinationLoop, NewInputsElectAgainAtOnceOnlyWhenPeersAreListedAndSomethingChanged) {
  testing::TempDir dir;
  LoopDevice d(dir.path());
  const auto keys = org_key_store(*d.context);
  LocalSyncState s = d.snapshot();
  LanPeer p;
  p.device_id = "dev-r";
  p.authority = 5;
  p.authority_proof = "announced";
  s.peers = {p};
  elect_leader(s, keys, d.context->clock->monotonic());
  ASSERT_EQ(s.leader_device_id, std::optional<std::string>("dev-r"));

  RefreshFindings revoked{0, std::set<std::string, std::less<>>{"dev-r"}};
  adopt_election_inputs(s, revoked, &keys, d.context->clock->monotonic());
  EXPECT_TRUE(s.is_leader);
  EXPECT_EQ(s.leader_device_id, std::optional<std::string>("dev-me"));

  // A failed revoked query keeps the set it had; the same inputs elect nothing new.
  s.leader_device_id = "untouched";
  adopt_election_inputs(s, RefreshFindings{0, std::nullopt}, &keys, d.context->clock->monotonic());
  EXPECT_EQ(s.revoked_devices, (std::set<std::string, std::less<>>{"dev-r"}));
  EXPECT_EQ(s.leader_device_id, std::optional<std::string>("untouched"));

  // Alone nothing is elected, whatever changed.
  LocalSyncState alone = d.snapshot();
  adopt_election_inputs(alone, RefreshFindings{7, std::set<std::string, std::less<>>{"dev-x"}}, &keys,
                        d.context->clock->monotonic());
  EXPECT_EQ(alone.authority, 7u);
  EXPECT_FALSE(alone.is_leader);
  EXPECT_EQ(alone.leader_device_id, std::nullopt);
}

struct ReplayCase {
  bool secret;
  std::optional<std::string> first_failure;
};

TEST(CoordinationLoop, EarlierRevocationsAreReplayedUntilTheFirstFailure) {
  const ReplayCase cases[] = {{true, std::nullopt}, {true, "the directory row is gone"}, {false, std::nullopt}};
  testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secret ? "secret" : "no secret") + (c.first_failure ? ", failing" : ""));
    LoopDevice d(dir.path() / std::to_string(n++));
    if (c.secret) {
      ASSERT_TRUE(crypto::keyring_set_bytes(*d.context->keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount,
                                            std::vector<std::uint8_t>(32, 7)));
    }
    // Three devices whose invitations were revoked but whose directory rows still stand; one with an
    // invitation still in force is left alone.
    d.sql(
        "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, used_by_device, is_used, revoked_at) VALUES "
        "('i1', 'C1', 'dev-me', '2999-01-01', 'dev-1', 1, '2026-01-01'),"
        "('i2', 'C2', 'dev-me', '2999-01-01', 'dev-2', 1, '2026-01-01'),"
        "('i3', 'C3', 'dev-me', '2999-01-01', 'dev-3', 1, '2026-01-01'),"
        "('i4', 'C4', 'dev-me', '2999-01-01', 'dev-4', 1, '2026-01-01'),"
        "('i5', 'C5', 'dev-me', '2999-01-01', 'dev-4', 1, NULL);"
        "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified, is_deleted) VALUES "
        "('dev-1', 'u', 'k', 1, 0), ('dev-2', 'u', 'k', 1, 0), ('dev-3', 'u', 'k', 1, 0), ('dev-4', 'u', 'k', 1, 0);");
    std::vector<std::string> asked;
    d.host->delete_device_key_row = [&](db::WriteTransaction& tx, const std::string& id, const std::string& now,
                                        const RevocationSigner& signer) -> Result<std::int64_t> {
      asked.push_back(id);
      EXPECT_EQ(signer.device_id, "dev-me");
      EXPECT_EQ(signer.org_hash, compute_org_hash("org-1"));
      EXPECT_FALSE(now.empty());
      if (c.first_failure) return fail(*c.first_failure);
      RETURN_IF_ERROR(tx.db().execute("UPDATE org_device_keys SET is_deleted = 1 WHERE id = ?", id));
      return std::int64_t{1};
    };
    d.edit([](LocalSyncState& s) { s.is_leader = true; });
    EXPECT_EQ(d.cycle(), CycleOutcome::Completed);
    const auto s = d.snapshot();
    if (!c.secret) {
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(s.authority, 4u);
    } else if (c.first_failure) {
      EXPECT_EQ(asked.size(), 1u);  // the other two wait for the next pass
      EXPECT_NE(d.err.str().find("[LocalSync] could not replicate an earlier revocation; the next pass retries: "
                                 "replicate a revocation: the directory row is gone\n"),
                std::string::npos)
          << d.err.str();
      // Authority and the revoked set are refreshed all the same.
      EXPECT_EQ(s.authority, 4u);  // every directory row still stands
      EXPECT_EQ(s.revoked_devices.size(), 4u);
    } else {
      EXPECT_EQ(asked, (std::vector<std::string>{"dev-1", "dev-2", "dev-3"}));
      EXPECT_EQ(s.authority, 1u);
      EXPECT_EQ(s.revoked_devices, (std::set<std::string, std::less<>>{"dev-1", "dev-2", "dev-3", "dev-4"}));
    }
  }
}

// The program's own row deletion: the first row is deleted and signed, the second fails inside its
// transaction (nothing of it stays), the third is left for the next pass.
TEST(CoordinationLoop, TheReplayWithTheProgramsRowDeletionStopsAtItsFirstFailure) {
  testing::TempDir dir;
  LoopDevice d(dir.path());
  ASSERT_TRUE(crypto::keyring_set_bytes(*d.context->keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount,
                                        std::vector<std::uint8_t>(32, 9)));
  d.sql(
      "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, used_by_device, is_used, revoked_at) VALUES "
      "('i1', 'C1', 'dev-me', '2999-01-01', 'dev-1', 1, '2026-01-01'),"
      "('i2', 'C2', 'dev-me', '2999-01-01', 'dev-2', 1, '2026-01-01'),"
      "('i3', 'C3', 'dev-me', '2999-01-01', 'dev-3', 1, '2026-01-01');"
      "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified, is_deleted) VALUES "
      "('dev-1', 'u', 'k', 1, 0), ('dev-2', 'u', 'k', 1, 0), ('dev-3', 'u', 'k', 1, 0);"
      "CREATE TRIGGER refuse_dev_2 BEFORE UPDATE ON org_device_keys WHEN OLD.id = 'dev-2' "
      "BEGIN SELECT RAISE(ABORT, 'dev-2 is held'); END;");
  d.host->delete_device_key_row = [](db::WriteTransaction& tx, const std::string& id, const std::string& now,
                                     const RevocationSigner& signer) {
    return delete_device_key_row(tx, id, now, &signer);
  };
  d.edit([](LocalSyncState& s) { s.is_leader = true; });
  EXPECT_EQ(d.cycle(), CycleOutcome::Completed);
  auto conn = d.pool->acquire();
  ASSERT_TRUE(conn);
  auto deleted = (*conn)->query_value("SELECT group_concat(id) FROM org_device_keys WHERE is_deleted = 1");
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_EQ(std::get<std::string>(**deleted), "dev-1");
  auto logged = (*conn)->query_value(
      "SELECT group_concat(entity_id || ':' || operation) FROM sync_changelog WHERE entity_type = 'org_device_key'");
  ASSERT_TRUE(logged && *logged);
  EXPECT_EQ(std::get<std::string>(**logged), "dev-1:delete");
  EXPECT_NE(d.err.str().find("replicate a revocation: dev-2 is held"), std::string::npos) << d.err.str();
}

// A chat envelope its target set aside is acknowledged by nobody: while a session runs, the loop
// hands the outbox's due rows to the resend every ten seconds, on the running session's pool, and
// never two passes at once.
TEST(CoordinationLoop, WhileASessionRunsTheOutboxRowsThatAreDueGoAgainOnItsPool) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  testing::TempDir dir;
  LoopDevice d(dir.path());
  std::vector<db::PoolHandle> passes;
  d.host->resend_due_chat_outbox = [&](const db::PoolHandle& pool, const SharedCoordinatorState&) -> asio::awaitable<void> {
    passes.push_back(pool);
    co_return;
  };
  d.follow("dev-a");
  auto [tx, rx] = make_stop_channel();
  bool ended = false;
  asio::co_spawn(d.io, run_coordination_loop(d.host, d.coordinator_state(), std::move(rx)),
                 [&](std::exception_ptr) { ended = true; });
  EXPECT_TRUE(d.pump_until([&] { return passes.size() >= 2; }, 25s)) << d.out.str() << d.err.str();
  auto cs = d.coordinator();
  ASSERT_TRUE(cs.client);
  for (const auto& pool : passes) EXPECT_EQ(pool.get(), cs.client->pool.get());
  EXPECT_EQ(tx.offer(Unit{}), OfferResult::Sent);
  EXPECT_TRUE(d.pump_until([&] { return ended; }, 3s));
  d.stop();
  EXPECT_TRUE(d.drains_within(3s));
}

TEST(CoordinationLoop, TheLoopEndsAtItsStop) {
  testing::TempDir dir;
  LoopDevice d(dir.path());
  auto [tx, rx] = make_stop_channel();
  bool ended = false;
  asio::co_spawn(d.io, run_coordination_loop(d.host, d.coordinator_state(), std::move(rx)),
                 [&](std::exception_ptr) { ended = true; });
  d.pump_for(100ms);
  EXPECT_FALSE(ended);
  EXPECT_EQ(tx.offer(Unit{}), OfferResult::Sent);
  EXPECT_TRUE(d.pump_until([&] { return ended; }, 2s));
  EXPECT_NE(d.out.str().find("[LocalSync] Coordination loop shutting down\n"), std::string::npos);
}

}  // namespace
}  // namespace kalvoro::local_sync
