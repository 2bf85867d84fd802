// A hostile device on the practice's LAN, in the LAN lab: real kalvoro-node devices in network
// namespaces on one bridge, an attacker's namespace beside them, and the bridge's traffic captured.
// What a passive listener sees of a join by invitation lets nobody claim it; a forged discovery
// datagram from the host's own address changes nothing; a revoked device's key opens nothing sent
// after its revocation. Each case writes through the real devices while it is attacked, and a write
// must reach every device within 5 s.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "crypto/cipher.hpp"
#include "replication/handshake.hpp"
#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_members.hpp"
#include "replication/lan_lab_practice.hpp"
#include "replication/lan_lab_vouch.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/wire_messages.hpp"
#include "support/lan_lab.hpp"
#include "support/test_platform.hpp"

namespace kalvoro::local_sync::lab {
namespace {

// An attacker's thread of a case, stopped and joined however the case ends: a failed assertion
// returns early, and a thread left joinable would end the whole test program.
class AttackerThread {
 public:
  template <class Body>
  AttackerThread(std::atomic<bool>& stop, Body&& body) : stop_(stop), thread_(std::forward<Body>(body)) {}
  AttackerThread(const AttackerThread&) = delete;
  AttackerThread& operator=(const AttackerThread&) = delete;
  ~AttackerThread() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool>& stop_;
  std::thread thread_;
};

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Ws = beast::websocket::stream<tcp::socket>;

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A patient written on `writer` is on every one of `readers` within 5 s; how long it took, or
// nothing when it did not come.
std::optional<std::chrono::milliseconds> write_reaches(LabNode& writer, const std::vector<LabNode*>& readers,
                                                       const std::string& name) {
  const std::string id = create_patient(writer, name);
  if (id.empty()) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  for (LabNode* reader : readers) {
    const Json one = Json::parse("[[1]]");
    const auto left = std::chrono::milliseconds(5000) - since(start);
    if (left.count() <= 0) return std::nullopt;
    const Json got = poll_until<Json>([&] { return query_rows(*reader, "SELECT count(*) FROM patients WHERE id = ?", {id}); },
                                      [&](const Json& r) { return r == one; }, left);
    if (got != one) return std::nullopt;
  }
  return since(start);
}

// A WebSocket client in the attacker's namespace: the first frame it reads (the host's challenge),
// then whatever `after_challenge` sends and the frames that come back within a few seconds.
struct Attack {
  std::optional<HandshakeChallengePayload> challenge;
  std::vector<SyncMessage> replies;
  std::string failure;
};
Attack attack(testing::LanLab& lab, const testing::LabNamespace& from, const std::string& host,
              const std::function<std::vector<std::string>(const HandshakeChallengePayload&)>& after_challenge,
              std::function<std::vector<std::string>(const SyncMessage&)> on_reply = {}) {
  Attack out;
  asio::io_context io;
  std::optional<Ws> ws;
  auto placed = lab.run_in(from, [&] {
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address(host), 41235), ec);
    if (ec) {
      out.failure = "connect: " + ec.message();
      return;
    }
    timeval wait{3, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ws.emplace(std::move(socket));
  });
  if (!placed) out.failure = placed.error();
  if (!ws) return out;
  boost::system::error_code ec;
  ws->handshake(host + ":41235", "/", ec);
  if (ec) {
    out.failure = "upgrade: " + ec.message();
    return out;
  }
  const auto read_one = [&]() -> std::optional<SyncMessage> {
    beast::flat_buffer buf;
    ws->read(buf, ec);
    if (ec) return std::nullopt;
    auto m = parse_sync_message(beast::buffers_to_string(buf.data()));
    return m ? std::optional<SyncMessage>(std::move(*m)) : std::nullopt;
  };
  auto hello = read_one();
  if (!hello || !hello->get<MessageKind::HandshakeChallenge>()) {
    out.failure = "no challenge";
    return out;
  }
  out.challenge = *hello->get<MessageKind::HandshakeChallenge>();
  ws->text(true);
  for (const auto& text : after_challenge(*out.challenge)) ws->write(asio::buffer(text), ec);
  for (int i = 0; i < 400 && !ec; ++i) {
    auto m = read_one();
    if (!m) break;
    out.replies.push_back(*m);
    if (on_reply)
      for (const auto& text : on_reply(*m)) ws->write(asio::buffer(text), ec);
  }
  return out;
}

bool any_of_kind(const Attack& a, MessageKind k) {
  return std::any_of(a.replies.begin(), a.replies.end(), [&](const SyncMessage& m) { return m.kind() == k; });
}

// Every way the code could be written: as made, without its hyphen, in lower case.
std::vector<std::string> forms_of(const std::string& code) {
  std::string bare;
  for (char c : code)
    if (c != '-') bare.push_back(c);
  std::vector<std::string> out{code, bare};
  for (std::string s : {code, bare}) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(s);
  }
  return out;
}

