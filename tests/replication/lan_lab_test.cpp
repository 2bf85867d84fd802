// LAN sync between real processes: every device a kalvoro-node in a network namespace of its own,
// on one bridge, with its own data folder, machine id and keyring (tests/support/lan_lab.hpp).
// What the bridge carries, which device the others elect, what happens when the host dies, when a
// device is cut off, when a device restarts, and when two devices share one machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "core/codec.hpp"
#include "replication/discovery.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_practice.hpp"
#include "replication/lan_lab_vouch.hpp"
#include "support/lan_lab.hpp"
#include "support/test_platform.hpp"

namespace kalvoro::local_sync {
namespace {

using namespace std::chrono_literals;
using testing::LabNode;
using testing::LanLab;
using Json = nlohmann::json;

constexpr std::string_view kOrg = "org-lab";


// A 32-byte key as the keyring keeps an org channel key: base64 of the key's base64 text.
struct SeededKey {
  crypto::Key32 key;
  std::string text;
};
SeededKey random_key(std::mt19937& rng) {
  SeededKey k{};
  for (auto& b : k.key) b = static_cast<std::uint8_t>(rng());
  k.text = base64_encode(k.key.view());
  return k;
}
void seed(LabNode& node, const std::string& account, const SeededKey& key) {
  auto s = node.seed_keyring(std::string(kOrgChannelKeyService), account, base64_encode(key.text));
  ASSERT_TRUE(s) << s.error();
}

// Starts the node, opens the lab organization's database and starts LAN sync with `page_id`; with
// `invite_code`, the device joins with it.
void start_sync(LabNode& node, const std::string& page_id, const std::optional<std::string>& invite_code = {}) {
  auto started = node.start();
  ASSERT_TRUE(started) << started.error();
  auto opened = node.call("switch_organization_database", {{"organizationId", kOrg}});
  ASSERT_TRUE(opened) << opened.error() << "\n" << node.log();
  if (invite_code) {
    auto joined = node.call("local_sync_join_with_invite", {{"inviteCode", *invite_code}});
    ASSERT_TRUE(joined) << joined.error() << "\n" << node.log();
  }
  auto sync = node.call("local_sync_start", {{"deviceId", page_id},
                                             {"organizationId", kOrg},
                                             {"deviceName", nullptr},
                                             {"userId", nullptr},
                                             {"userDisplayName", nullptr}});
  ASSERT_TRUE(sync) << sync.error() << "\n" << node.log();
}

Json status(LabNode& node) {
  auto s = node.call("local_sync_status");
  EXPECT_TRUE(s) << s.error();
  return s ? *s : Json();
}

// Polls the status until `ready` holds; the last status either way.
template <class Ready>
Json wait_status(LabNode& node, Ready ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  Json s;
  for (;;) {
    s = status(node);
    if (ready(s) || std::chrono::steady_clock::now() >= until) return s;
    std::this_thread::sleep_for(250ms);
  }
}

bool leads(const Json& s) { return s.value("status", "") == "Leader" && s.value("is_leader", false); }
auto follows(const std::string& leader) {
  return [leader](const Json& s) {
    return s.value("status", "") == "Connected" && s["leader_device_id"] == leader && s.value("mode", "") == "Local";
  };
}

// The bridge's hardware address as its namespace lists it.
std::string bridge_hardware_address(const LanLab& lab) {
  const auto shown = testing::run_command({"ip", "-n", lab.bridge_namespace(), "-br", "link", "show", "br0"});
  std::istringstream words(shown.output);
  std::string name, state, address;
  words >> name >> state >> address;
  return address;
}

// Whether a TCP connection from `place` to host:port opens within `limit`.
bool connects(const testing::LabNamespace& place, const std::string& host, int port, std::chrono::milliseconds limit) {
  bool opened = false;
  auto entered = LanLab::run_in(place, [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    opened = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
  });
  return entered && opened;
}

// Devices joining the bridge later (an attacker, a new device) leave the bridge's own address as it
// was, so a device that already talked to the cloud on the bridge goes on reaching it at once.
TEST(LanLabTest, TheCloudOnTheBridgeStaysReachableWhileMoreDevicesJoin) {
  LAB_OR_SKIP(lab);
  const std::string before = bridge_hardware_address(lab);
  ASSERT_FALSE(before.empty());
  auto cloud = lab.start_cloud();
  ASSERT_TRUE(cloud) << cloud.error();
  const std::string url = (*cloud)->base_url();
  const auto colon = url.rfind(':');
  const std::string host = url.substr(std::string_view("https://").size(), colon - std::string_view("https://").size());
  const int port = std::stoi(url.substr(colon + 1));
  auto first = lab.add_namespace();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(connects(**first, host, port, 5s));
  for (int i = 0; i < 6; ++i) {
    auto joined = lab.add_namespace();
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(bridge_hardware_address(lab), before) << "after " << i + 1 << " more devices joined";
    EXPECT_TRUE(connects(**first, host, port, 2s)) << "after " << i + 1 << " more devices joined";
  }
}

TEST(LanLabTest, TheDatagramOnTheBridgeCarriesTheProofsOfTheKeysTheDeviceHolds) {
  LAB_OR_SKIP(lab);
  auto made = lab.add_device("solo");
  ASSERT_TRUE(made) << made.error();
  LabNode& node = **made;
  ASSERT_TRUE(lab.start_capture());
  ASSERT_NO_FATAL_FAILURE(start_sync(node, "lab-solo"));
  const std::string org_hash = compute_org_hash(kOrg);
  const std::string head = "KALVORO|1.0|lab-solo|41235|" + org_hash + "|Unknown|0|";
  auto from_node = [&](const testing::SeenDatagram& d) { return d.source == node.place().address; };

  auto keyless = lab.wait_for_datagram(from_node, 30s);
  ASSERT_TRUE(keyless) << node.log();
  EXPECT_EQ(keyless->text, head);

  // A key put into the keyring while the node runs is found at its next round: one proof.
  const unsigned seed_value = std::random_device{}();
  std::printf("seed %u\n", seed_value);
  std::mt19937 rng(seed_value);
  const auto current = random_key(rng);
  ASSERT_NO_FATAL_FAILURE(seed(node, org_hash, current));
  const auto after_current = std::chrono::steady_clock::now();
  auto one = lab.wait_for_datagram([&](const auto& d) { return from_node(d) && d.text != head; }, 15s, after_current);
  ASSERT_TRUE(one) << node.log();
  const std::string current_proof = compute_discovery_proof(current.key.view(), "lab-solo", org_hash, 0);
  EXPECT_EQ(one->text, head + current_proof);
  EXPECT_EQ(current_proof.size(), 24u);

  // With the key a rotation replaced as well: two, current first.
  const auto previous = random_key(rng);
  ASSERT_NO_FATAL_FAILURE(seed(node, previous_key_account(org_hash), previous));
  const auto after_previous = std::chrono::steady_clock::now();
  auto two = lab.wait_for_datagram([&](const auto& d) { return from_node(d) && d.text.find(',') != std::string::npos; },
                                   15s, after_previous);
  ASSERT_TRUE(two) << node.log();
  EXPECT_EQ(two->text, head + current_proof + "," + compute_discovery_proof(previous.key.view(), "lab-solo", org_hash, 0));
  EXPECT_TRUE(parse_discovery_datagram(two->text).has_value());
}

TEST(LanLabTest, ThreeDevicesAgreeOnTheHostAndOneWithAForeignKeyIsListedButNeverElected) {
  LAB_OR_SKIP(lab);
  const unsigned seed_value = std::random_device{}();
  std::printf("seed %u\n", seed_value);
  std::mt19937 rng(seed_value);
  const auto practice = random_key(rng);
  const auto foreign = random_key(rng);
  const std::string org_hash = compute_org_hash(kOrg);
  // The foreign device has the smallest id: were its proofs taken, it would win.
  const std::vector<std::string> ids{"lab-a-foreign", "lab-b", "lab-c", "lab-d"};
  std::vector<LabNode*> nodes;
  for (const auto& id : ids) {
    auto made = lab.add_device(id);
    ASSERT_TRUE(made) << made.error();
    nodes.push_back(*made);
    ASSERT_NO_FATAL_FAILURE(seed(**made, org_hash, id == ids[0] ? foreign : practice));
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) ASSERT_NO_FATAL_FAILURE(start_sync(*nodes[i], ids[i]));

  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const auto s = wait_status(*nodes[i], [&](const Json& s) {
      return s["leader_device_id"] == "lab-b" && s.value("peer_count", 0) == 3;
    }, 60s);
    EXPECT_EQ(s["leader_device_id"], "lab-b") << ids[i] << " " << s.dump() << "\n" << nodes[i]->log();
    EXPECT_EQ(s["peer_count"], 3) << ids[i] << " " << s.dump();
    EXPECT_EQ(s["is_leader"], i == 1) << ids[i];
    // The foreign device is listed, never marked as the host.
    auto peers = nodes[i]->call("local_sync_get_peers");
    ASSERT_TRUE(peers) << peers.error();
    const auto it = std::find_if(peers->begin(), peers->end(), [&](const Json& p) { return p["device_id"] == ids[0]; });
    ASSERT_NE(it, peers->end()) << peers->dump();
    EXPECT_FALSE((*it)["is_leader"].get<bool>());
    EXPECT_EQ((*it)["ip_address"], nodes[0]->place().address);
  }
  // The device with the foreign key trusts none of the others' proofs: it hosts alone in its view.
  const auto f = wait_status(*nodes[0], leads, 30s);
  EXPECT_TRUE(leads(f)) << f.dump();
  EXPECT_EQ(f["peer_count"], 3);
}

// Killed, the host's sync port closes: its followers find nothing listening there and look for the
// next host at once, before its silence could have run out (15 s, which a host cut off by its cable
// still takes).
TEST(LanLabTest, WhenTheHostIsKilledAnotherTakesOverBeforeItsSilenceRunsOut) {
  LAB_OR_SKIP(lab);
  ASSERT_TRUE(lab.start_capture());
  // A practice as it runs: the owner's lab-a hosting, each member's device signed in, admitted by an
  // invitation of lab-a's and holding the assertion the platform signed for its member and key, so
  // whichever device hosts next admits the other on its directory row.
  kalvoro::testing::TestPlatform platform;
  lab::LabPractice practice{lab, {}, {}};
  ASSERT_NO_FATAL_FAILURE(practice.open({"lab-a", "lab-b", "lab-c"}));
  std::vector<LabNode*> nodes = practice.nodes;
  for (LabNode* node : {nodes[1], nodes[2]}) {
    std::string token;
    ASSERT_NO_FATAL_FAILURE(lab::vouch_member_device(platform, *node, practice.emails[node->label()], token));
    const auto s = lab::wait_until_following(*node, "lab-a", 30s);
    ASSERT_TRUE(lab::follows(s, "lab-a")) << s.dump() << "\n" << node->log();
  }
  for (auto [holder, other] : {std::pair{nodes[1], nodes[2]}, std::pair{nodes[2], nodes[1]}}) {
    const Json row = lab::poll_until<Json>(
        [&] {
          return lab::query_rows(*holder,
                                 "SELECT count(*) FROM org_device_keys WHERE id = ? AND identity_assertion IS NOT NULL",
                                 {other->label()});
        },
        [](const Json& r) { return r == Json::parse("[[1]]"); }, 30s);
    ASSERT_EQ(row, Json::parse("[[1]]")) << holder->label() << " lacks the directory row of " << other->label();
  }
  for (auto* n : nodes) {
    const auto s = wait_status(*n, [](const Json& s) { return s["leader_device_id"] == "lab-a" && s["peer_count"] == 2; }, 60s);
    ASSERT_EQ(s["leader_device_id"], "lab-a") << s.dump() << "\n" << n->log();
  }
  EXPECT_TRUE(nodes[0]->wait_for_log("[LocalSync] Started server on port 41235", 10s)) << nodes[0]->log();
  const auto c_before = wait_status(*nodes[2], follows("lab-a"), 10s);
  ASSERT_TRUE(follows("lab-a")(c_before)) << c_before.dump() << "\n" << nodes[2]->log();
  const std::size_t b_mark = nodes[1]->log().size();

  nodes[0]->kill9();
  const auto killed = std::chrono::steady_clock::now();
  // b takes over once it finds a's port closed, within a check of silent peers (5 s) of that.
  const auto s = wait_status(*nodes[1], leads, 40s);
  const auto took_over = std::chrono::steady_clock::now();
  ASSERT_TRUE(leads(s)) << s.dump() << "\n" << nodes[1]->log();
  std::optional<std::chrono::steady_clock::time_point> last_from_a;
  for (const auto& d : lab.datagrams()) {
    if (d.source == nodes[0]->place().address) last_from_a = d.at;
  }
  ASSERT_TRUE(last_from_a);
  ASSERT_LE(*last_from_a, killed);
  const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(took_over - *last_from_a);
  std::printf("host silent for %lld ms before the takeover was seen\n", static_cast<long long>(silence.count()));
  EXPECT_LT(silence, 15s) << "the expiry of a's entry would take more than 15 s of silence";
  EXPECT_TRUE(nodes[1]->wait_for_log("[LocalSync] Nothing listens at the host's sync port", 1s)) << nodes[1]->log();

  // b binds the port it announced; c follows b there, admitted, not turned away.
  std::uint16_t announced = 0;
  auto peers = nodes[2]->call("local_sync_get_peers");
  ASSERT_TRUE(peers) << peers.error();
  for (const auto& p : *peers) {
    if (p["device_id"] == "lab-b") announced = p["ws_port"].get<std::uint16_t>();
  }
  ASSERT_NE(announced, 0);
  EXPECT_TRUE(nodes[1]->wait_for_log("[LocalSync] WebSocket server listening on port " + std::to_string(announced), 10s))
      << nodes[1]->log();
  EXPECT_TRUE(nodes[2]->wait_for_log(
      "[LocalSync] Connected to leader at " + nodes[1]->place().address + ":" + std::to_string(announced), 10s))
      << nodes[2]->log();
  EXPECT_TRUE(nodes[1]->wait_for_log("[LocalSync] admitted lab-c on its directory row", 20s)) << nodes[1]->log();
  const std::string since_kill = nodes[1]->log().substr(b_mark);
  EXPECT_EQ(since_kill.find("handshake refused: device lab-c"), std::string::npos) << since_kill;
  const auto c = wait_status(*nodes[2], follows("lab-b"), 10s);
  EXPECT_TRUE(follows("lab-b")(c)) << c.dump();
  EXPECT_TRUE(c["refusal"].is_null()) << c.dump();
  const auto host = wait_status(*nodes[1], [](const Json& s) { return s.value("peer_count", 0) == 1; }, 20s);
  EXPECT_EQ(host.value("peer_count", 0), 1) << host.dump();
}

TEST(LanLabTest, ADeviceCutOffLeadsAloneInModeRemoteAndRejoinsWhenTheCableIsBack) {
  LAB_OR_SKIP(lab);
  // The owner's lab-a hosting and a member's lab-b, signed in and admitted by lab-a's invitation: the
  // host that takes b back is the one that admitted it.
  lab::LabPractice practice{lab, {}, {}};
  ASSERT_NO_FATAL_FAILURE(practice.open({"lab-a", "lab-b"}));
  LabNode& a = *practice.nodes[0];
  LabNode& b = *practice.nodes[1];
  const auto admitted = [](const Json& s) { return follows("lab-a")(s) && s["refusal"].is_null() && s["peer_count"] == 1; };
  auto s = wait_status(b, admitted, 30s);
  ASSERT_TRUE(admitted(s)) << s.dump() << "\n" << b.log();
  ASSERT_TRUE(a.wait_for_log("[LocalSync] Client registered: lab-b", 20s)) << a.log();

  ASSERT_TRUE(lab.link_down(b.place()));
  s = wait_status(b, [](const Json& s) { return leads(s) && s["mode"] == "Remote" && s["peer_count"] == 0; }, 40s);
  EXPECT_TRUE(leads(s) && s["mode"] == "Remote") << s.dump() << "\n" << b.log();
  // The host, alone now too, keeps hosting.
  const auto host = wait_status(a, [](const Json& s) { return s["peer_count"] == 0; }, 30s);
  EXPECT_TRUE(leads(host)) << host.dump();
  const std::size_t a_mark = a.log().size();

  ASSERT_TRUE(lab.link_up(b.place()));
  s = wait_status(b, admitted, 30s);
  EXPECT_TRUE(follows("lab-a")(s)) << s.dump() << "\n" << b.log();
  EXPECT_TRUE(s["refusal"].is_null()) << s.dump();
  EXPECT_EQ(s["peer_count"], 1);
  // a registers b again on a new session, admitted, not turned away.
  const std::string back = lab::poll_until<std::string>(
      [&] { return a.log().substr(a_mark); },
      [](const std::string& l) { return l.find("[LocalSync] Client registered: lab-b") != std::string::npos; }, 20s);
  EXPECT_NE(back.find("[LocalSync] Client registered: lab-b"), std::string::npos) << back;
  EXPECT_EQ(back.find("handshake refused: device lab-b"), std::string::npos) << back;
}

TEST(LanLabTest, ARestartedDeviceKeepsItsLanIdAndStopsLanSyncWhenItsInputEnds) {
  LAB_OR_SKIP(lab);
  auto made = lab.add_device("solo");
  ASSERT_TRUE(made) << made.error();
  LabNode& node = **made;
  ASSERT_TRUE(lab.start_capture());
  ASSERT_NO_FATAL_FAILURE(start_sync(node, "first-page-id"));
  EXPECT_EQ(status(node)["device_id"], "first-page-id");
  node.kill9();
  // The web storage was cleared meanwhile: the page now has another id.
  ASSERT_NO_FATAL_FAILURE(start_sync(node, "second-page-id"));
  EXPECT_EQ(status(node)["device_id"], "first-page-id");
  const auto restarted = std::chrono::steady_clock::now();
  auto d = lab.wait_for_datagram([&](const auto& d) { return d.source == node.place().address; }, 30s, restarted);
  ASSERT_TRUE(d);
  EXPECT_EQ(parse_discovery_datagram(d->text)->device_id, "first-page-id");

  // At the end of its input the node stops LAN sync and exits, with no task left waiting.
  auto ended = node.end_input(30s);
  ASSERT_TRUE(ended) << ended.error() << "\n" << node.log();
  EXPECT_EQ(*ended, 0) << node.log();
  EXPECT_NE(node.log().find("[LocalSync] Coordinator stopped"), std::string::npos) << node.log();
}

TEST(LanLabTest, TwoNodesOnOneMachineGiveThePortInUseErrorInTheStatus) {
  LAB_OR_SKIP(lab);
  auto place = lab.add_namespace();
  ASSERT_TRUE(place) << place.error();
  auto first = lab.add_node(**place, "first");
  auto second = lab.add_node(**place, "second");
  ASSERT_TRUE(first && second);
  ASSERT_NO_FATAL_FAILURE(start_sync(**first, "lab-first"));
  ASSERT_TRUE((*first)->wait_for_log("[LocalSync] Coordinator started", 10s));
  std::this_thread::sleep_for(500ms);  // the first one's listener is bound by now
  ASSERT_NO_FATAL_FAILURE(start_sync(**second, "lab-second"));
  const std::string message = listener_bind_failure("Address already in use");
  const auto s = wait_status(**second, [](const Json& s) { return s["status"] == "Error"; }, 20s);
  EXPECT_EQ(s["status"], "Error") << s.dump() << "\n" << (*second)->log();
  EXPECT_EQ(s["last_error"], message);
  EXPECT_NE((*second)->log().find("[LocalSync] " + message), std::string::npos);
  EXPECT_NE(status(**first)["status"], "Error");
}

TEST(LanLabTest, OnALossyNetworkTheDevicesStillAgreeOnTheHost) {
  LAB_OR_SKIP(lab);
  std::vector<LabNode*> nodes;
  const std::vector<std::string> ids{"lab-a", "lab-b", "lab-c"};
  for (const auto& id : ids) {
    auto made = lab.add_device(id);
    ASSERT_TRUE(made) << made.error();
    nodes.push_back(*made);
  }
  if (auto loss = lab.set_loss(nodes[0]->place(), 30); !loss) GTEST_SKIP() << "no netem: " << loss.error();
  ASSERT_TRUE(lab.set_loss(nodes[1]->place(), 30));
  for (std::size_t i = 0; i < nodes.size(); ++i) ASSERT_NO_FATAL_FAILURE(start_sync(*nodes[i], ids[i]));
  for (auto* n : nodes) {
    const auto s = wait_status(*n, [](const Json& s) { return s["leader_device_id"] == "lab-a" && s["peer_count"] == 2; }, 60s);
    EXPECT_EQ(s["leader_device_id"], "lab-a") << s.dump();
  }
}

// A raw WebSocket client in the follower's namespace speaks to the hosting kalvoro-node: the upgrade,
// the host's challenge, and a Ping sent instead of the Handshake refused as such.
TEST(LanLabTest, TheHostingDeviceAnswersAWebSocketClientWithItsChallengeAndRefusesAPingAsAHandshake) {
  LAB_OR_SKIP(lab);
  // b, a member's device admitted by lab-a's invitation, follows lab-a; the raw client runs beside it.
  lab::LabPractice practice{lab, {}, {}};
  ASSERT_NO_FATAL_FAILURE(practice.open({"lab-a", "lab-b"}));
  LabNode* a = practice.nodes[0];
  LabNode* b = practice.nodes[1];
  auto s = wait_status(*b, follows("lab-a"), 30s);
  ASSERT_TRUE(follows("lab-a")(s) && s["refusal"].is_null()) << s.dump() << "\n" << b->log();
  ASSERT_TRUE(a->wait_for_log("[LocalSync] Started server on port 41235", 10s)) << a->log();

  const std::string client = R"(
import base64, os, socket, struct, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.create_connection((host, port), timeout=10)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host, port, key)).encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(4096)
head, rest = buf.split(b"\r\n\r\n", 1)
print(head.split(b"\r\n")[0].decode())
def take(n):
    global rest
    while len(rest) < n:
        more = s.recv(65536)
        if not more:
            raise SystemExit("closed")
        rest += more
    out, rest = rest[:n], rest[n:]
    return out
