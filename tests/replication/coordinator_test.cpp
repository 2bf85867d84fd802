// The coordinator started and stopped for real, each test in a network namespace of its own thread:
// the port chosen from 41235..41300 (the last one free, none free), a second start, a restart for
// another organization, the listener that cannot bind, the kept LAN id, the status record and the
// per-command pool.
#include "replication/coordinator.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <memory>
#include <vector>

#include "core/keyring.hpp"
#include "replication/active_db.hpp"
#include "replication/discovery.hpp"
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

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and the test would go on without its namespace.
#define SKIP_WITHOUT_NAMESPACE(net) \
  if ((net).unavailable()) GTEST_SKIP() << "no network namespace: " << *(net).unavailable()

// Listeners on the given ports of 0.0.0.0, held while the object lives.
struct TakenPorts {
  // Stands before the acceptors so that it is destroyed after them: members go in reverse order,
  // and an acceptor still uses its context while it closes.
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> held;
  TakenPorts(unsigned first, unsigned last) {
    // Both ends are included, so (41235, 41299) holds 65 ports and leaves 41300. The acceptor's
    // constructor opens, binds and listens, and throws on a port that is in use, so a setup that
    // failed ends the test instead of letting it pass on a free port.
    for (unsigned p = first; p <= last; ++p) {
      held.push_back(std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(p))));
    }
  }
};

LocalSyncState snapshot(LanDevice& d) { return d.snapshot(); }

// Gives a copy by value, so what a test reads from it is one moment of the state and does not
// change while the device goes on.
CoordinatorState coordinator_of(LanDevice& d) { return d.run(LanDevice::copy_of(d.coordinator_state())); }

// A stop with nothing to end is allowed and reports the same record as a device that was not
// started. No socket is needed for that, hence no namespace here.
TEST(Coordinator, StopsWithoutHavingStarted) {
  testing::TempDir dir;
  LanDevice d(dir.path());
  d.stop();
  // The whole output is compared and not searched, so a shutdown line of some task would fail
  // here: with no start there is no task to end.
  EXPECT_EQ(d.out.str(), "[LocalSync] Coordinator stopped\n");
  const auto st = d.status();
  EXPECT_EQ(st.status, "Stopped");
  EXPECT_EQ(st.mode, "Offline");
  EXPECT_EQ(st.device_id, "");
  EXPECT_EQ(st.peer_count, 0u);
  EXPECT_EQ(st.leader_device_id, std::nullopt);
  EXPECT_EQ(st.last_error, std::nullopt);
}

TEST(Coordinator, StartsOnceForAnOrganizationAndEveryTaskEndsAtTheStop) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  testing::TempDir dir;
  LanDevice d(dir.path());
  ASSERT_TRUE(d.start("org-1"));
  auto s = snapshot(d);
  EXPECT_EQ(s.status, SyncStatus::discovering());
  EXPECT_EQ(s.device_id, "page-uuid-1");
  // The state holds the hash of the organization's id; the id itself is kept in the coordinator's
  // config, as the test without a free port reads it.
  EXPECT_EQ(s.org_hash, std::optional<std::string>(compute_org_hash("org-1")));
  EXPECT_EQ(s.ws_port, std::optional<std::uint16_t>(41235));
  EXPECT_EQ(s.user_id, std::optional<std::string>("user-1"));
  EXPECT_TRUE(s.discovery_started_at.has_value());
  EXPECT_NE(d.out.str().find("[LocalSync] Coordinator started\n"), std::string::npos);

  // The same organization again is an error and not a restart. It is the changed organization that
  // makes a second start restart, as the next test shows.
  auto again = d.start("org-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kAlreadyRunning);

  // Lets the started tasks run for a while, so that the stop below meets tasks at work and not
  // ones that have yet to begin.
  d.pump_for(200ms);
  d.stop();
  s = snapshot(d);
  EXPECT_EQ(s.status, SyncStatus::stopped());
  EXPECT_EQ(s.mode, SyncMode::Offline);
  EXPECT_FALSE(s.is_leader);
  // The org hash, port and identity stay after a stop.
  EXPECT_EQ(s.ws_port, std::optional<std::uint16_t>(41235));
  // Broadcaster, listener, expiry and the loop all end: nothing is left to run.
  EXPECT_TRUE(d.drains_within(3s)) << d.out.str() << d.err.str();
  // Searched after the drain, because a task writes its line as it ends and an earlier look could
  // miss it. The order of the four lines is left open.
  for (const char* line : {"[LocalSync] Broadcast sender shutting down", "[LocalSync] Broadcast receiver shutting down",
                           "[LocalSync] Peer cleanup shutting down", "[LocalSync] Coordination loop shutting down"}) {
    EXPECT_NE(d.out.str().find(line), std::string::npos) << line << "\n" << d.out.str();
  }
}