// Addresses 10.200.<block>.1 to .<n> taken by the attacker's namespace besides its own.
std::vector<std::string> take_addresses(const testing::LabNamespace& attacker, int block, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) {
    const std::string address = "10.200." + std::to_string(block) + "." + std::to_string(i);
    auto added = testing::run_checked({"ip", "-n", attacker.name, "addr", "add", address + "/32", "dev", "eth0"});
    EXPECT_TRUE(added) << added.error();
    out.push_back(address);
  }
  return out;
}

// A raw socket of the attacker's namespace, bound to `from` and connected to the host's sync port; -1
// when it could not be made.
int connect_from(const std::string& from, const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(41235);
  ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The practice the attack cases run against (the owner's lab-a hosting, members' lab-b and lab-c)
// and the attacker's namespace beside it.
struct AttackedPractice {
  LabPractice practice;
  testing::LabNamespace* attacker = nullptr;
  LabNode& a() { return *practice.nodes[0]; }
  LabNode& b() { return *practice.nodes[1]; }
  LabNode& c() { return *practice.nodes[2]; }
};
void open_attacked(testing::LanLab& lab, AttackedPractice& out) {
  ASSERT_NO_FATAL_FAILURE(out.practice.open({"lab-a", "lab-b", "lab-c"}));
  auto attacker = lab.add_namespace();
  ASSERT_TRUE(attacker) << attacker.error();
  out.attacker = *attacker;
}

// A write on each device in turn reaches every device within 5 s.
void expect_writes_reach_everyone(AttackedPractice& p, const std::string& name) {
  std::vector<LabNode*> all{&p.a(), &p.b(), &p.c()};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(write_reaches(*all[i], all, name + std::to_string(i))) << "a write on " << all[i]->label()
                                                                     << " did not reach every device within 5 s";
  }
}

// The owner's lab-a hosting and a member's lab-b that joins it by invitation while the bridge is
// captured; the code.
std::string open_and_join_captured(testing::LanLab& lab, LabPractice& practice) {
  practice.open({"lab-a"});
  if (::testing::Test::HasFatalFailure()) return {};
  LabNode& a = *practice.nodes[0];
  auto owner = a.sign_in(practice.emails["lab-a"]);
  EXPECT_TRUE(owner) << owner.error();
  auto member = lab.cloud()->add_user("lab-b@lab.test", std::string(kPassword));
  EXPECT_TRUE(member) << member.error();
  if (!owner || !member) return {};
  EXPECT_TRUE(lab.cloud()->set_members(std::string(kPracticeOrg), {{*owner, "owner"}, {*member, "member"}}));
  practice.emails["lab-b"] = "lab-b@lab.test";
  auto made = lab.add_device("lab-b");
  EXPECT_TRUE(made) << made.error();
  if (!made) return {};
  LabNode& b = **made;
  practice.nodes.push_back(&b);
  auto capturing = lab.start_capture();
  EXPECT_TRUE(capturing) << capturing.error();
  auto invitation = a.call("local_sync_create_invite", {{"deviceId", a.label()}});
  EXPECT_TRUE(invitation) << invitation.error() << "\n" << a.log();
  if (!invitation || !capturing) return {};
  const std::string code = (*invitation)["code"].get<std::string>();
  EXPECT_TRUE(b.start());
  EXPECT_TRUE(open_and_sync(b, practice.emails["lab-b"], code));
  EXPECT_TRUE(b.wait_for_log("[LocalSync] Snapshot imported: ", 60s)) << b.log() << "\n---- a\n" << a.log();
  EXPECT_TRUE(b.wait_for_log("[LocalSync] Peer auth secret stored for org_hash=", 30s)) << b.log();
  const auto s = wait_until_following(b, a.label(), 30s);
  EXPECT_TRUE(follows(s, a.label())) << s.dump() << "\n" << b.log();
  return code;
}