def frame():
    b0, b1 = take(2)
    n = b1 & 127
    if n == 126:
        n = struct.unpack(">H", take(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", take(8))[0]
    return take(n).decode()
print(frame())
ping = b'{"type":"Ping","payload":{"timestamp":"t","idle":false}}'
mask = os.urandom(4)
s.sendall(bytes([0x81, 0x80 | len(ping)]) + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(ping)))
print(frame())
)";
  const auto out = testing::run_command({"ip", "netns", "exec", b->place().name, "python3", "-c", client,
                                a->place().address, "41235"});
  ASSERT_EQ(out.status, 0) << out.output << "\n" << a->log();
  EXPECT_NE(out.output.find("HTTP/1.1 101"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find(R"("type":"HandshakeChallenge")"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("INVALID_HANDSHAKE"), std::string::npos) << out.output;
  EXPECT_TRUE(a->wait_for_log("[LocalSync] New connection from " + b->place().address, 10s)) << a->log();
}

// Two real nodes: a practice on a, b joining it with an invite code the owner made on a. b receives the practice
// as a sealed snapshot with the channel key and its own handshake secret; killed and restarted, it
// comes back signed on the invitation it used (no second snapshot), a asks it for what it wrote and
// takes its page, and b asks a for what it missed and applies that page through its bridge.
TEST(LanLabTest, AnInvitedDeviceJoinsBySnapshotAndAfterARestartComesBackSignedAndCatchesUp) {
  LAB_OR_SKIP(lab);
  auto a_made = lab.add_device("lab-a");
  auto b_made = lab.add_device("lab-b");
  ASSERT_TRUE(a_made && b_made);
  LabNode& a = **a_made;
  LabNode& b = **b_made;
  auto cloud = lab.start_cloud();
  ASSERT_TRUE(cloud) << cloud.error();
  auto owner = (*cloud)->add_user("owner@lab.test", "Consulta2026");
  ASSERT_TRUE(owner) << owner.error();
  ASSERT_TRUE((*cloud)->set_members(std::string(kOrg), {{*owner, "owner"}}));
  ASSERT_NO_FATAL_FAILURE(start_sync(a, "lab-a"));
  // The owner signed in on a makes the invitation.
  auto signed_in = a.sign_in("owner@lab.test");
  ASSERT_TRUE(signed_in) << signed_in.error() << "\n" << a.log();
  auto invitation = a.call("local_sync_create_invite", {{"deviceId", "lab-a"}});
  ASSERT_TRUE(invitation) << invitation.error() << "\n" << a.log();
  const std::string code = (*invitation)["code"];
  std::optional<std::filesystem::path> file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(a.data_dir().parent_path())) {
    if (e.path().filename() == std::string(kOrg) + ".db") file = e.path();
  }
  ASSERT_TRUE(file) << "no database of " << kOrg << " under " << a.data_dir();

  ASSERT_NO_FATAL_FAILURE(start_sync(b, "lab-b", code));
  ASSERT_TRUE(b.wait_for_log("[LocalSync] Snapshot imported: ", 60s)) << b.log() << "\n---- a\n" << a.log();
  EXPECT_TRUE(a.wait_for_log("[LocalSync] Snapshot transfer complete for lab-b", 10s)) << a.log();
  EXPECT_TRUE(b.wait_for_log("[LocalSync] Org channel key stored", 10s)) << b.log();
  EXPECT_TRUE(b.wait_for_log("[LocalSync] Peer auth secret stored for org_hash=", 10s)) << b.log();
  EXPECT_TRUE(a.wait_for_log("[LocalSync] Received sync request from lab-b", 10s)) << a.log();
  EXPECT_EQ(b.log().find("ADMISSION_REFUSED"), std::string::npos) << b.log();
  EXPECT_TRUE(status(b)["last_error"].is_null()) << status(b).dump();
  const auto used = a.run_tool("kalvoro-db-query", {file->string(),
                                                   "SELECT used_by_device FROM sync_invitations WHERE code = ?", code});
  EXPECT_NE(used.output.find("lab-b"), std::string::npos) << "claimed for b: " << used.output;

  b.kill9();
  ASSERT_NO_FATAL_FAILURE(start_sync(b, "lab-b"));
  const auto back = wait_status(b, follows("lab-a"), 60s);
  ASSERT_TRUE(follows("lab-a")(back)) << back.dump() << "\n" << b.log();
  EXPECT_TRUE(a.wait_for_log("[LocalSync] asked lab-b for its changes since 0", 30s)) << a.log();
  EXPECT_TRUE(a.wait_for_log("[LocalSync] page from lab-b", 10s)) << "the ask is answered\n" << a.log() << "\n---- b\n" << b.log();
  EXPECT_TRUE(b.wait_for_log("[SyncBridge] Sync response processed", 30s)) << b.log();
  EXPECT_EQ(b.log().find("Snapshot requested"), std::string::npos) << "bootstrapped once: " << b.log();
  EXPECT_EQ(b.log().find("ADMISSION_REFUSED"), std::string::npos) << b.log();
  EXPECT_TRUE(status(b)["last_error"].is_null()) << status(b).dump();
}