TEST(Coordinator, AStartForAnotherOrganizationRestartsWithTheNewOrgHash) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  testing::TempDir dir;
  LanDevice d(dir.path());
  ASSERT_TRUE(d.start("org-1"));
  // Plants a peer that no datagram brought, so that the restart has something to clear. Without it
  // the empty list below would prove nothing.
  d.edit([](LocalSyncState& s) {
    LanPeer p;
    p.device_id = "someone";
    s.peers.push_back(p);
  });
  // There is no stop in between: this start has to end the first run itself.
  ASSERT_TRUE(d.start("org-2"));
  EXPECT_NE(d.out.str().find("[LocalSync] restarting the coordinator: was organization org-1, now org-2\n"),
            std::string::npos)
      << d.out.str();
  auto s = snapshot(d);
  EXPECT_TRUE(s.peers.empty());
  EXPECT_EQ(s.org_hash, std::optional<std::string>(compute_org_hash("org-2")));
  EXPECT_EQ(s.status, SyncStatus::discovering());
  d.stop();
  // The first run counts here too: a task of org-1 that the restart had left waiting would keep
  // the device from draining.
  EXPECT_TRUE(d.drains_within(3s));
}

TEST(Coordinator, TakesTheLastFreePortAndRefusesWhenNoneIsLeft) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  testing::TempDir dir;
  {
    // The first free port is 41235, as the tests above show, so the probe has to pass over 65
    // taken ports to reach 41300.
    TakenPorts taken(41235, 41299);
    LanDevice d(dir.path() / "a");
    ASSERT_TRUE(d.start("org-1"));
    EXPECT_EQ(snapshot(d).ws_port, std::optional<std::uint16_t>(41300));
    d.stop();
    EXPECT_TRUE(d.drains_within(3s));
  }
  {
    // Binding 41300 here needs the device of the block above to have let go of it, since a second
    // listener on the port would make the constructor throw. Its stop and drain come first for
    // that reason.
    TakenPorts taken(41235, 41300);
    LanDevice d(dir.path() / "b");
    auto started = d.start("org-1");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), kNoPortAvailable);
    const auto cs = coordinator_of(d);
    // A set config is no sign of a running coordinator: after this refusal config names org-1
    // while running is false.
    EXPECT_FALSE(cs.running);
    // What was written before the probe stays; nothing was started.
    ASSERT_TRUE(cs.config);
    EXPECT_EQ(cs.config->organization_id, "org-1");
    EXPECT_EQ(snapshot(d).status, SyncStatus::stopped());
    EXPECT_TRUE(d.drains_within(1s));
  }
}