// The capture of a join holds no form of the code, neither in any frame nor in any byte; the
// attacker then replays lab-b's captured handshake, and, knowing the code besides (more than the
// capture gives), claims lab-b's invitation with a handshake of its own and asks for the practice
// sealed to its own key. It gets no acknowledgement and no piece of the practice, and lab-b keeps
// replicating with lab-a.
TEST(LanLabTrust, AJoinsCaptureHoldsNoCodeAndItsClaimCannotBeTakenOver) {
  LAB_OR_SKIP(lab);
  const auto started = std::chrono::steady_clock::now();
  LabPractice practice{lab, {}, {}};
  const std::string code = open_and_join_captured(lab, practice);
  ASSERT_FALSE(::testing::Test::HasFailure());
  LabNode& a = *practice.nodes[0];
  LabNode& b = *practice.nodes[1];

  const auto texts = lab.websocket_texts();
  const std::string b_at = b.place().address + ":";
  std::optional<std::string> b_handshake;
  bool saw_request = false;
  for (const auto& t : texts) {
    if (!t.from.starts_with(b_at)) continue;
    if (t.text.find("\"type\":\"Handshake\"") != std::string::npos && !b_handshake) b_handshake = t.text;
    saw_request = saw_request || t.text.find("\"type\":\"SnapshotRequest\"") != std::string::npos;
  }
  ASSERT_TRUE(b_handshake) << "the capture holds lab-b's handshake (" << texts.size() << " frames)";
  ASSERT_TRUE(saw_request) << "the capture holds lab-b's snapshot request";
  const std::string raw = lab.raw_tcp_bytes();
  for (const auto& form : forms_of(code)) {
    EXPECT_EQ(raw.find(form), std::string::npos) << "the code as " << form << " crossed the bridge";
    for (const auto& t : texts) EXPECT_EQ(t.text.find(form), std::string::npos) << t.from << ": " << t.text.substr(0, 300);
  }
  for (const auto& t : texts) EXPECT_EQ(t.text.find("\"invite_code\""), std::string::npos) << t.text.substr(0, 300);

  auto attacker = lab.add_namespace();
  ASSERT_TRUE(attacker) << attacker.error();
  const std::string host = a.place().address;
  const std::string org_hash = compute_org_hash(std::string(kPracticeOrg));
  // 1. lab-b's handshake as captured, on a connection of the attacker's.
  const Attack replayed = attack(lab, **attacker, host, [&](const HandshakeChallengePayload&) {
    return std::vector<std::string>{*b_handshake};
  });
  ASSERT_TRUE(replayed.failure.empty()) << replayed.failure;
  EXPECT_FALSE(any_of_kind(replayed, MessageKind::HandshakeAck)) << "the replayed handshake was acknowledged";

  // 2. The code proven afresh for lab-b, the attacker's own key bound, then the snapshot asked for.
  const crypto::Key32 mine = crypto::generate_random_key();
  const std::string mine_pub = crypto::x25519_public_key_b64(mine.view());
  const auto request = serialize_sync_message(SyncMessage::make<MessageKind::SnapshotRequest>(
      SnapshotRequestPayload{code, "lab-b", std::nullopt, mine_pub}));
  const Attack claimed = attack(
      lab, **attacker, host,
      [&](const HandshakeChallengePayload& c) {
        HandshakePayload hs;
        hs.device_id = "lab-b";
        hs.org_hash = org_hash;
        hs.protocol_version = "1.0";
        hs.invite_code = code;
        hs.rekey_pubkey_b64 = mine_pub;
        hs.auth_timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
        const auto in = transcript_inputs(hs, c.challenge_b64);
        hs.invite_proof_b64 = make_invite_proof(code, org_hash, in);
        if (c.admission_pubkey_b64)
          hs.recipient_key_proof_b64 = make_recipient_key_proof(mine.view(), *c.admission_pubkey_b64, in);
        return std::vector<std::string>{serialize_sync_message(SyncMessage::make<MessageKind::Handshake>(hs))};
      },
      [&](const SyncMessage& m) {
        return m.get<MessageKind::HandshakeAck>() ? std::vector<std::string>{request} : std::vector<std::string>{};
      });
  ASSERT_TRUE(claimed.failure.empty()) << claimed.failure;
  EXPECT_FALSE(any_of_kind(claimed, MessageKind::HandshakeAck)) << "the claim's handshake was acknowledged";
  EXPECT_FALSE(any_of_kind(claimed, MessageKind::SnapshotChunk)) << "a piece of the practice was served";
  EXPECT_FALSE(any_of_kind(claimed, MessageKind::SnapshotComplete)) << "the keys were served";

  // lab-b's claim and secret are as they were, and it goes on replicating both ways.
  EXPECT_EQ(query_rows(a, "SELECT count(*) FROM sync_invitations WHERE used_by_device = 'lab-b'"), Json::parse("[[1]]"));
  const auto there = write_reaches(a, {&b}, "Tras");
  const auto back = write_reaches(b, {&a}, "Vuelta");
  EXPECT_TRUE(there && back) << b.log() << "\n---- a\n" << a.log();
  std::printf("[lab] join capture and claim attack: a write a->b %lld ms, b->a %lld ms; case %lld ms\n",
              static_cast<long long>(there ? there->count() : -1), static_cast<long long>(back ? back->count() : -1),
              static_cast<long long>(since(started).count()));
}