// A patient made on a connected follower through its own command leaves at once, without a new
// connection: the host takes it and the follower marks its change delivered.
TEST(LanLabTest, AChangeLoggedOnAConnectedFollowerReachesTheHostAtOnce) {
  LAB_OR_SKIP(lab);
  lab::LabPractice practice{lab, {}, {}};
  ASSERT_NO_FATAL_FAILURE(practice.open({"lab-a", "lab-b"}));
  LabNode& a = *practice.nodes[0];
  LabNode& b = *practice.nodes[1];
  ASSERT_TRUE(a.wait_for_log("[LocalSync] Received sync request from lab-b", 20s)) << a.log();

  auto made = b.call("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Live"}}}});
  ASSERT_TRUE(made && made->contains("id")) << (made ? made->dump() : made.error());
  const std::string id = (*made)["id"];
  EXPECT_TRUE(a.wait_for_log("[LocalSync] relayed patient " + id + " from lab-b", 20s)) << a.log() << "\n---- b\n"
                                                                                       << b.log();
  EXPECT_TRUE(b.wait_for_log("[LocalSync] sent 1 local change at once", 10s)) << b.log();
  EXPECT_EQ(lab::query_rows(a, "SELECT last_name FROM patients WHERE id = ?", {id}), Json::parse(R"([["Live"]])"));
  // Marked delivered only once the host had it; polled, as the mark follows the send.
  const auto delivered = [](const Json& r) {
    return r.is_array() && !r.empty() && r[0][0].get<int>() > 0 && r[0][0] == r[0][1];
  };
  const auto marked = lab::poll_until<Json>(
      [&] {
        return lab::query_rows(b, "SELECT count(*), coalesce(sum(is_synced), 0) FROM sync_changelog "
                                  "WHERE entity_type = 'patient' AND entity_id = ?", {id});
      },
      delivered, 10s);
  EXPECT_TRUE(delivered(marked)) << marked.dump();
  const std::string a_log = a.log();
  const auto first = a_log.find("[LocalSync] Client registered: lab-b");
  EXPECT_EQ(a_log.find("[LocalSync] Client registered: lab-b", first + 1), std::string::npos)
      << "one connection carried it: " << a_log;
}

}  // namespace
}  // namespace kalvoro::local_sync