TEST(Coordinator, AListenerThatCannotBindSaysSoInTheStatus) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  asio::io_context other;
  // Built after the namespace, because a socket belongs to the network namespace its thread is in
  // when it is opened. Being bound is enough to hold the port, so the context is not run. The
  // socket does not set reuse_address, so the port cannot be shared with a second one.
  asio::ip::udp::socket squatter(other, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 41234));
  testing::TempDir dir;
  LanDevice d(dir.path());
  // The start succeeds although the port is taken: the listener binds in a task of its own and its
  // failure arrives later, through the status. The waits add up to 3000 ms, so the 6 s below leave
  // twice that time.
  ASSERT_TRUE(d.start("org-1"));
  // Five attempts, 200 + 400 + 600 + 800 + 1000 ms apart.
  ASSERT_TRUE(d.pump_until([&] { return snapshot(d).status.kind == SyncStatus::Kind::Error; }, 6s)) << d.err.str();
  // Just the passing on of the message is tested here; its wording is pinned in
  // TheBindFailureSaysWhatToDo.
  const std::string message = listener_bind_failure("Address already in use");
  EXPECT_EQ(snapshot(d).status, SyncStatus::failed(message));
  // The status record splits the failed state in two: the kind becomes the word in status, the
  // message goes to last_error.
  const auto st = d.status();
  EXPECT_EQ(st.status, "Error");
  EXPECT_EQ(st.last_error, std::optional<std::string>(message));
  EXPECT_NE(d.err.str().find("[LocalSync] " + message + "\n"), std::string::npos);
  EXPECT_NE(d.err.str().find("[LocalSync] Broadcast receiver error: " + message + "\n"), std::string::npos);
  d.stop();
  EXPECT_TRUE(d.drains_within(3s));
}

TEST(Coordinator, AStopWhileTheListenerRetriesItsBindLeavesTheStatusStopped) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  asio::io_context other;
  asio::ip::udp::socket squatter(other, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 41234));
  testing::TempDir dir;
  LanDevice d(dir.path());
  ASSERT_TRUE(d.start("org-1"));
  // 300 ms lies past the first wait of 200 ms and before the second one ends at 600 ms, so the
  // stop meets a listener that is waiting to try again.
  d.pump_for(300ms);
  d.stop();
  // At the stop about 2700 ms of the 3000 ms of retries are still to come. Draining within 2 s is
  // therefore possible only if the stop cuts the waiting short.
  EXPECT_TRUE(d.drains_within(2s));
  // Read after the drain, when the listener is done: one that still gave up after the stop would
  // have put its error over the stopped status.
  EXPECT_EQ(snapshot(d).status, SyncStatus::stopped());
  EXPECT_EQ(d.err.str().find("Broadcast receiver error"), std::string::npos) << d.err.str();
}

TEST(Coordinator, TheStartPublishesThisDevicesKeyAndPrunesRoomsOnAPoolOfItsOwn) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  testing::TempDir dir;
  for (const bool pool_opens : {true, false}) {
    SCOPED_TRACE(pool_opens ? "the pool opens" : "the pool does not open");
    LanDevice d(dir.path() / (pool_opens ? "a" : "b"));
    // Comes before the keyring is exchanged, so that the file already has its key from the first
    // keyring and the second one's key does not fit it.
    d.open_database("org-1");
    if (!pool_opens) {
      // A keyring whose database key does not open the file.
      d.context->keyring = crypto::make_memory_keyring();
      // A key is present and has the full 32 bytes, so it is the opening of the database that
      // fails and not the lookup of the key.
      ASSERT_TRUE(crypto::keyring_set_bytes(*d.context->keyring, crypto::kAppService, crypto::kDatabaseKeyAccount,
                                            std::vector<std::uint8_t>(32, 0x5A)));
    }
    std::vector<std::string> published;
    bool pruned = false;
    // Records what the start hands over, with "none" for a missing value so that an absent user or
    // key shows up in the comparison. The checks follow the run of local_sync_start directly, so
    // both hooks must have been called by the time it returns.
    d.host->publish_device_key = [&](const db::PoolHandle& pool, const std::string& id,
                                     const std::optional<std::string>& user, const std::optional<std::string>& key) {
      published = {pool->connect_options().path.filename().string(), id, user.value_or("none"), key.value_or("none")};
      EXPECT_EQ(pool->options().max_connections, 1u);
    };
    d.host->prune_departed_room_members = [&](const db::PoolHandle&, const SharedCoordinatorState& state) {
      // Turns true just when the hook is given this device's own coordinator state; called with
      // another one it stays false.
      pruned = state == d.coordinator_state();
    };
    auto request = d.request();
    // Differs from the user-1 that a plain start leaves in the state, so the comparison shows
    // which of the two the key is published for.
    request.session_user_id = "cloud-user";
    request.device_public_key_b64 = "a2V5";
    ASSERT_TRUE(d.run(local_sync_start(d.coordinator, d.host, request)));
    if (pool_opens) {
      EXPECT_EQ(published, (std::vector<std::string>{"org-1.db", "page-uuid-1", "cloud-user", "a2V5"}));
      EXPECT_TRUE(pruned);
    } else {
      // Without a pool neither hook is called. The failure goes to the error log and does not
      // become the result of the start.
      EXPECT_TRUE(published.empty());
      EXPECT_FALSE(pruned);
      EXPECT_NE(d.err.str().find("[LocalSync] could not open the pool to publish the device key: Failed to connect to database: "),
                std::string::npos)
          << d.err.str();
      EXPECT_EQ(snapshot(d).status, SyncStatus::discovering());  // the start itself succeeded
    }
    d.stop();
    EXPECT_TRUE(d.drains_within(3s));
  }
}