// Sends `payload` from the namespace this runs in as a discovery datagram to the limited broadcast
// address, its sender's address written as `source` whatever the namespace's own are: a raw IP
// socket writes the header itself, and the frame goes to the broadcast MAC, so every device on the
// cable takes it. The namespace needs no address of `source`'s (it would answer for it, or without
// ARP send to its own MAC, which the bridge hands to nobody). An error text, or empty.
std::string send_as(int fd, const std::string& source, const std::string& payload) {
  std::vector<std::uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  auto* ip = reinterpret_cast<iphdr*>(packet.data());
  ip->version = 4;
  ip->ihl = sizeof(iphdr) / 4;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));  // the kernel writes it and the checksum too
  ::inet_pton(AF_INET, source.c_str(), &ip->saddr);
  ip->daddr = htonl(INADDR_BROADCAST);
  auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
  udp->source = htons(50123);
  udp->dest = htons(41234);
  udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
  udp->check = 0;  // none: optional over IPv4
  std::copy(payload.begin(), payload.end(), packet.begin() + sizeof(iphdr) + sizeof(udphdr));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return std::string("sendto: ") + std::strerror(errno);
  return {};
}

// lab-a's own datagrams, forged by the attacker from lab-a's address with another port, authority 0
// and either no proof or one of the right shape that does not verify. A follower that took the
// first would count lab-a at authority 0, one that took the second would leave it out of the
// election, and either would look for it on the wrong port. All the while the followers keep lab-a
// as their host on its real port, and writes go on reaching every device.
TEST(LanLabTrust, AForgedDatagramFromTheHostsAddressChangesNothing) {
  LAB_OR_SKIP(lab);
  const auto started = std::chrono::steady_clock::now();
  AttackedPractice attacked{{lab, {}, {}}};
  ASSERT_NO_FATAL_FAILURE(open_attacked(lab, attacked));
  LabNode& a = attacked.a();
  auto* attacker = &attacked.attacker;
  const std::string org_hash = compute_org_hash(std::string(kPracticeOrg));
  const std::string forged[] = {"KALVORO|1.0|lab-a|41299|" + org_hash + "|lab-a|0|",
                                "KALVORO|1.0|lab-a|41299|" + org_hash + "|lab-a|0|AAAAAAAAAAAAAAAAAAAAAA=="};
  ASSERT_TRUE(lab.start_capture());
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::string send_failure;
  AttackerThread sender(stop, [&] {
    auto placed = lab.run_in(**attacker, [&] {
      const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
      const int yes = 1;
      if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes) != 0) {
        send_failure = std::string("raw socket: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return;
      }
      for (int i = 0; !stop; ++i) {
        if (auto failed = send_as(fd, a.place().address, forged[i % 2]); !failed.empty()) {
          send_failure = failed;
          break;
        }
        ++sent;
        std::this_thread::sleep_for(100ms);
      }
      ::close(fd);
    });
    if (!placed) send_failure = placed.error();
  });
  for (const auto& text : forged) {
    const auto seen = lab.wait_for_datagram([&](const testing::SeenDatagram& d) { return d.text == text; }, 10s);
    EXPECT_TRUE(seen && seen->source == a.place().address && seen->broadcast)
        << "the forged datagram crosses the bridge from lab-a's address to every device: " << text;
  }
  // The followers, looked at every quarter of a second for 8 s while the forging goes on.
  int looks = 0;
  std::vector<std::string> wrong;
  for (const auto until = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < until;) {
    for (LabNode* n : {&attacked.b(), &attacked.c()}) {
      ++looks;
      const Json s = sync_status(*n);
      if (!follows(s, "lab-a")) wrong.push_back(n->label() + " status " + s.dump());
      auto peers = n->call("local_sync_get_peers");
      for (const auto& p : peers ? *peers : Json::array())
        if (p.value("device_id", "") == "lab-a" && p.value("ws_port", 0) != 41235)
          wrong.push_back(n->label() + " peer " + p.dump());
    }
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << looks << " looks at a follower found lab-a demoted or moved; first: "
                             << (wrong.empty() ? std::string() : wrong.front());
  expect_writes_reach_everyone(attacked, "Falsa");
  sender.finish();
  EXPECT_TRUE(send_failure.empty()) << send_failure;
  std::printf("[lab] forged host datagram (%d sent, followers looked at %d times): case %lld ms\n", sent.load(), looks,
              static_cast<long long>(since(started).count()));
}

// The owner revokes lab-c. The practice's key is one the test gave lab-a before it started, so lab-c
// holds it: nothing sealed after the revocation opens under it, while lab-b, which stays, goes on
// replicating under the new key.
TEST(LanLabTrust, ARevokedDevicesKeyOpensNoFrameSentAfterItsRevocation) {
  LAB_OR_SKIP(lab);
  const auto started = std::chrono::steady_clock::now();
  auto cloud = lab.start_cloud();
  ASSERT_TRUE(cloud) << cloud.error();
  LabPractice practice{lab, {}, {}};
  std::vector<std::pair<std::string, std::string>> roster;
  for (const std::string label : {"lab-a", "lab-b", "lab-c"}) {
    const std::string email = (label == "lab-a" ? std::string("owner") : label) + "@lab.test";
    auto user = (*cloud)->add_user(email, std::string(kPassword));
    ASSERT_TRUE(user) << user.error();
    roster.emplace_back(*user, label == "lab-a" ? "owner" : "member");
    practice.emails[label] = email;
    auto made = lab.add_device(label);
    ASSERT_TRUE(made) << made.error();
    practice.nodes.push_back(*made);
  }
  ASSERT_TRUE((*cloud)->set_members(std::string(kPracticeOrg), roster));
  LabNode& a = *practice.nodes[0];
  LabNode& b = *practice.nodes[1];
  const std::string org_hash = compute_org_hash(std::string(kPracticeOrg));
  crypto::Key32 given{};
  for (std::size_t i = 0; i < given.size(); ++i) given[i] = static_cast<std::uint8_t>(0x5a ^ (i * 7));
  const std::string given_text = base64_encode(std::span<const std::uint8_t>(given.data(), given.size()));
  ASSERT_TRUE(a.seed_keyring(std::string(kOrgChannelKeyService), org_hash, base64_encode(given_text)));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(open_and_sync(a, practice.emails["lab-a"]));
  // The owner's device signs its revocations with its own sync secret.
  auto own_key = a.call("crypto_bootstrap");
  ASSERT_TRUE(own_key) << own_key.error() << "\n" << a.log();
  ASSERT_NO_FATAL_FAILURE(practice.join(b));
  ASSERT_NO_FATAL_FAILURE(practice.join(*practice.nodes[2]));

  auto revoked = a.call("local_sync_revoke_device", {{"deviceId", "lab-c"}});
  ASSERT_TRUE(revoked) << revoked.error() << "\n" << a.log();
  ASSERT_TRUE(lab.start_capture());
  const auto reached = write_reaches(a, {&b}, "Revocada");
  const auto back = write_reaches(b, {&a}, "Queda");
  EXPECT_TRUE(reached && back) << b.log() << "\n---- a\n" << a.log();
  std::this_thread::sleep_for(2s);
  std::size_t sealed = 0, opened = 0;
  for (const auto& t : lab.websocket_texts()) {
    auto m = parse_sync_message(t.text);
    if (!m) continue;
    const auto* e = m->get<MessageKind::Encrypted>();
    if (!e) continue;
    ++sealed;
    if (decrypt_sync_message(given.view(), org_hash, *e)) ++opened;
  }
  std::printf("[lab] revocation: %zu sealed frames after it, %zu open under the revoked device's key; a->b %lld ms, "
              "b->a %lld ms; case %lld ms\n",
              sealed, opened, static_cast<long long>(reached ? reached->count() : -1),
              static_cast<long long>(back ? back->count() : -1), static_cast<long long>(since(started).count()));
  EXPECT_GT(sealed, 0u);
  EXPECT_EQ(opened, 0u) << "frames sent after the revocation open under the revoked device's key";
}

// A member's new device in the window's order: it passes the encryption gate (its own verified
// directory row counts it as authority 1) and starts sync before its code is typed; its id sorts
// before the owner's. It still follows the owner's device, which holds the practice's key since it
// made the invitation, and once the code is typed it is admitted with the practice within 60 s.
TEST(LanLabTrust, AMembersDeviceThatPassedTheGateFirstJoinsWhenItsCodeIsTyped) {
  LAB_OR_SKIP(lab);
  const auto started = std::chrono::steady_clock::now();
  kalvoro::testing::TestPlatform platform;
  LabPractice practice{lab, {}, {}};
  ASSERT_NO_FATAL_FAILURE(practice.open({"lab-a"}));
  LabNode& a = *practice.nodes[0];
  auto owner = a.sign_in(practice.emails["lab-a"]);
  ASSERT_TRUE(owner) << owner.error();
  auto member = lab.cloud()->add_user("first@lab.test", std::string(kPassword));
  ASSERT_TRUE(member) << member.error();
  ASSERT_TRUE(lab.cloud()->set_members(std::string(kPracticeOrg), {{*owner, "owner"}, {*member, "member"}}));
  auto made = lab.add_device("lab-0m");  // sorts before "lab-a"
  ASSERT_TRUE(made) << made.error();
  LabNode& m = **made;
  practice.nodes.push_back(&m);
  practice.emails["lab-0m"] = "first@lab.test";
  const auto typed = lab_practice::join_in_page_order(practice, m, platform);
  const auto joined_in = since(typed);
  EXPECT_LT(joined_in, 60s) << "admitted with the practice after the code was typed";
  const Json s = sync_status(a);
  EXPECT_EQ(s.value("status", ""), "Leader") << s.dump();
  const auto there = write_reaches(a, {&m}, "Puerta");
  const auto back = write_reaches(m, {&a}, "Vuelta");
  EXPECT_TRUE(there && back) << m.log() << "\n---- a\n" << a.log();
  std::printf("[lab] member past the gate first: joined %lld ms after the code was typed; case %lld ms\n",
              static_cast<long long>(joined_in.count()), static_cast<long long>(since(started).count()));
}