TEST(LanDeviceId, TheFirstStartAdoptsThePagesIdAndLaterStartsKeepIt) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  testing::TempDir dir;
  LanDevice d(dir.path());
  EXPECT_EQ(d.run(get_sync_device_id(d.coordinator, d.host)), d.context->device_id);  // the fingerprint
  ASSERT_TRUE(d.start("org-1", "first-page-id"));
  EXPECT_EQ(d.run(get_sync_device_id(d.coordinator, d.host)), "first-page-id");
  const auto file = d.context->paths.data_dir / kLanDeviceIdFileName;
  // The word struct is needed because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode holds the file type as well; the mask leaves the permission bits. 0600 lets the owner
  // read and write and gives nobody else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  d.stop();
  // Cleared web storage gives a new page id; the device stays itself.
  ASSERT_TRUE(d.start("org-1", "second-page-id"));
  // The start was asked for second-page-id, but the id in the file comes first, for the state and
  // for the status record alike.
  EXPECT_EQ(snapshot(d).device_id, "first-page-id");
  EXPECT_EQ(d.status().device_id, "first-page-id");
  d.stop();
  // Without a session the kept id answers.
  EXPECT_TRUE(d.drains_within(3s));
  // A second device on the same directory, with nothing started on it: the id can come only from
  // the file, neither from a session nor from the fingerprint.
  LanDevice fresh(dir.path());
  EXPECT_EQ(fresh.run(get_sync_device_id(fresh.coordinator, fresh.host)), "first-page-id");
}

TEST(LanDeviceId, ADamagedFileOrABadPageIdIsRefusedNotReplaced) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  EXPECT_FALSE(adopt_lan_device_id(data, ""));
  // The bar divides the fields of a discovery datagram. build_discovery_datagram would write it as
  // an underscore, and the device would announce another id than the one it keeps.
  EXPECT_FALSE(adopt_lan_device_id(data, "has|bar"));
  // One character over the limit of 128.
  EXPECT_FALSE(adopt_lan_device_id(data, std::string(129, 'a')));
  // The line break comes back as a question mark in the message, so that a bad id cannot split the
  // line the error is shown on.
  auto refused = adopt_lan_device_id(data, "bad\nid");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "deviceId must be 1 to 128 letters, digits, '.', '_' or '-' (got bad?id)");
  // None of the four refusals may leave a file behind, since a later start would find it and take
  // it for the kept id or for a damaged one.
  EXPECT_FALSE(std::filesystem::exists(data / kLanDeviceIdFileName));
  EXPECT_EQ(adopt_lan_device_id(data, "ok-id_1.2").value_or(""), "ok-id_1.2");
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next call reads it.
  std::ofstream(data / kLanDeviceIdFileName) << "damaged|id\n";
  // The new id is valid, yet it is refused: replacing the unreadable one would quietly give the
  // device a new identity.
  auto damaged = adopt_lan_device_id(data, "other");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().find("is damaged"), std::string::npos);
  std::ifstream in(data / kLanDeviceIdFileName);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "damaged|id");
}