// The reason a status names for the device's being turned away ("Refused", the refusal named in it
// and in the last error alike); empty when it does not say the device is refused.
std::string refusal_in(const Json& s) {
  if (!s.is_object() || s.value("status", "") != "Refused" || !s.contains("refusal") || !s["refusal"].is_object())
    return {};
  const std::string reason = s["refusal"].value("reason", "");
  const Json error = s.value("last_error", Json());
  if (reason.empty() || !error.is_string() || !error.get<std::string>().starts_with("ADMISSION_REFUSED:" + reason + ":"))
    return {};
  return reason;
}

// `node`'s status looked at every half second for `span`: the looks that did not say it is refused
// for `reason` (none expected).
std::vector<std::string> not_refused_looks(LabNode& node, const std::string& reason, std::chrono::milliseconds span) {
  std::vector<std::string> out;
  for (const auto until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;) {
    const Json s = sync_status(node);
    if (refusal_in(s) != reason) out.push_back(s.dump());
    std::this_thread::sleep_for(500ms);
  }
  return out;
}

// The practice's host is killed. Its members joined by invitation and no platform vouched for their
// directory rows (they have none): the member elected next lets the other in by its proof of the
// practice's key, and a write on either reaches the other. Beside them, lab-b's member has a second
// computer whose code was never typed: each host in turn turns it away, and its own status says so
// (refused, the refusal named), never "Connected". The seconds from the kill to that admission are
// printed.
TEST(LanLabTrust, AfterTheHostsKillItsSuccessorAdmitsTheMembersThePracticeHadAdmitted) {
  LAB_OR_SKIP(lab);
  const auto started = std::chrono::steady_clock::now();
  LabPractice practice{lab, {}, {}};
  ASSERT_NO_FATAL_FAILURE(practice.open({"lab-a", "lab-b", "lab-c"}));
  LabNode& a = *practice.nodes[0];
  LabNode& b = *practice.nodes[1];
  LabNode& c = *practice.nodes[2];
  auto made = lab.add_device("lab-d");
  ASSERT_TRUE(made) << made.error();
  LabNode& d = **made;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(open_and_sync(d, practice.emails["lab-b"]));
  const Json turned_away = poll_until<Json>([&] { return sync_status(d); },
                                            [](const Json& s) { return !refusal_in(s).empty(); }, 60s);
  // Without a code nor a secret it has nothing to prove itself with: the host names that.
  const std::string reason = refusal_in(turned_away);
  ASSERT_FALSE(reason.empty()) << turned_away.dump() << "\n" << d.log();
  EXPECT_EQ(turned_away.value("leader_device_id", Json()), "lab-a") << turned_away.dump();
  const auto before = not_refused_looks(d, reason, 5s);
  EXPECT_TRUE(before.empty()) << before.size() << " looks at lab-d while lab-a hosts did not say it is refused; first: "
                              << (before.empty() ? std::string() : before.front());

  const std::size_t b_mark = b.log().size(), c_mark = c.log().size(), d_mark = d.log().size();
  a.kill9();
  const auto killed = std::chrono::steady_clock::now();
  // b's id sorts first among the two: b hosts, c follows it.
  const Json followed = wait_until_following(c, "lab-b", 90s);
  ASSERT_TRUE(follows(followed, "lab-b")) << followed.dump() << "\n---- b\n" << b.log().substr(b_mark) << "\n---- c\n"
                                           << c.log().substr(c_mark);
  const auto failover = since(killed);
  EXPECT_TRUE(b.wait_for_log("[LocalSync] admitted lab-c by the practice's key", 10s)) << b.log().substr(b_mark);
  EXPECT_EQ(b.log().substr(b_mark).find("handshake refused: device lab-c"), std::string::npos) << b.log().substr(b_mark);
  const auto there = write_reaches(b, {&c}, "Sucesora");
  const auto back = write_reaches(c, {&b}, "Seguidora");
  EXPECT_TRUE(there && back) << c.log().substr(c_mark);

  // The next host turns lab-d away too, and lab-d says so all along.
  const Json again = poll_until<Json>(
      [&] { return sync_status(d); },
      [&](const Json& s) { return refusal_in(s) == reason && s.value("leader_device_id", Json()) == "lab-b"; }, 60s);
  EXPECT_TRUE(refusal_in(again) == reason && again.value("leader_device_id", Json()) == "lab-b")
      << again.dump() << "\n" << d.log().substr(d_mark);
  const auto after = not_refused_looks(d, reason, 5s);
  EXPECT_TRUE(after.empty()) << after.size() << " looks at lab-d while lab-b hosts did not say it is refused; first: "
                             << (after.empty() ? std::string() : after.front());
  std::printf("[lab] failover without vouched rows: c followed b %lld ms after the kill; b->c %lld ms, c->b %lld ms; "
              "the device never let in refused (%s) throughout; case %lld ms\n",
              static_cast<long long>(failover.count()), static_cast<long long>(there ? there->count() : -1),
              static_cast<long long>(back ? back->count() : -1), reason.c_str(),
              static_cast<long long>(since(started).count()));
}

// lab-c started again with its clock 400 s ahead of the others': the host turns it away for its
// clock, and lab-c's status says so all along (refused, for the clock, by how many seconds it is
// ahead), never "Connected", while the host lists it refused and lab-a and lab-b go on replicating.
// With its clock set right again it follows the host as before.
TEST(LanLabTrust, ADeviceWhoseClockIsFarAheadIsToldByHowMuchAndSyncsOnceItIsRight) {
  LAB_OR_SKIP(lab);
  const auto started = std::chrono::steady_clock::now();
  LabPractice practice{lab, {}, {}};
  ASSERT_NO_FATAL_FAILURE(practice.open({"lab-a", "lab-b", "lab-c"}));
  LabNode& a = *practice.nodes[0];
  LabNode& b = *practice.nodes[1];
  LabNode& c = *practice.nodes[2];
  ASSERT_TRUE(std::filesystem::exists(testing::LanLab::node_binary().parent_path() / "kalvoro-lab-clock.so"))
      << "the lab's clock library is built beside kalvoro-node (target kalvoro-lab-clock)";

  c.kill9();
  c.set_clock_ahead(400s);
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(practice.restart(c));
  const Json refused = poll_until<Json>([&] { return sync_status(c); },
                                        [](const Json& s) { return refusal_in(s) == "clock_out_of_step"; }, 60s);
  ASSERT_EQ(refusal_in(refused), "clock_out_of_step") << refused.dump() << "\n" << c.log();
  const auto told = since(restarted);
  const Json ahead = refused["refusal"].value("clock_ahead_by", Json());
  ASSERT_TRUE(ahead.is_number_integer()) << refused.dump();
  EXPECT_NEAR(ahead.get<std::int64_t>(), 400, 3) << refused.dump();
  EXPECT_NE(refused.value("last_error", "").find(" s ahead of the host's"), std::string::npos) << refused.dump();
  const auto looks = not_refused_looks(c, "clock_out_of_step", 5s);
  EXPECT_TRUE(looks.empty()) << looks.size() << " looks at lab-c did not say it is refused for its clock; first: "
                             << (looks.empty() ? std::string() : looks.front());
  const Json host = sync_status(a);
  const auto& listed = host.value("admission_refusals", Json::array());
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const Json& r) {
    return r.value("deviceId", "") == "lab-c" && r.value("reason", "") == "clock_out_of_step";
  })) << host.dump();
  const auto there = write_reaches(a, {&b}, "Reloj");
  const auto back = write_reaches(b, {&a}, "Hora");
  EXPECT_TRUE(there && back) << "lab-a and lab-b replicate while lab-c is turned away";

  c.kill9();
  c.set_clock_ahead(0s);
  ASSERT_NO_FATAL_FAILURE(practice.restart(c));
  const Json right = wait_until_following(c, "lab-a", 60s);
  EXPECT_TRUE(follows(right, "lab-a") && right.value("refusal", Json()).is_null()) << right.dump() << "\n" << c.log();
  EXPECT_TRUE(write_reaches(a, {&b, &c}, "Puntual")) << "a write reaches lab-c once its clock is right";
  std::printf("[lab] clock 400 s ahead: refused and told %lld ms after its start (%lld s ahead); a->b %lld ms, "
              "b->a %lld ms; case %lld ms\n",
              static_cast<long long>(told.count()), static_cast<long long>(ahead.get<std::int64_t>()),
              static_cast<long long>(there ? there->count() : -1), static_cast<long long>(back ? back->count() : -1),
              static_cast<long long>(since(started).count()));
}