TEST(LocalSyncStatus, ListsRefusalsOnlyWhileHostingNewestFirst) {
  LocalSyncState s;
  s.device_id = "me";
  s.mode = SyncMode::Local;
  s.status = SyncStatus::connected();
  s.last_error = Error("older problem", ErrorKind::Clash);
  LanPeer left_out;
  left_out.device_id = "not-connected";
  // peer_count is the length of the list: the same entry twice gives 2.
  s.peers = {left_out, left_out};
  s.removal_refusals = {{"dev-x", "dev-y", "restored_since", "2026-01-02T00:00:00+00:00"}};
  // Given oldest first, so that "b" of January 3 before "a" of January 1 needs a real ordering and
  // does not come from the input.
  const std::vector<AdmissionRefusal> admissions{{"a", "unknown_device", "2026-01-01T00:00:00+00:00"},
                                                 {"b", "revoked", "2026-01-03T00:00:00+00:00"}};
  const std::vector<RemovalRefusal> removals{{"dev-s", "dev-t", "not_administrator", "2026-01-02T00:00:00+00:00"}};

  auto follower = build_local_sync_status(s, admissions, removals);
  // Both server lists were passed in, but a device that does not host leaves them out and reports
  // just the removal refusals from its own state.
  EXPECT_TRUE(follower.admission_refusals.empty());
  EXPECT_EQ(follower.removal_refusals, s.removal_refusals);
  EXPECT_EQ(follower.peer_count, 2u);
  EXPECT_EQ(follower.last_error, std::optional<std::string>("older problem"));
  EXPECT_EQ(follower.last_error_kind, std::optional<std::string>("clash")) << "the page tells a clash by it";

  s.is_leader = true;
  s.status = SyncStatus::leader();
  auto host = build_local_sync_status(s, admissions, removals);
  ASSERT_EQ(host.admission_refusals.size(), 2u);
  EXPECT_EQ(host.admission_refusals[0].device_id, "b");
  // Equal times: the server's refusal before this device's own.
  ASSERT_EQ(host.removal_refusals.size(), 2u);
  EXPECT_EQ(host.removal_refusals[0].by_device_id, "dev-s");
  EXPECT_EQ(host.removal_refusals[1].by_device_id, "dev-x");

  // last_error still holds "older problem" here: the message of a failed status goes before it.
  s.status = SyncStatus::failed("the listener could not bind");
  EXPECT_EQ(build_local_sync_status(s, {}, {}).last_error, std::optional<std::string>("the listener could not bind"));
  EXPECT_EQ(build_local_sync_status(s, {}, {}).status, "Error");

  // The dumps pin key names, their order and null for absent values. The status record uses
  // snake_case, the refusals inside it camelCase.
  EXPECT_EQ(json::dump(json::encode(build_local_sync_status(LocalSyncState{}, {}, {}))),
            R"({"mode":"Offline","status":"Stopped","is_leader":false,"peer_count":0,"leader_device_id":null,)"
            R"("device_id":"","last_error":null,"last_error_kind":null,"admission_refusals":[],"removal_refusals":[],)"
            R"("refusal":null,"snapshot_refusal":null})");
  EXPECT_EQ(json::dump(json::encode(host.admission_refusals[1])),
            R"({"deviceId":"a","reason":"unknown_device","refusedAt":"2026-01-01T00:00:00+00:00"})");
  EXPECT_EQ(json::dump(json::encode(host.removal_refusals[0])),
            R"({"byDeviceId":"dev-s","deviceId":"dev-t","reason":"not_administrator","refusedAt":"2026-01-02T00:00:00+00:00"})");
}

// A follower is connected once its handshake with the host is through; one whose host turned it
// away is refused, not connected, and says why (with the clocks' difference for a clock refusal);
// hosting or stopped, an old refusal is no longer its status.
TEST(LocalSyncStatus, AFollowerTheHostTurnsAwayIsRefusedNeverConnected) {
  LocalSyncState s;
  s.device_id = "me";
  s.mode = SyncMode::Local;
  s.leader_device_id = "host";
  LanPeer host, next;
  host.device_id = "host";
  host.ip_address = "10.0.0.1";
  host.ws_port = 41235;
  next.device_id = "next";
  next.ip_address = "10.0.0.2";
  next.ws_port = 41235;
  s.peers = {host, next};
  s.status = SyncStatus::connected();
  EXPECT_EQ(build_local_sync_status(s, {}, {}).status, "Connected");
  EXPECT_EQ(build_local_sync_status(s, {}, {}).refusal, std::nullopt);
  // The fourth argument says whether the handshake with the host is through. Left out it counts as
  // true: the same state gave Connected just above.
  EXPECT_EQ(build_local_sync_status(s, {}, {}, false).status, "Discovering")
      << "elected, its handshake with the host not yet through";

  s.refusal = read_handshake_refusal("revoked");
  s.refused_by = "10.0.0.1:41235";
  s.last_error = compose_admission_refusal("revoked");
  auto revoked = build_local_sync_status(s, {}, {});
  EXPECT_EQ(revoked.status, "Refused");
  EXPECT_EQ(revoked.refusal, std::optional<HandshakeRefusal>(HandshakeRefusal{"revoked", std::nullopt}));
  EXPECT_EQ(revoked.last_error, s.last_error);
  EXPECT_EQ(build_local_sync_status(s, {}, {}, false).status, "Refused");
  s.status = SyncStatus::discovering();
  EXPECT_EQ(build_local_sync_status(s, {}, {}).status, "Refused") << "its host's datagrams gone quiet for a while";
  // Another host elected: the old one's refusal is not what this device meets there.
  s.leader_device_id = "next";
  s.status = SyncStatus::connected();
  EXPECT_EQ(build_local_sync_status(s, {}, {}).status, "Connected");
  EXPECT_EQ(build_local_sync_status(s, {}, {}).refusal, std::nullopt);
  s.leader_device_id = "host";
  s.peers[0].ws_port = 41236;
  EXPECT_EQ(build_local_sync_status(s, {}, {}).status, "Connected") << "the host started again on another port";
  // Back to the port of refused_by, so that the refusals below count again.
  s.peers[0].ws_port = 41235;

  s.status = SyncStatus::connected();
  s.refusal = read_handshake_refusal("clock_out_of_step", 400);
  const auto clock = json::encode(build_local_sync_status(s, {}, {}));
  EXPECT_EQ(json::dump(clock.at("refusal")), R"({"reason":"clock_out_of_step","clock_ahead_by":400})");
  EXPECT_EQ(clock.at("status"), "Refused");
  // An unknown reason is reduced to "refused" and its number dropped, so the host's own wording
  // does not reach the status.
  s.refusal = read_handshake_refusal("no_such_reason", 400);
  EXPECT_EQ(build_local_sync_status(s, {}, {}).refusal, std::optional<HandshakeRefusal>(HandshakeRefusal{"refused", std::nullopt}));

  // refusal, refused_by and the leader's id are still set; the change of role alone hides the
  // refusal.
  s.is_leader = true;
  s.status = SyncStatus::leader();
  EXPECT_EQ(build_local_sync_status(s, {}, {}).status, "Leader");
  EXPECT_EQ(build_local_sync_status(s, {}, {}).refusal, std::nullopt);
  s.is_leader = false;
  // No longer hosting, the device meets the conditions for Refused again, but its own failure goes
  // first.
  s.status = SyncStatus::failed("the listener could not bind");
  EXPECT_EQ(build_local_sync_status(s, {}, {}).status, "Error");
}

// A joiner the host would not send the practice says so by its kind, in its JSON too; a device that
// hosts joins nobody and says nothing of it.
TEST(LocalSyncStatus, AJoinerRefusedThePracticeForItsSizeSaysSoWhileItDoesNotHost) {
  LocalSyncState s;
  s.device_id = "me";
  s.mode = SyncMode::Local;
  s.leader_device_id = "host";
  s.status = SyncStatus::connected();
  // The cap is 100 times 1024 times 1024 bytes and is passed on unchanged.
  s.snapshot_refusal = SnapshotRefusal{"too_large", 104'857'600};
  const auto joining = build_local_sync_status(s, {}, {}, true);
  EXPECT_EQ(joining.snapshot_refusal, s.snapshot_refusal);
  // Unlike a refused handshake, a refused snapshot leaves the status at Connected; it is told by
  // its own field alone.
  EXPECT_EQ(joining.status, "Connected");
  EXPECT_EQ(json::dump(json::encode(*joining.snapshot_refusal)), R"({"reason":"too_large","cap_bytes":104857600})");
  s.is_leader = true;
  s.status = SyncStatus::leader();
  EXPECT_FALSE(build_local_sync_status(s, {}, {}).snapshot_refusal);
}