// A flood of discovery datagrams naming thousands of devices that prove nothing, from a hundred
// addresses of the attacker's: a member's device started again during the flood still finds the
// host and follows it, and writes go on reaching every device.
TEST(LanLabTrust, ADeviceStartingDuringADiscoveryFloodStillFindsTheHost) {
  LAB_OR_SKIP(lab);
  const auto started = std::chrono::steady_clock::now();
  AttackedPractice attacked{{lab, {}, {}}};
  ASSERT_NO_FATAL_FAILURE(open_attacked(lab, attacked));
  LabPractice& practice = attacked.practice;
  LabNode& b = attacked.b();
  auto* attacker = &attacked.attacker;
  const auto addresses = take_addresses(**attacker, 1, 100);
  const std::string org_hash = compute_org_hash(std::string(kPracticeOrg));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  AttackerThread flood(stop, [&] {
    (void)lab.run_in(**attacker, [&] {
      asio::io_context io;
      std::vector<asio::ip::udp::socket> sockets;
      for (const auto& from : addresses) {
        sockets.emplace_back(io);
        boost::system::error_code ec;
        sockets.back().open(asio::ip::udp::v4(), ec);
        sockets.back().set_option(asio::socket_base::broadcast(true), ec);
        sockets.back().bind(asio::ip::udp::endpoint(asio::ip::make_address(from), 0), ec);
      }
      for (int round = 0; !stop; ++round) {
        for (std::size_t i = 0; i < sockets.size() && !stop; ++i) {
          const std::string d = "KALVORO|1.0|flood-" + std::to_string(round) + "-" + std::to_string(i) + "|41235|" +
                                org_hash + "|Unknown|9|";
          boost::system::error_code ec;
          sockets[i].send_to(asio::buffer(d), asio::ip::udp::endpoint(asio::ip::address_v4::broadcast(), 41234), 0, ec);
          ++sent;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  });
  std::this_thread::sleep_for(5s);
  b.kill9();
  ASSERT_NO_FATAL_FAILURE(practice.restart(b));
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.wait_for_log("[LocalSync] Handshake complete with leader: lab-a", 60s)) << b.log();
  const auto found = since(restarted);
  expect_writes_reach_everyone(attacked, "Diluvio");
  flood.finish();
  std::printf("[lab] discovery flood (%d datagrams from %zu addresses): the restarted device followed the host %lld ms "
              "after its start; case %lld ms\n",
              sent.load(), addresses.size(), static_cast<long long>(found.count()),
              static_cast<long long>(since(started).count()));
}

// Four addresses of the attacker's hold four connections each open on the host without a word,
// opened again whenever the host drops one: a member's device whose sync starts again meanwhile is
// let in at once, and writes go on reaching every device.
TEST(LanLabTrust, ConnectionsThatSayNothingDoNotKeepADeviceOfThePracticeOut) {
  LAB_OR_SKIP(lab);
  const auto started = std::chrono::steady_clock::now();
  AttackedPractice attacked{{lab, {}, {}}};
  ASSERT_NO_FATAL_FAILURE(open_attacked(lab, attacked));
  LabPractice& practice = attacked.practice;
  LabNode& a = attacked.a();
  LabNode& b = attacked.b();
  auto* attacker = &attacked.attacker;
  const auto addresses = take_addresses(**attacker, 2, 4);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  AttackerThread holder(stop, [&] {
    (void)lab.run_in(**attacker, [&] {
      std::vector<int> held(16, -1);
      while (!stop) {
        for (std::size_t i = 0; i < held.size(); ++i) {
          if (held[i] >= 0) {
            char byte = 0;
            const ssize_t n = ::recv(held[i], &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
              ::close(held[i]);
              held[i] = -1;
            }
          }
          if (held[i] < 0) {
            held[i] = connect_from(addresses[i / 4], a.place().address);
            if (held[i] >= 0) ++opened;
          }
        }
        std::this_thread::sleep_for(50ms);
      }
      for (int fd : held)
        if (fd >= 0) ::close(fd);
    });
  });
  std::this_thread::sleep_for(3s);
  auto user = b.sign_in(practice.emails["lab-b"]);
  ASSERT_TRUE(user) << user.error();
  const std::size_t mark = b.log().size();
  ASSERT_NO_FATAL_FAILURE(restart_sync(b, *user));
  const auto restarted = std::chrono::steady_clock::now();
  // Admitted again: its session with the host completed its handshake.
  const bool again = poll_until<bool>(
      [&] { return b.log().substr(mark).find("[LocalSync] Handshake complete with leader: lab-a") != std::string::npos; },
      [](const bool& done) { return done; }, 30s);
  const auto admitted = since(restarted);
  EXPECT_TRUE(again) << b.log().substr(mark);
  expect_writes_reach_everyone(attacked, "Puerta");
  holder.finish();
  std::printf("[lab] held gate (%d silent connections opened): the restarted member followed %lld ms after its start; "
              "case %lld ms\n",
              opened.load(), static_cast<long long>(admitted.count()), static_cast<long long>(since(started).count()));
}

}  // namespace
}  // namespace kalvoro::local_sync::lab