TEST(LocalSyncStatus, APeerIsWrittenWithAllTwelveKeysAbsentOnesAsNull) {
  LanPeer p;
  p.device_id = "d";
  p.ip_address = "10.0.0.2";
  p.ws_port = 41235;
  p.org_hash = "5d41402abc4b2a76";
  p.last_seen = "2026-01-01T00:00:00+00:00";
  p.authority = 2;
  // Optional fields are written as null, the others with their defaults, such as an empty proof.
  // The peer's proven flag is not among the keys.
  EXPECT_EQ(json::dump(json::encode(p)),
            R"({"device_id":"d","ip_address":"10.0.0.2","ws_port":41235,"org_hash":"5d41402abc4b2a76",)"
            R"("last_seen":"2026-01-01T00:00:00+00:00","is_leader":false,"device_name":null,"user_id":null,)"
            R"("user_display_name":null,"authority":2,"authority_proof":"","is_away":false})");
}

TEST(ActiveDbPool, OpensAPoolOfItsOwnOnTheActiveDatabase) {
  testing::TempDir dir;
  LanDevice d(dir.path());
  // Nothing opened yet: the personal database.
  d.open_database(std::nullopt);
  auto a = open_active_db_pool(*d.host);
  auto b = open_active_db_pool(*d.host);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->get(), b->get());
  // With no organization the file is personal.db; with org-1 it is org-1.db, as the test of the
  // published key shows.
  EXPECT_EQ((*a)->connect_options().path, d.context->paths.data_dir / "personal.db");
  EXPECT_EQ((*a)->options().max_connections, 1u);
  EXPECT_EQ((*a)->options().acquire_timeout, 5s);
  // Both serve at once.
  auto ca = (*a)->acquire();
  // The first connection is still held here. On one shared pool of a single connection this call
  // would wait out the 5 s and fail.
  auto cb = (*b)->acquire();
  EXPECT_TRUE(ca && cb);
}

TEST(ActiveDbPool, AKeyThatDoesNotOpenTheFileIsTheConnectionsFailure) {
  testing::TempDir dir;
  LanDevice d(dir.path());
  d.open_database(std::nullopt);
  // Closes the pool that holds the file open with the right key, so that the next one has to open
  // it by itself.
  d.pool->close();
  // Another keyring holding another key (the database key is cached per keyring).
  d.context->keyring = crypto::make_memory_keyring();
  ASSERT_TRUE(crypto::keyring_set_bytes(*d.context->keyring, crypto::kAppService, crypto::kDatabaseKeyAccount,
                                        std::vector<std::uint8_t>(32, 0x5A)));
  auto p = open_active_db_pool(*d.host);
  ASSERT_FALSE(p);
  // Just the prefix is compared, as the rest of the text comes from the failure underneath.
  EXPECT_TRUE(p.error().starts_with("Failed to connect to database: ")) << p.error();
}

TEST(LocalIp, IsAPrivateIPv4AddressWhenTheMachineHasOne) {
  PrivateNetwork net;
  SKIP_WITHOUT_NAMESPACE(net);
  // Only loopback here: no address.
  EXPECT_EQ(local_ipv4_address(), std::nullopt);
  if (auto e = net.add_broadcast_route()) GTEST_SKIP() << *e;
  // The same call gave no address a moment ago, so the answer follows the machine's present state
  // and is not kept from before.
  EXPECT_EQ(local_ipv4_address(), std::optional<std::string>("10.77.0.1"));
}

}  // namespace
}  // namespace kalvoro::local_sync
