// The hosting device's server on loopback, spoken to by a scripted client that writes its own frames:
// each admission route and refusal as the wire shows it with the host's clock held, the refusals
// the status record lists, the first-frame bound, the bounds on connections not yet admitted, and
// the shutdown.
#include "replication/sync_server.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <cstdlib>
#include <atomic>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <numeric>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/codec.hpp"
#include "core/time.hpp"
#include "crypto/cipher.hpp"
#include "replication/active_db.hpp"
#include "replication/attachment_work.hpp"
#include "replication/coordinator.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/leader_messages.hpp"
#include "replication/leader_work.hpp"
#include "replication/peer_secret.hpp"
#include "replication/sync_client.hpp"
#include "replication/follower_bridge.hpp"
#include "replication/snapshot_document.hpp"
#include "replication/snapshot_serving.hpp"
#include "replication/transfer_chunks.hpp"
#include "database/attachments.hpp"
#include "core/hash.hpp"
#include "replication/invitations.hpp"
#include "replication/catch_up.hpp"
#include "app/modules.hpp"
#include "domains/peers/removal_authority.hpp"
#include "support/replica_fixture.hpp"
#include "replication/peer_connection.hpp"
#include "support/lan_device.hpp"
#include "support/cloud_fixture.hpp"
#include "support/test_platform.hpp"
#include "app/commands/local_sync_directory_checks.hpp"
#include "core/keyring.hpp"
#include "crypto/crypto_state.hpp"
#include "database/device_settings.hpp"
#include "domains/peers/device_revocation.hpp"
#include "replication/invite_user.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::local_sync {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::LanDevice;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// The org hash of the organization id "test", as a test below asserts with compute_org_hash. The
// server, the handshakes and the key store all go by this one value, so a handshake that names
// another is answered with ORG_MISMATCH.
constexpr std::string_view kOrgHash = "9f86d081884c7d65";

// A read of a shared state once no task holds it for writing; the device's tasks run meanwhile. A
// bare try_read() fails while the client or the server is writing it.
template <class Shared>
auto read_when_free(LanDevice& d, const Shared& shared) {
  // The result is a guard, and the state stays read-locked while it lives. Used inside one
  // expression it goes at the semicolon; kept in a variable it holds writers off until the end of
  // its scope, also while the test pumps the loop.
  auto r = shared->try_read();
  // A failed try pumps the loop for 10 ms instead of sleeping, because a writer that is a task on
  // this loop can finish only while the loop runs. After 20 s the empty result is reported and
  // handed back.
  for (const auto until = std::chrono::steady_clock::now() + 20s; !r && std::chrono::steady_clock::now() < until;
       r = shared->try_read()) {
    d.pump_for(10ms);
  }
  EXPECT_TRUE(r.has_value()) << "the state stayed locked for writing";
  return r;
}
// The second at which the host's clock is held. Expected texts further down derive from it: a
// signature 301 s old gives theirs=1699999699, and a Pong carries the same second written out as
// text. A change here has to be carried over to them.
constexpr std::int64_t kNow = 1'700'000'000;

// What the client saw: the challenge and the host's answer (or none when the host closed first).
struct Exchange {
  HandshakeChallengePayload challenge;
  std::optional<SyncMessage> reply;
  // Set when the read after the first frame failed. It tells a host that hung up from one whose
  // answer did not parse: in the second case `reply` is empty as well, but this stays false.
  bool closed_without_reply = false;
};

// The server and the scripted clients are coroutines on the io_context of `d`, and they move on
// while a test pumps it through d.run, pump_until or pump_for. SetUp starts the server on a port
// of its own; TearDown stops it, waits for its connections and then closes the pool. Derived
// fixtures override make_after() to decide what an admitted connection does.
class SyncServer : public ::testing::Test {
 protected:
  void SetUp() override {
    d.open_database("org-1");
    // An ASSERT inside open_database leaves only that helper. This check ends SetUp as well, so no
    // server is started on a database that did not open.
    ASSERT_FALSE(HasFatalFailure());
    clock().set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    auto opened = open_active_db_pool(*d.host);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
    server_state = std::make_shared<RwLocked<SyncServerState>>();
    {
      // The server task does not exist yet, so nobody else holds the state and the try cannot meet
      // another holder. The inner scope lets the guard go before the server needs the lock.
      auto s = server_state->try_write();
      (*s)->pool = pool;
      (*s)->org_hash = std::string(kOrgHash);
      (*s)->keys = org_key_store(*d.context);
      (*s)->log = d.host->log;
    }

    // Port 0 has the system pick a free port, which is read back on the next line. The listener is
    // open before the server task first runs, so a client that connects early is queued by the
    // system and not refused.
    tcp::acceptor listener(d.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = listener.local_endpoint().port();
    // The sender stays with the fixture and the receiver goes to the server. A test that stops the
    // server itself resets `stop`, and TearDown then does not offer again.
    auto [stop_sender, stop_receiver] = make_stop_channel();
    stop = std::move(stop_sender);
    ServerStart start{d.host, std::move(listener), std::move(stop_receiver), server_state, d.sync_state(),
                      "host-device", std::string(kOrgHash), nullptr};
    // make_after() is virtual and is called from SetUp, not from a constructor, so the derived
    // fixture's version is used. It runs before the server's coroutine starts, which is why
    // overrides can still put hooks on the host. The completion handler only notes the end for the
    // waits.
    asio::co_spawn(d.io, run_sync_server(std::move(start), make_after()), [this](std::exception_ptr) { server_ended = true; });
  }
  // What an admitted connection does next; here it is only recorded.
  virtual AfterAdmission make_after() {
    // Returns without reading or writing on the connection, so a test sees the admission alone.
    // The peer is kept with the route that let it in, its verified member and its invitation,
    // where it has one.
    return [this](WsStream&, AdmittedPeer peer, BroadcastReceiver<CloseReason>) -> asio::awaitable<void> {
      admitted.push_back(std::move(peer));
      co_return;
    };
  }
  void TearDown() override {
    // Each wait ends as soon as its work is done; the limits are only for a machine under heavy load.
    if (stop) {
      stop->offer(Unit{});
      d.pump_until([&] { return server_ended; }, 30s);
    }
    // The admitted connections end on their own once their clients are gone. Their tasks (and the
    // blocking work they wait for) must have finished before the context goes, or their frames, and
    // all they hold, are never freed.
    if (server_state) {
      // Both maps must be empty, and a state that could not be read counts as not yet. The wait
      // pumps the loop, which the ending connections need to get through their last steps.
      d.pump_until(
          [&] {
            auto s = read_when_free(d, server_state);
            return s && (*s)->connected.empty() && (*s)->current.empty();
          },
          30s);
      (void)d.drains_within(20s);
    }
    // Closed last, because the tasks waited for above still work with the pool.
    if (pool) pool->close();
  }

  ManualClock& clock() { return *d.context->manual_clock(); }
  // Runs on the pool the server uses, so what a test writes here is what the server reads. A
  // failure ends this helper and is reported with the statement; the calling test goes on from
  // there.
  void sql(const std::string& text) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto r = (*conn)->exec(text);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << text;
  }

  // Connects, reads the challenge, lets `script` make the first frame from it, sends it and reads
  // the host's answer.
  Exchange exchange(std::function<std::string(const HandshakeChallengePayload&)> script) {
    // d.run pumps the loop until the client's coroutine is done, so the server's half of the
    // exchange happens inside this call.
    return d.run(talk(port, std::move(script)));
  }
  // The handshake of a device holding `secret`, signed over the challenge, asking for the key sealed
  // to `rekey_secret`'s public half; `sent` keeps what went out.
  Exchange signed_exchange(const std::string& device, const crypto::Key32& secret, const crypto::Key32& rekey_secret,
                           HandshakePayload& sent) {
    return exchange([&](const HandshakeChallengePayload& c) {
      sent = handshake(device);
      sent.rekey_pubkey_b64 = crypto::x25519_public_key_b64(rekey_secret.view());
      // The signature comes last. The transcript is taken from the handshake as it stands, so a
      // field set after this line would not be covered by it, and the host, which builds its own
      // transcript from what it receives, would find no match. `sent` goes back to the caller
      // because the same transcript is needed to check the ack.
      sent.auth_signature_b64 = sign_handshake(secret.view(), transcript_inputs(sent, c.challenge_b64));
      return frame(sent);
    });
  }
  // Static, with port and script taken by value, so the coroutine's frame owns what it needs
  // across its waits. A reference to a temporary script would dangle after the first suspension.
  static asio::awaitable<Exchange> talk(std::uint16_t port, std::function<std::string(const HandshakeChallengePayload&)> script) {
    Exchange out;
    websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
    // as_tuple hands an error back as a value instead of throwing it through the coroutine. A
    // failed step is then reported with its message where it happened.
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(cec) << cec.message();
    auto [hec] = co_await ws.async_handshake("127.0.0.1", "/", asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(hec) << hec.message();
    ws.read_message_max(kMaxWsMessageBytes);
    beast::flat_buffer buf;
    auto [rec, rn] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(rec) << rec.message();
    auto hello = parse_sync_message(beast::buffers_to_string(buf.data()));
    EXPECT_TRUE(hello && hello->get<MessageKind::HandshakeChallenge>());
    if (!hello || !hello->get<MessageKind::HandshakeChallenge>()) co_return out;
    out.challenge = *hello->get<MessageKind::HandshakeChallenge>();
    const std::string frame = script(out.challenge);
    ws.text(true);
    co_await ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    // async_read appends to the buffer. With the challenge still in it, the host's answer would be
    // stuck behind that text and would not parse.
    buf.clear();
    auto [aec, an] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    // A close frame and a dropped socket both end the read with an error, and the tests treat the
    // two alike.
    if (aec) {
      out.closed_without_reply = true;
      co_return out;
    }
    auto reply = parse_sync_message(beast::buffers_to_string(buf.data()));
    EXPECT_TRUE(reply.has_value()) << reply.error();
    if (reply) out.reply = std::move(*reply);
    co_return out;
  }

  // A handshake with no proof of any kind: no signature, no invite proof, no rekey key. Sent as it
  // is by an unknown device it is refused as UNAUTHORIZED, so tests add the one proof they are
  // about. The timestamp equals the host's held clock, which makes the drift 0.
  static HandshakePayload handshake(std::string device_id) {
    HandshakePayload hs;
    hs.device_id = std::move(device_id);
    hs.org_hash = std::string(kOrgHash);
    hs.protocol_version = "1.0";
    hs.auth_timestamp = kNow;
    hs.supports_encryption = true;
    return hs;
  }
  static std::string frame(const HandshakePayload& hs) {
    return serialize_sync_message(SyncMessage::make<MessageKind::Handshake>(hs));
  }
  // An invitation already used by `device` with a known secret.
  void used_invitation(const std::string& device, const crypto::Key32& secret, bool revoked = false) {
    // Writes the row a finished join leaves behind, without going through a join. The secret in it
    // is what the host checks the device's signature against. With `revoked` the row keeps its
    // secret and gets a revocation stamp too. Id and code are built from the device's name, so
    // call this once per device.
    sql(fmt::format("INSERT INTO sync_invitations (id, code, created_by_device, expires_at, created_at, is_used, "
                    "used_by_device, used_at, auth_secret_b64, revoked_at) VALUES ('inv-{0}', 'U-{0}', 'host', "
                    "'2099-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00', 1, '{0}', '2023-01-02T00:00:00+00:00', "
                    "'{1}', {2})",
                    device, base64_encode(std::span<const std::uint8_t>(secret.data(), secret.size())),
                    revoked ? "'2023-01-03T00:00:00+00:00'" : "NULL"));
  }
  std::vector<AdmissionRefusal> refusals() { return d.run(refusals_of(server_state)); }
  // The state pointer is taken by value and so lives in the coroutine's frame while it waits for
  // the lock. The list is copied out under the read lock, so the caller holds nothing.
  static asio::awaitable<std::vector<AdmissionRefusal>> refusals_of(SharedServerState state) {
    auto pending = state->read();
    auto s = co_await std::move(pending);
    co_return s->admission_refusals;
  }

  // A reply that is not an error gives its kind, so an admission where a refusal was expected
  // reads as HandshakeAck in the failure text.
  static std::string error_code_of(const Exchange& e) {
    if (!e.reply) return "<none>";
    auto* err = e.reply->get<MessageKind::Error>();
    return err ? err->code : std::string(e.reply->kind_name());
  }
  // Gives an empty text when there is no reply, no error, no details or no such entry in them. The
  // cases that expect no reason compare with that.
  static std::string admission_of(const Exchange& e) {
    auto* err = e.reply ? e.reply->get<MessageKind::Error>() : nullptr;
    if (!err || !err->details) return "";
    return err->details->value.value("admission", "");
  }

  ::kalvoro::testing::TempDir dir;
  // Declared after `dir`, so it is built on a path that exists and is destroyed before the
  // directory goes.
  LanDevice d{dir.path()};
  db::PoolHandle pool;
  SharedServerState server_state;
  std::uint16_t port = 0;
  std::optional<StopSender> stop;
  bool server_ended = false;
  // Filled by make_after() of this class. Fixtures that override it leave the list empty and look
  // at the server state instead.
  std::vector<AdmittedPeer> admitted;
};

TEST_F(SyncServer, ADeviceWithALiveInvitationSignsAndReceivesTheKeyWithTheHostsProof) {
  crypto::Key32 secret{};
  secret.fill(0x5a);
  // The same 32 bytes go into the invitation and into the signature below, and that match is what
  // admits the device. The rekey pair made next serves another end: the ack's channel key is
  // sealed to its public half.
  used_invitation("dev-a", secret);
  const crypto::Key32 rekey_secret = crypto::generate_random_key();
  HandshakePayload sent;
  const auto e = signed_exchange("dev-a", secret, rekey_secret, sent);
  ASSERT_TRUE(e.reply) << d.err.str();
  const auto* ack = e.reply->get<MessageKind::HandshakeAck>();
  ASSERT_TRUE(ack) << e.reply->kind_name() << " " << d.err.str();
  EXPECT_EQ(ack->device_id, "host-device");
  EXPECT_TRUE(ack->is_leader);
  EXPECT_TRUE(ack->supports_encryption);
  EXPECT_EQ(ack->peer_count, 1u);
  ASSERT_TRUE(ack->sealed_org_key_b64);
  ASSERT_TRUE(ack->leader_proof_b64);
  // The follower's own reading of the ack: the key opens with its rekey secret and the proof holds.
  auto held = org_key_store(*d.context).load_org_channel_key(kOrgHash);
  ASSERT_TRUE(held.found());
  // Rebuilt from the handshake as sent and the challenge as received. If the host had seen
  // anything else, its proof would not hold against this transcript. The key passed as held is the
  // host's own current one, so this is a follower that is already up to date.
  const auto in = transcript_inputs(sent, e.challenge.challenge_b64);
  const auto adoption = adopt_org_key(*ack, in, kOrgHash, rekey_secret.view(), held.key, ack->org_key_epoch);
  EXPECT_EQ(adoption.outcome, KeyAdoption::Outcome::Adopted);
  // The client has its ack before the host's next step has run, so the admission is waited for and
  // not read at once.
  d.pump_until([&] { return !admitted.empty(); }, 2s);
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].route, AdmissionRoute::ByInvitation);
  EXPECT_NE(d.out.str().find("[LocalSync] New connection from 127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(refusals().empty());
}

TEST_F(SyncServer, AfterTheKeyIsReplacedAFollowerHoldingTheOldOneAdoptsTheNewOnTheHostsProof) {
  crypto::Key32 secret{};
  secret.fill(0x5b);
  used_invitation("dev-a", secret);
  const OrgKeyStore keys = org_key_store(*d.context);
  auto old_key = keys.load_or_create_org_channel_key(kOrgHash);
  ASSERT_TRUE(old_key.has_value()) << old_key.error();
  const std::uint64_t old_epoch = keys.load_org_key_epoch(kOrgHash);
  // Replacing raises the epoch by one, which the ack must carry. The host must still be able to
  // prove itself with the old key afterwards, because a follower that was away holds nothing newer
  // to check the proof with. The three readings of the one ack below differ in the held key alone.
  ASSERT_TRUE(keys.replace_org_channel_key(kOrgHash).has_value());
  auto new_key = keys.load_org_channel_key(kOrgHash);
  ASSERT_TRUE(new_key.found());

  const crypto::Key32 rekey_secret = crypto::generate_random_key();
  HandshakePayload sent;
  const auto e = signed_exchange("dev-a", secret, rekey_secret, sent);
  ASSERT_TRUE(e.reply) << d.err.str();
  const auto* ack = e.reply->get<MessageKind::HandshakeAck>();
  ASSERT_TRUE(ack && ack->sealed_org_key_b64 && ack->leader_proof_b64) << d.err.str();
  EXPECT_EQ(ack->org_key_epoch, old_epoch + 1);
  const auto in = transcript_inputs(sent, e.challenge.challenge_b64);
  // The follower as it stood before the replacement, and one that already took the new key.
  const auto from_old = adopt_org_key(*ack, in, kOrgHash, rekey_secret.view(), *old_key, old_epoch);
  ASSERT_EQ(from_old.outcome, KeyAdoption::Outcome::Adopted) << from_old.log;
  ASSERT_TRUE(from_old.key);
  // The outcome alone would not show which key was adopted, so the bytes are compared with the key
  // now in the host's store.
  EXPECT_EQ(*from_old.key, new_key.key);
  const auto from_new = adopt_org_key(*ack, in, kOrgHash, rekey_secret.view(), new_key.key, ack->org_key_epoch);
  EXPECT_EQ(from_new.outcome, KeyAdoption::Outcome::Adopted);
  EXPECT_TRUE(from_new.log.empty()) << "the same key: nothing new";
  // A key the host never held is not proven by it.
  const auto stranger =
      adopt_org_key(*ack, in, kOrgHash, rekey_secret.view(), crypto::generate_random_key(), old_epoch);
  EXPECT_EQ(stranger.outcome, KeyAdoption::Outcome::ProofRefused);
}

TEST_F(SyncServer, AJoinerProvesItsCodeWithoutSendingItAndGetsNoKeyInTheAck) {
  auto inv = create_invitation(pool, clock(), "host-device");
  ASSERT_TRUE(inv.has_value());
  const crypto::Key32 rekey_secret = crypto::generate_random_key();
  const auto e = exchange([&](const HandshakeChallengePayload& c) {
    auto hs = handshake("joiner");
    hs.rekey_pubkey_b64 = crypto::x25519_public_key_b64(rekey_secret.view());
    // The rekey key is already set when the transcript is taken, so the invite proof covers it
    // too. The proof is computed from the code, the org hash and this transcript, and the code
    // itself stays on this side.
    hs.invite_proof_b64 = make_invite_proof(inv->code, kOrgHash, transcript_inputs(hs, c.challenge_b64));
    const std::string text = frame(hs);
    EXPECT_EQ(text.find(inv->code), std::string::npos) << "the code never travels";
    return text;
  });
  ASSERT_TRUE(e.reply);
  const auto* ack = e.reply->get<MessageKind::HandshakeAck>();
  ASSERT_TRUE(ack) << e.reply->kind_name() << " " << d.err.str();
  // A joiner by code gets neither key nor proof at this point. Its keys come later, sealed, with
  // the completion of the snapshot it asks for.
  EXPECT_FALSE(ack->sealed_org_key_b64);
  EXPECT_FALSE(ack->leader_proof_b64);
  d.pump_until([&] { return !admitted.empty(); }, 2s);
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].route, AdmissionRoute::ByInviteCode);
  ASSERT_TRUE(admitted[0].invitation);
  EXPECT_EQ(admitted[0].invitation->id, inv->id);
}

// The hosting device records the member a joiner's assertion vouches for, and only that one: removing
// the member then revokes the device although it never published a directory row.
TEST_F(SyncServer, AJoinerIsRecordedUnderTheMemberItsAssertionVouchesForAndRevokedWithThem) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  // The assertions name the practice by its organization id, while the server knows it by hash.
  // The two must belong together, or the case that expects a recorded member would fail for the
  // wrong reason.
  ASSERT_EQ(compute_org_hash("test"), kOrgHash);
  testing::TestPlatform platform;
  // Put on the host after SetUp has started the server. That is early enough, because the checks
  // are used when a device is admitted and none has connected yet.
  d.host->directory_checks = main::lan_directory_checks();
  ASSERT_TRUE(d.host->directory_checks.verify_device_admission);
  const std::string key = testing::TestPlatform::device_key();

  // Each case is let in by its invite code; the assertion decides only whether a member is
  // recorded. `recorded` is expected in two places, on the admitted peer and in the device
  // setting, and both stay empty where nothing vouches for the named member.
  struct Case {
    const char* what;
    std::string device;
    std::optional<std::string> user_id, assertion;
    std::optional<std::string> recorded;
  };
  const Case cases[] = {
      {"its assertion vouches", "joiner-1", "u-joiner", platform.assertion("joiner-1", "u-joiner", key, "test"),
       "u-joiner"},
      {"it names another member than its assertion", "joiner-2", "u-other",
       platform.assertion("joiner-2", "u-joiner", key, "test"), std::nullopt},
      {"another device's assertion", "joiner-3", "u-joiner", platform.assertion("joiner-1", "u-joiner", key, "test"),
       std::nullopt},
      {"another practice's assertion", "joiner-4", "u-joiner",
       platform.assertion("joiner-4", "u-joiner", key, "org-other"), std::nullopt},
      {"no assertion", "joiner-5", "u-joiner", std::nullopt, std::nullopt},
  };
  std::string first_code;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto inv = create_invitation(pool, clock(), "host-device");
    ASSERT_TRUE(inv.has_value()) << inv.error();
    // Kept for the claim after the loop; it is the code joiner-1 came with.
    if (first_code.empty()) first_code = inv->code;
    // Emptied so that the wait below ends on this case's admission and not on the one before.
    admitted.clear();
    const auto e = exchange([&](const HandshakeChallengePayload& ch) {
      auto hs = handshake(c.device);
      hs.user_id = c.user_id;
      hs.identity_assertion = c.assertion;
      hs.invite_proof_b64 = make_invite_proof(inv->code, kOrgHash, transcript_inputs(hs, ch.challenge_b64));
      return frame(hs);
    });
    ASSERT_TRUE(e.reply && e.reply->get<MessageKind::HandshakeAck>()) << d.err.str();
    d.pump_until([&] { return !admitted.empty(); }, 2s);
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0].route, AdmissionRoute::ByInviteCode);
    EXPECT_EQ(admitted[0].verified_user_id, c.recorded);
    auto setting = db::device_settings::get_device_setting(pool, invite_user_setting_key(c.device));
    // This says that the read worked. The setting inside is optional again, and is empty in the
    // cases where no member was recorded.
    ASSERT_TRUE(setting.has_value()) << setting.error();
    EXPECT_EQ(*setting, c.recorded);
  }

  // The snapshot's claim, then the member's removal on the hosting device.
  ASSERT_TRUE(claim_invitation(pool, first_code, "joiner-1", utc_timestamp_now(clock())).has_value());
  // This fixture runs the server without starting the coordinator, so the device id, the
  // organization and the running mark the removal works from are set by hand.
  d.edit_coordinator([](CoordinatorState& cs) {
    CoordinatorConfig config;
    config.device_id = "host-device";
    config.organization_id = "test";
    cs.config = config;
    cs.running = true;
  });
  std::vector<std::uint8_t> signing(32, 0x5a);
  signing[0] = 0x11;
  ASSERT_TRUE(crypto::keyring_set_bytes(*d.context->keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount,
                                        signing));
  sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES "
      "('u-owner', 'o@clinic.test', 'O', 'owner', 'active', 'x')");
  auto removed = d.run(revoke_member_devices(d.coordinator, d.host, "u-owner", "u-joiner"));
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // joiner-3 to joiner-5 also named u-joiner in their handshakes, but nothing vouched for it, so
  // the list holds joiner-1 alone.
  EXPECT_EQ(removed->listed, (std::vector<std::string>{"joiner-1"}));
  EXPECT_EQ(removed->total, 1);
  auto conn = pool->acquire();
  ASSERT_TRUE(conn.has_value());
  auto revoked = (*conn)->query_value(
      "SELECT COUNT(*) FROM sync_invitations WHERE used_by_device = 'joiner-1' AND revoked_at IS NOT NULL");
  ASSERT_TRUE(revoked.has_value() && *revoked);
  EXPECT_EQ(std::get<std::int64_t>(**revoked), 1);
}

TEST_F(SyncServer, RefusalsOnTheWireWithTheirRecordsAndLines) {
  crypto::Key32 secret{};
  secret.fill(0x21);
  // Both devices get the same secret, and the second row is also revoked. `signer` can therefore
  // be refused for sending no signature, and `revoked-one` for its revocation, with nothing else
  // between the two rows.
  used_invitation("signer", secret);
  used_invitation("revoked-one", secret, true);

  struct Case {
    std::string name;
    std::function<std::string(const HandshakeChallengePayload&)> script;
    std::string code;       // the reply's error code, or the reply's kind
    std::string admission;  // the reason in its details
    std::string log;        // expected within standard error
    bool recorded;          // whether the refusal record holds the device afterwards
    std::string device;
  };
  const Case cases[] = {
      {"a ping instead of a handshake",
       [](const HandshakeChallengePayload&) {
         return serialize_sync_message(SyncMessage::make<MessageKind::Ping>(PingPayload{}));
       },
       "INVALID_HANDSHAKE", "", "Invalid handshake", false, ""},
      {"not JSON", [](const HandshakeChallengePayload&) { return std::string("hello"); }, "INVALID_HANDSHAKE", "",
       "Invalid handshake", false, ""},
      {"another organization",
       [](const HandshakeChallengePayload&) {
         auto hs = handshake("elsewhere");
         hs.org_hash = "0000000000000000";
         return frame(hs);
       },
       "ORG_MISMATCH", "", "Organization mismatch", false, "elsewhere"},
      {"a stranger without platform checks",
       [](const HandshakeChallengePayload&) { return frame(handshake("stranger")); }, "UNAUTHORIZED",
       "key_proof_failed", "Unauthorized peer device: stranger (key_proof_failed)", true, "stranger"},
      {"a revoked device",
       [](const HandshakeChallengePayload&) { return frame(handshake("revoked-one")); }, "UNAUTHORIZED",
       "key_proof_failed", "handshake refused: device revoked-one (key_proof_failed)", true, "revoked-one"},
      {"an invited device that does not sign",
       [](const HandshakeChallengePayload&) { return frame(handshake("signer")); }, "UNAUTHORIZED",
       "key_proof_failed", "device signer sent no signature but the leader holds a secret for it", true, "signer"},
      {"a signature 301 s old",
       [&](const HandshakeChallengePayload& c) {
         auto hs = handshake("signer");
         // The signature is made after this line and covers the old time, so it is a good
         // signature and its age alone is the cause: 1700000000 - 301 = 1699999699.
         hs.auth_timestamp = kNow - 301;
         hs.auth_signature_b64 = sign_handshake(secret.view(), transcript_inputs(hs, c.challenge_b64));
         return frame(hs);
       },
       "UNAUTHORIZED", "clock_out_of_step", "Handshake timestamp drift: ours=1700000000, theirs=1699999699", true,
       "signer"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that a line left by an earlier refusal cannot pass for this one.
    d.err.str("");
    const auto e = exchange(c.script);
    // The reply can arrive before the host has written its line and its record. A short pump lets
    // both come about before they are looked at.
    d.pump_for(50ms);
    EXPECT_EQ(error_code_of(e), c.code) << c.name;
    EXPECT_EQ(admission_of(e), c.admission) << c.name;
    if (c.admission == "clock_out_of_step") {
      // The device refused for its clock is told the host's, to say how far apart they are.
      EXPECT_EQ(e.reply->get<MessageKind::Error>()->details->value.value("host_time", std::int64_t{0}), kNow) << c.name;
    }
    EXPECT_NE(d.err.str().find(c.log), std::string::npos) << c.name << ": " << d.err.str();
    const auto list = refusals();
    // The first two cases send no readable handshake and so have an empty device. Looking for the
    // empty id shows that no record is kept without a name.
    const bool held = std::any_of(list.begin(), list.end(), [&](const AdmissionRefusal& r) { return r.device_id == c.device; });
    EXPECT_EQ(held, c.recorded) << c.name;
  }
  EXPECT_TRUE(admitted.empty());

  // The status record of the hosting device lists them, newest first.
  LocalSyncState leader;
  leader.is_leader = true;
  const auto status = build_local_sync_status(leader, refusals(), {});
  // Four refusals were recorded for three devices: stranger, revoked-one, and signer twice. The
  // mismatch of the organization and the unreadable frames are not in the list.
  EXPECT_EQ(status.admission_refusals.size(), 3u) << "the signer's second refusal replaced its first";
  LocalSyncState follower;
  // The same refusals are handed to the status of a device that does not lead, and they are left
  // out of it.
  EXPECT_TRUE(build_local_sync_status(follower, refusals(), {}).admission_refusals.empty());
}

TEST_F(SyncServer, AFirstFrameOverSixtyFourKibibytesEndsTheConnection) {
  // The two sizes lie on either side of the bound: the first is still read, and one byte more ends
  // the connection.
  for (const std::size_t size : {kMaxFirstFrameBytes, kMaxFirstFrameBytes + 1}) {
    d.err.str("");
    const auto e = exchange([&](const HandshakeChallengePayload&) {
      // A handshake padded with a long display name up to exactly `size` bytes.
      auto hs = handshake("padded");
      hs.device_name = "";
      // The frame is measured with an empty name and the name then fills the gap. With a base of
      // 300 bytes, for example, it gets size - 300 letters. A plain letter takes one byte in JSON,
      // so the text comes out at exactly `size`; characters that need escaping would break this
      // sum.
      const std::size_t base = frame(hs).size();
      hs.device_name = std::string(size - base, 'n');
      const auto text = frame(hs);
      EXPECT_EQ(text.size(), size);
      return text;
    });
    d.pump_for(50ms);
    if (size == kMaxFirstFrameBytes) {
      EXPECT_EQ(error_code_of(e), "UNAUTHORIZED") << "read and judged";
    } else {
      EXPECT_TRUE(e.closed_without_reply);
      EXPECT_NE(d.err.str().find("Connection closed before handshake"), std::string::npos) << d.err.str();
    }
  }
}

TEST(UnadmittedGateBounds, SixteenInAllAndFourPerAddress) {
  auto gate = std::make_shared<UnadmittedGate>();
  std::vector<UnadmittedGate::Ticket> held;
  // The tickets are kept because a place is given back when its ticket ends. Without `held` the
  // gate would be empty again after each call.
  for (int i = 0; i < 4; ++i) held.push_back(*gate->enter("10.0.0.1"));
  EXPECT_FALSE(gate->enter("10.0.0.1")) << "a fifth from one address";
  // Three more addresses with four places each bring the total to 4 + 12 = 16. The refusal after
  // it comes from a new address with no place of its own in use, so the total is what it meets.
  for (int a = 2; a <= 4; ++a) {
    for (int i = 0; i < 4; ++i) held.push_back(*gate->enter(fmt::format("10.0.0.{}", a)));
  }
  EXPECT_EQ(gate->waiting(), 16u);
  EXPECT_FALSE(gate->enter("10.0.0.9")) << "a seventeenth in all";
  held.front().release();
  EXPECT_EQ(gate->waiting(), 15u);
  EXPECT_FALSE(gate->enter("10.0.0.2")) << "that address is still full";
  // The returned ticket is dropped at the end of this expression and its place is free again,
  // which is why the same call works once more on the next line. Had it been kept, the address
  // would stand at four and the second call would be refused.
  EXPECT_TRUE(gate->enter("10.0.0.1")) << "the freed place, given back as the ticket ends";
  EXPECT_TRUE(gate->enter("10.0.0.1"));
  held.clear();
  EXPECT_EQ(gate->waiting(), 0u);
}

// Connections that prove nothing can fill the shared places, but never the ones of an address a
// known device announces with a proof: a device of the practice always gets a place.
TEST(UnadmittedGateBounds, AKnownDevicesAddressIsNeverKeptOutByOthers) {
  auto gate = std::make_shared<UnadmittedGate>();
  std::vector<UnadmittedGate::Ticket> held;
  // Four addresses with four places each use up the 16 shared ones, so the plain entry that
  // follows is refused for the total and not for its address.
  for (int a = 1; a <= 4; ++a)
    for (int i = 0; i < 4; ++i) held.push_back(*gate->enter(fmt::format("10.0.0.{}", a)));
  EXPECT_FALSE(gate->enter("10.0.0.20")) << "the shared places are full";
  for (int i = 0; i < 4; ++i) {
    // `true` marks the address as one a known device announced. It gets four places of its own,
    // and they are not in waiting(): with 20 tickets held the count still reads 16.
    auto ticket = gate->enter("10.0.0.20", true);
    ASSERT_TRUE(ticket) << "a known device's connection " << i;
    held.push_back(std::move(*ticket));
  }
  EXPECT_FALSE(gate->enter("10.0.0.20", true)) << "its own places are bounded too";
  EXPECT_EQ(gate->waiting(), 16u) << "a known address's places are apart from the shared ones";
  held.clear();
  EXPECT_EQ(gate->waiting(), 0u);
  // After all tickets are gone the address's own places are free as well. waiting() does not show
  // them, so this entry is what proves it.
  EXPECT_TRUE(gate->enter("10.0.0.20", true));
}

TEST(FollowerRetry, StaysShortWhileTheHostIsAnnounced) {
  LocalSyncState s;
  LanPeer host;
  host.device_id = "host";
  host.ip_address = "10.0.0.3";
  host.ws_port = 41235;
  host.is_leader = true;
  s.peers.push_back(host);
  // The entry must match in address and port and must be marked as leader. The checks below change
  // the port, then the leader mark, then take the entry away, and each of these is enough for a
  // no.
  EXPECT_TRUE(host_still_announced(s, "10.0.0.3", 41235));
  EXPECT_FALSE(host_still_announced(s, "10.0.0.3", 41236));
  s.peers[0].is_leader = false;
  EXPECT_FALSE(host_still_announced(s, "10.0.0.3", 41235)) << "another device leads now";
  s.peers.clear();
  EXPECT_FALSE(host_still_announced(s, "10.0.0.3", 41235)) << "gone silent";
}

TEST_F(SyncServer, AFifthUnupgradedConnectionFromOneAddressIsClosedAtOnce) {
  std::vector<std::unique_ptr<tcp::socket>> open;
  // These are bare TCP connections that do not ask for the upgrade, so they stay in the count of
  // those not yet admitted. The pump after each one lets the server accept it before the next
  // connects, which makes the last one the fifth.
  for (int i = 0; i < 5; ++i) {
    auto s = std::make_unique<tcp::socket>(d.io);
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    open.push_back(std::move(s));
    d.pump_for(30ms);
  }
  // The fifth reads the end of the stream; the first four wait for their upgrade. The reads' state
  // is shared with their handlers, which may run after this body returns (a closed socket ends a
  // pending read later, from the loop).
  struct Reads {
    std::array<char, 2> bytes{};
    int answered = 0;
    bool ended = false, first_ended = false;
  };
  auto reads = std::make_shared<Reads>();
  // One byte is asked for and none is expected: the read ends with an error once the server closes
  // the socket. The handler owns `reads` together with the test body.
  open[4]->async_read_some(asio::buffer(&reads->bytes[0], 1), [reads](error_code ec, std::size_t) {
    ++reads->answered;
    reads->ended = static_cast<bool>(ec);
  });
  EXPECT_TRUE(d.pump_until([&] { return reads->ended; }, 2s));
  open[0]->async_read_some(asio::buffer(&reads->bytes[1], 1), [reads](error_code ec, std::size_t) {
    ++reads->answered;
    reads->first_ended = static_cast<bool>(ec);
  });
  // The first socket gets 200 ms in which it could be closed. Its read must still be pending
  // afterwards, so the refusal of the fifth cost the others nothing.
  d.pump_for(200ms);
  EXPECT_FALSE(reads->first_ended);
  for (auto& s : open) s->close();
  // Both reads answered before the sockets go.
  EXPECT_TRUE(d.pump_until([&] { return reads->answered == 2; }, 2s));
}

TEST_F(SyncServer, AfterTheShutdownNothingMoreIsAccepted) {
  stop->offer(Unit{});
  EXPECT_TRUE(d.pump_until([&] { return server_ended; }, 5s));
  EXPECT_NE(d.out.str().find("[LocalSync] WebSocket server shutting down"), std::string::npos);
  tcp::socket s(d.io);
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec) << "the listener is released";
  // The server has ended already. With `stop` empty, TearDown does not offer a second stop or wait
  // for it.
  stop.reset();
}

// The connection after admission: registration, directed and relayed frames, the handler, a device
// that connects twice, the close signal.
class AdmittedConnection : public SyncServer {
 protected:
  AfterAdmission make_after() override {
    AdmissionSetup setup{d.host, server_state, "host-device", std::string(kOrgHash), d.sync_state()};
    // Answers by the text it gets: `stale` fails with the prefix of a stale key, `bad` with an
    // ordinary error, and other texts are fine. That covers both kinds of failure, the one that
    // drops the connection and the one that is logged and leaves it open. The text is noted before
    // it is judged, so failed ones are in `handled` too.
    return serve_admitted_peers(setup, [this](const std::string& device, std::string text, WsStream&) -> asio::awaitable<Status> {
      handled.emplace_back(device, std::move(text));
      if (handled.back().second == "stale") co_return fail(std::string(kStaleKeyErrorPrefix) + " (epoch 1)");
      if (handled.back().second == "bad") co_return fail(std::string("no such thing"));
      co_return ok();
    });
  }

  using Ws = websocket::stream<beast::tcp_stream>;
  // A client admitted by invitation, holding its connection open.
  std::unique_ptr<Ws> join(const std::string& device, const crypto::Key32& secret) {
    // Comes back once the ack has been read. The host may not have registered the device by then,
    // so tests pump until record_of finds it.
    return d.run(join_task(port, device, secret));
  }
  static asio::awaitable<std::unique_ptr<Ws>> join_task(std::uint16_t port, std::string device, crypto::Key32 secret) {
    auto ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                        asio::as_tuple(asio::use_awaitable));
    co_await ws->async_handshake("127.0.0.1", "/", asio::as_tuple(asio::use_awaitable));
    beast::flat_buffer buf;
    co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    auto hello = parse_sync_message(beast::buffers_to_string(buf.data()));
    auto hs = handshake(device);
    hs.device_name = "Tablet";
    // Holds a bar and a control character, which the host must not record as they are: the record
    // and the roster say Ana_Ruiz. The R after the escape is no hex digit, so the escape ends
    // there and makes one character.
    hs.user_display_name = std::string("Ana|\x01Ruiz");
    hs.auth_signature_b64 =
        sign_handshake(secret.view(), transcript_inputs(hs, hello->get<MessageKind::HandshakeChallenge>()->challenge_b64));
    const auto text = frame(hs);
    co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    buf.clear();
    auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    auto ack = parse_sync_message(beast::buffers_to_string(buf.data()));
    // The errors of the steps before are not looked at. Any of them ends up here, as an ack that
    // did not come or did not parse.
    EXPECT_TRUE(!ec && ack && ack->get<MessageKind::HandshakeAck>()) << ec.message();
    co_return ws;
  }
  // A joiner admitted by its invite code, holding its connection open; `rekey`: the key its handshake
  // binds (a fresh one when none), with a proof of it when `prove_rekey`.
  std::unique_ptr<Ws> join_by_code(const std::string& device, const std::string& code,
                                   const crypto::Key32* rekey = nullptr, bool prove_rekey = false) {
    const crypto::Key32 fresh = crypto::generate_random_key();
    // The key goes in by value, so the coroutine has its own copy and the caller's pointer has to
    // be valid for this call alone.
    return d.run(join_by_code_task(port, device, code, rekey ? *rekey : fresh, prove_rekey));
  }
  static asio::awaitable<std::unique_ptr<Ws>> join_by_code_task(std::uint16_t port, std::string device,
                                                                std::string code, crypto::Key32 rekey_secret,
                                                                bool prove_rekey) {
    auto ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                        asio::as_tuple(asio::use_awaitable));
    co_await ws->async_handshake("127.0.0.1", "/", asio::as_tuple(asio::use_awaitable));
    beast::flat_buffer buf;
    co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    auto hello = parse_sync_message(beast::buffers_to_string(buf.data()));
    auto hs = handshake(device);
    hs.rekey_pubkey_b64 = crypto::x25519_public_key_b64(rekey_secret.view());
    const auto& challenge = *hello->get<MessageKind::HandshakeChallenge>();
    // Taken after the rekey key is set, so the proof of the code also binds that key to this
    // handshake. The host later holds the snapshot request against the key bound here.
    hs.invite_proof_b64 = make_invite_proof(code, kOrgHash, transcript_inputs(hs, challenge.challenge_b64));
    if (prove_rekey) {
      // The proof is made from the private half of the bound key, the admission key out of the
      // host's challenge and the same transcript. It shows that the device holds the key, where
      // repeating its public half would show nothing.
      hs.recipient_key_proof_b64 = make_recipient_key_proof(rekey_secret.view(), *challenge.admission_pubkey_b64,
                                                            transcript_inputs(hs, challenge.challenge_b64));
    }
    const auto text = frame(hs);
    co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    buf.clear();
    auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    auto ack = parse_sync_message(beast::buffers_to_string(buf.data()));
    EXPECT_TRUE(!ec && ack && ack->get<MessageKind::HandshakeAck>()) << ec.message();
    co_return ws;
  }
  // The next text the client receives other than a roster or a catch-up ask, or "<closed>"; those
  // two are kept.
  std::string next_text(Ws& ws) {
    // Rosters and asks can arrive between the frames a test is about, so they are put aside and
    // reading goes on. "<closed>" does not parse as a frame and is therefore returned like any
    // other text.
    for (;;) {
      std::string text = d.run(read_task(ws));
      if (!keep_housekeeping(text)) return text;
    }
  }
  // Reads until the client has a roster (the one its registration sends); asks are kept.
  PeerRosterPayload first_roster(Ws& ws) {
    // The count from before is what the loop compares with, so the roster must arrive during this
    // call; one put aside earlier does not end it. Any other frame, "<closed>" included, is
    // reported as a failure and gives an empty roster.
    const std::size_t before = rosters.size();
    while (rosters.size() == before) {
      const std::string text = d.run(read_task(ws));
      if (!keep_housekeeping(text)) {
        ADD_FAILURE() << "a frame before the roster: " << text;
        return {};
      }
    }
    return rosters.back();
  }
  // Looks at the opened frame, so sealed rosters and asks are recognized as well. True means the
  // frame has been put aside and the caller should read on.
  bool keep_housekeeping(const std::string& text) {
    auto opened = open_frame(text);
    if (auto* roster = opened ? opened->get<MessageKind::PeerRoster>() : nullptr) {
      rosters.push_back(*roster);
      return true;
    }
    if (auto* ask = opened ? opened->get<MessageKind::SyncRequest>() : nullptr) {
      asks.push_back(*ask);
      return true;
    }
    return false;
  }
  // The frame as the host meant it: opened when sealed.
  std::optional<SyncMessage> open_frame(const std::string& text) {
    // A frame that was not sealed comes back as parsed, so a caller that cares how it travelled
    // has to look at the raw text. A sealed one is opened with the key in the host's own store,
    // which the test can reach. Nothing comes back for a text that does not parse, a key not found
    // or a seal that does not open.
    auto parsed = parse_sync_message(text);
    if (!parsed) return std::nullopt;
    if (auto* sealed = parsed->get<MessageKind::Encrypted>()) {
      auto key = org_key_store(*d.context).load_org_channel_key(kOrgHash);
      if (!key.found()) return std::nullopt;
      auto inner = decrypt_sync_message(key.key.view(), kOrgHash, *sealed);
      if (!inner) return std::nullopt;
      // `sealed` points into the value replaced here, so it must not be used after this line.
      parsed = std::move(inner);
    }
    return std::move(*parsed);
  }
  // The stream is taken by reference, so the caller has to keep it alive until the task ends;
  // d.run and co_await both see to that by waiting. The buffer is new in each call, so a text
  // holds one message and nothing of the one before.
  static asio::awaitable<std::string> read_task(Ws& ws) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::string("<closed>");
    co_return beast::buffers_to_string(buf.data());
  }
  void send_text(Ws& ws, std::string text) { d.run(write_task(ws, std::move(text))); }
  // The text is taken by value because asio::buffer only points at it. The parameter lives in the
  // coroutine's frame until the write is done.
  static asio::awaitable<void> write_task(Ws& ws, std::string text) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }
  // Gives a copy made under the read lock. It does not follow later changes, so a wait has to call
  // this again in its condition.
  std::optional<ConnectedDevice> record_of(const std::string& device) { return d.run(record_task(server_state, device)); }
  static asio::awaitable<std::optional<ConnectedDevice>> record_task(SharedServerState state, std::string device) {
    auto pending = state->read();
    auto s = co_await std::move(pending);
    auto it = s->connected.find(device);
    if (it == s->connected.end()) co_return std::nullopt;
    co_return it->second;
  }
  bool has_ask_time(const std::string& device) {
    auto s = read_when_free(d, server_state);
    return s && (*s)->catch_up_asks.contains(device);
  }
  bool offer_to(const std::string& device, std::string text) {
    auto r = record_of(device);
    // False when the device is not registered, when its record has no queue yet, or when the queue
    // does not take the text.
    return r && r->queue && r->queue.offer(std::move(text)) == OfferResult::Sent;
  }

  std::vector<std::pair<std::string, std::string>> handled;
  std::vector<PeerRosterPayload> rosters;
  // The asks of all clients of a test land in this one list. With two devices joined it holds two
  // from admission, so tests about a later ask empty it first.
  std::vector<SyncRequestPayload> asks;
};

TEST_F(AdmittedConnection, IsRegisteredAndCarriesDirectedRelayedAndIncomingFrames) {
  // The host reads this cursor when it admits a device. The ask below must carry the same 42 and
  // chg-7, which shows that it starts where this peer's changes were last taken up to.
  d.host->read_peer_cursor = [](const db::PoolHandle&, const std::string& peer) {
    return peer == "dev-a" ? PeerCursor{42, "chg-7"} : PeerCursor{};
  };
  crypto::Key32 secret{};
  secret.fill(0x42);
  used_invitation("dev-a", secret);
  auto a = join("dev-a", secret);
  // A record can exist before its queue is attached, so both are waited for.
  ASSERT_TRUE(d.pump_until([&] { return record_of("dev-a") && record_of("dev-a")->queue; }, 3s));
  const auto rec = *record_of("dev-a");
  EXPECT_EQ(rec.device_name, "Tablet");
  EXPECT_EQ(rec.user_display_name, "Ana_Ruiz") << "control characters dropped, the bar replaced";
  EXPECT_TRUE(rec.supports_encryption);
  EXPECT_NE(d.out.str().find("[LocalSync] Client registered: dev-a (\"Tablet\")"), std::string::npos) << d.out.str();
  const auto roster = first_roster(*a);
  ASSERT_EQ(roster.entries.size(), 2u) << "the registered device, then the host";
  EXPECT_EQ(roster.entries[0].device_id, "dev-a");
  EXPECT_EQ(roster.entries[0].user_display_name, "Ana_Ruiz");
  EXPECT_FALSE(roster.entries[0].is_leader);
  EXPECT_EQ(roster.entries[1].device_id, "host-device");
  EXPECT_TRUE(roster.entries[1].is_leader);
  ASSERT_EQ(asks.size(), 1u) << "a device admitted by invitation is asked for its changes";
  EXPECT_EQ(asks[0].since_version, 42);
  EXPECT_EQ(asks[0].since_change_id, "chg-7");
  EXPECT_FALSE(asks[0].retry_pass);
  EXPECT_NE(d.out.str().find("[LocalSync] asked dev-a for its changes since 42"), std::string::npos);

  EXPECT_TRUE(offer_to("dev-a", "direct-1"));
  EXPECT_EQ(next_text(*a), "direct-1");
  // The guard is a temporary and goes at the semicolon. Kept in a variable it would still lock the
  // state while next_text pumps the loop.
  read_when_free(d, server_state).value()->relay.send("to-everyone");
  EXPECT_EQ(next_text(*a), "to-everyone");

  send_text(*a, "first");
  send_text(*a, "bad");
  send_text(*a, "second");
  // `bad` is among the three, since the handler notes a text before it fails.
  ASSERT_TRUE(d.pump_until([&] { return handled.size() == 3; }, 3s));
  EXPECT_EQ(handled[0], std::make_pair(std::string("dev-a"), std::string("first")));
  EXPECT_EQ(handled[2].second, "second") << "an error keeps the connection";
  EXPECT_NE(d.err.str().find("[LocalSync] Error handling message from dev-a: no such thing"), std::string::npos);

  // The handler's error for this text begins with the stale key prefix. That is what sets it apart
  // from `bad`, after which the connection went on.
  send_text(*a, "stale");
  EXPECT_EQ(next_text(*a), "<closed>");
  EXPECT_NE(d.out.str().find("[LocalSync] dropping dev-a so it reconnects and picks up the current key"), std::string::npos);
  EXPECT_TRUE(d.pump_until([&] { return !record_of("dev-a"); }, 3s)) << "cleaned up";
  EXPECT_FALSE(has_ask_time("dev-a"));
}

TEST_F(AdmittedConnection, AJoinerByInviteCodeIsNotAskedForChanges) {
  auto inv = create_invitation(pool, clock(), "host-device");
  ASSERT_TRUE(inv.has_value());
  auto j = join_by_code("joiner", inv->code);
  const auto roster = first_roster(*j);
  ASSERT_EQ(roster.entries.size(), 2u);
  EXPECT_EQ(roster.entries[0].device_id, "joiner");
  EXPECT_TRUE(asks.empty()) << "the snapshot brings it everything; it has nothing to give yet";
  // An ask that is still on its way would not be in `asks` yet, so the log is searched as well.
  EXPECT_EQ(d.out.str().find("[LocalSync] asked joiner"), std::string::npos);
}

TEST_F(AdmittedConnection, ADeviceThatConnectsTwiceKeepsOnlyItsNewerConnection) {
  crypto::Key32 secret{};
  secret.fill(0x43);
  used_invitation("dev-b", secret);
  auto first = join("dev-b", secret);
  ASSERT_TRUE(d.pump_until([&] { return record_of("dev-b") && record_of("dev-b")->queue; }, 3s));
  // Same device and same secret, so this connection is admitted just like the first. The host then
  // has two for one id and closes the older one.
  auto second = join("dev-b", secret);
  EXPECT_EQ(next_text(*first), "<closed>");
  // The older connection tidies up after it has been closed. The pause lets that happen first, so
  // the checks below can see whether it took away anything that now belongs to the newer one.
  d.pump_for(100ms);
  EXPECT_NE(d.out.str().find("[LocalSync] dev-b connected again; closing its older connection"), std::string::npos);
  EXPECT_NE(d.out.str().find("[LocalSync] closing an older connection of dev-b: it connected again"), std::string::npos);
  ASSERT_TRUE(record_of("dev-b")) << "the older connection's clean-up leaves the newer record";
  EXPECT_TRUE(has_ask_time("dev-b")) << "and the newer connection's catch-up ask time";
  EXPECT_TRUE(offer_to("dev-b", "to-the-newer"));
  EXPECT_EQ(next_text(*second), "to-the-newer");
}

// Each connection says why it goes: a revocation is not a replaced key.
TEST_F(AdmittedConnection, TheCloseSignalDropsEveryConnectionWithItsReason) {
  struct Case {
    CloseReason reason;
    std::string c_line, d_line;
  };
  const Case cases[] = {
      {CloseReason::KeyReplaced, "[LocalSync] org key replaced; dropping dev-c so it reconnects and rekeys\n",
       "[LocalSync] org key replaced; dropping dev-d so it reconnects and rekeys\n"},
      {CloseReason::Revoked, "[LocalSync] a device was revoked; dropping dev-c so its admission is checked again\n",
       "[LocalSync] a device was revoked; dropping dev-d so its admission is checked again\n"},
  };
  crypto::Key32 secret{};
  secret.fill(0x44);
  used_invitation("dev-c", secret);
  used_invitation("dev-d", secret);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.c_line);
    // Emptied per round, because the search for the other reason's words at the end of the loop
    // must not meet the lines of the round before. New connections are made as well, since the
    // signal closed the earlier ones.
    d.out.str("");
    auto c = join("dev-c", secret);
    auto dd = join("dev-d", secret);
    ASSERT_TRUE(d.pump_until([&] { return record_of("dev-c") && record_of("dev-d"); }, 3s));
    // One send reaches both connections, which each hold a receiver of this signal.
    read_when_free(d, server_state).value()->close_signal.send(k.reason);
    EXPECT_EQ(next_text(*c), "<closed>");
    EXPECT_EQ(next_text(*dd), "<closed>");
    EXPECT_TRUE(d.pump_until([&] { return !record_of("dev-c") && !record_of("dev-d"); }, 3s));
    EXPECT_NE(d.out.str().find(k.c_line), std::string::npos) << d.out.str();
    EXPECT_NE(d.out.str().find(k.d_line), std::string::npos) << d.out.str();
    // A word from the other reason's line must be absent: "rekeys" after a revocation, "revoked"
    // after a replaced key.
    EXPECT_EQ(d.out.str().find(k.reason == CloseReason::Revoked ? "rekeys" : "revoked"), std::string::npos) << d.out.str();
  }
}

TEST_F(AdmittedConnection, AConnectionMoreThanTheRelaysCapacityBehindIsDropped) {
  crypto::Key32 secret{};
  secret.fill(0x45);
  used_invitation("dev-e", secret);
  auto e = join("dev-e", secret);
  ASSERT_TRUE(d.pump_until([&] { return record_of("dev-e") && record_of("dev-e")->queue; }, 3s));
  first_roster(*e);  // taken off the relay before the flood
  // Sent in one go, before the connection can take any of them.
  {
    auto s = read_when_free(d, server_state);
    ASSERT_TRUE(s);
    // Nothing pumps the loop between the sends, so the connection can take none of them. The
    // channel keeps its last kRelayChannelSlots frames, and the 5 sent beyond that are lost, which
    // is the 5 in the log line. A roster still unread on the relay would have made it 6. The scope
    // then releases the state before the waits need it.
    for (std::size_t i = 0; i < kRelayChannelSlots + 5; ++i) (*s)->relay.send("frame-" + std::to_string(i));
  }
  EXPECT_TRUE(d.pump_until([&] { return !record_of("dev-e"); }, 5s));
  EXPECT_NE(d.err.str().find("[LocalSync] Broadcast lagged for dev-e by 5 frames; dropping the connection so it "
                             "reconnects and catches up"),
            std::string::npos)
      << d.err.str();
  EXPECT_EQ(next_text(*e), "<closed>");
}

// The leader's own handling of each frame behind a real admitted connection; the work of the kinds
// handled elsewhere is recorded.
class LeaderMessages : public AdmittedConnection {
 protected:
  AfterAdmission make_after() override {
    AdmissionSetup setup{d.host, server_state, "host-device", std::string(kOrgHash), d.sync_state()};
    auto work = std::make_shared<LeaderWork>();
    // One recorder serves three kinds of work: it notes the sender and the kind and answers ok.
    // What shows up in `worked` has therefore passed the handler's own checks. Acknowledgements
    // meant for the host go to `cleared` instead. The lambda is a coroutine and its captures live
    // in the lambda object, so the copies in `work` have to outlast each call.
    auto record = [this](const LeaderFrame& f) -> asio::awaitable<Status> {
      worked.emplace_back(f.peer_device_id, std::string(f.message.kind_name()));
      co_return ok();
    };
    work->follower_change = record;
    work->chat_envelope = record;
    work->chat_room_key = record;
    work->clear_outbox_entry = [this](const db::PoolHandle&, const std::string& message_id, const std::string& by) {
      cleared.emplace_back(message_id, by);
      return ok();
    };
    return serve_admitted_peers(setup, make_leader_message_handler(setup, work));
  }
  // Makes the used invitation, connects, waits for the record with its queue and reads the roster,
  // so that a test starts from a registered connection. The ask made at admission may still be on
  // its way; next_text puts it aside.
  std::unique_ptr<Ws> joined(const std::string& device, std::uint8_t fill) {
    crypto::Key32 secret{};
    secret.fill(fill);
    used_invitation(device, secret);
    auto ws = join(device, secret);
    EXPECT_TRUE(d.pump_until([&] { return record_of(device) && record_of(device)->queue; }, 3s));
    first_roster(*ws);
    return ws;
  }
  std::string sealed(const SyncMessage& inner) {
    // The channel key must already be in the host's store. This helper does not create one.
    auto key = org_key_store(*d.context).load_org_channel_key(kOrgHash);
    EXPECT_TRUE(key.found());
    return serialize_sync_message(*encrypt_sync_message(key.key.view(), kOrgHash, inner));
  }
  bool err_has(std::string_view line) { return d.err.str().find(line) != std::string::npos; }
  // The member the host holds for a connection, as a vouched directory row gives it.
  static asio::awaitable<void> member_of(SharedServerState state, std::string device, std::string user) {
    auto pending = state->write();
    auto s = co_await std::move(pending);
    // The index operator would make an empty record for a device that is not connected, so this is
    // for use after joined().
    s->connected[device].user_id = std::move(user);
  }

  std::vector<std::pair<std::string, std::string>> worked;
  std::vector<std::pair<std::string, std::string>> cleared;
};

TEST_F(LeaderMessages, APingMarksPresenceAndIsAnsweredPlainWithItsTimestamp) {
  auto a = joined("dev-a", 0x51);
  send_text(*a, serialize_sync_message(SyncMessage::make<MessageKind::Ping>({"2024-05-06T07:08:09.5+02:00", true})));
  // Parsed without opening, so a sealed answer would fail the next line. The original stamp must
  // come back as the same text with its +02:00 offset, and not converted to the host's clock.
  auto pong = parse_sync_message(next_text(*a));
  ASSERT_TRUE(pong && pong->get<MessageKind::Pong>());
  EXPECT_EQ(pong->get<MessageKind::Pong>()->original_timestamp, "2024-05-06T07:08:09.5+02:00");
  EXPECT_EQ(pong->get<MessageKind::Pong>()->timestamp, "2023-11-14T22:13:20+00:00") << "the host's clock, numeric offset";
  EXPECT_TRUE(record_of("dev-a")->is_away);
}

TEST_F(LeaderMessages, PatientDataInTheClearIsRefusedOnceTheKeyExistsAndTakenSealed) {
  auto a = joined("dev-a", 0x52);
  EntitySyncPayload row;
  row.entity_type = "patients";
  row.entity_id = "p1";
  const auto change = SyncMessage::make<MessageKind::EntitySync>(row);
  send_text(*a, serialize_sync_message(change));
  send_text(*a, sealed(change));
  // The frames of one connection are handled in order. Once the sealed copy is in `worked`, the
  // plain one before it has been judged too.
  ASSERT_TRUE(d.pump_until([&] { return !worked.empty(); }, 3s));
  EXPECT_EQ(worked, (std::vector<std::pair<std::string, std::string>>{{"dev-a", "EntitySync"}}))
      << "only the sealed copy reaches the change handling";
  EXPECT_TRUE(err_has("[LocalSync] Error handling message from dev-a: refusing plaintext entity-data frame from dev-a "
                      "(org channel key is established)"));
}

TEST_F(LeaderMessages, RefusalsThatKeepTheConnection) {
  auto a = joined("dev-a", 0x53);
  // Seven frames follow, of which the fifth and the last are accepted. Waiting for the second
  // entry in `worked` therefore means that the refused ones have been handled as well, and the
  // lines they leave can be looked for without another wait.
  send_text(*a, "{not a frame");
  send_text(*a, serialize_sync_message(SyncMessage::make<MessageKind::SyncRequest>({})));
  send_text(*a, serialize_sync_message(SyncMessage::make<MessageKind::PeerRoster>({})));
  ChatEnvelopePayload env;
  env.sender_device_id = "dev-z";
  send_text(*a, sealed(SyncMessage::make<MessageKind::ChatEnvelope>(env)));
  // The envelope is the same apart from its sender, so the sender alone decides between the drop
  // above and the acceptance here.
  env.sender_device_id = "dev-a";
  send_text(*a, sealed(SyncMessage::make<MessageKind::ChatEnvelope>(env)));
  // A key request is taken only as the asking connection's own.
  send_text(*a, sealed(SyncMessage::make<MessageKind::ChatRoomKeyRequest>({"room-1", "dev-z"})));
  send_text(*a, sealed(SyncMessage::make<MessageKind::ChatRoomKeyRequest>({"room-1", "dev-a"})));
  ASSERT_TRUE(d.pump_until([&] { return worked.size() >= 2; }, 3s));
  EXPECT_EQ(worked, (std::vector<std::pair<std::string, std::string>>{{"dev-a", "ChatEnvelope"},
                                                                      {"dev-a", "ChatRoomKeyRequest"}}));
  EXPECT_TRUE(err_has("[LocalSync] dropping a ChatRoomKeyRequest from dev-a: requesting_device_id dev-z does not "
                      "match"));
  EXPECT_TRUE(err_has("[LocalSync] Error handling message from dev-a: Invalid message: "));
  EXPECT_TRUE(err_has("[LocalSync] Error handling message from dev-a: SyncRequest is not handled by this hosting device"));
  EXPECT_TRUE(err_has("[LocalSync] dropping a ChatEnvelope from dev-a: sender_device_id dev-z does not match"));
  EXPECT_TRUE(record_of("dev-a")) << "still connected";
}

TEST_F(LeaderMessages, AFrameThatDoesNotOpenDropsTheConnectionForARekey) {
  auto a = joined("dev-a", 0x54);
  crypto::Key32 other{};
  other.fill(0x99);
  // Sealed under a key the host does not hold. It parses as an encrypted frame and fails at the
  // opening, which the host takes as a stale key on the client's side; the connection is dropped,
  // where other refused frames leave it open.
  const auto stale = encrypt_sync_message(other.view(), kOrgHash, SyncMessage::make<MessageKind::Ping>({}));
  send_text(*a, serialize_sync_message(*stale));
  EXPECT_EQ(next_text(*a), "<closed>");
  EXPECT_TRUE(err_has("[LocalSync] Error handling message from dev-a: Client frame is encrypted with a stale org "
                      "channel key: decrypt: "));
  EXPECT_TRUE(d.pump_until([&] { return !record_of("dev-a"); }, 3s));
}

TEST_F(LeaderMessages, ChatAcksClearTheHostsOutboxOrGoOnToTheirDevice) {
  auto a = joined("dev-a", 0x55);
  auto b = joined("dev-b", 0x56);
  // The fields are the message, the device that acknowledges and the device the acknowledgement is
  // for. m-1 is for the host and clears its outbox, m-2 goes on to dev-b, and m-3 says that dev-q
  // acknowledges although dev-a sent it, so it is dropped.
  send_text(*a, sealed(SyncMessage::make<MessageKind::ChatAck>({"m-1", "dev-a", "host-device"})));
  send_text(*a, sealed(SyncMessage::make<MessageKind::ChatAck>({"m-2", "dev-a", "dev-b"})));
  send_text(*a, sealed(SyncMessage::make<MessageKind::ChatAck>({"m-3", "dev-q", "dev-b"})));
  auto passed = open_frame(next_text(*b));
  ASSERT_TRUE(passed && passed->get<MessageKind::ChatAck>());
  EXPECT_EQ(*passed->get<MessageKind::ChatAck>(), (ChatAckPayload{"m-2", "dev-a", "dev-b"}));
  ASSERT_TRUE(d.pump_until([&] { return err_has("dropping a ChatAck from dev-a: by_device_id dev-q does not match"); }, 3s));
  EXPECT_EQ(cleared, (std::vector<std::pair<std::string, std::string>>{{"m-1", "dev-a"}}));
}

// A device tells the others only of its own member typing: a notice naming anyone else is neither
// shown here nor passed on.
TEST_F(LeaderMessages, ATypingNoticeIsShownAndPassedOnOnlyForTheSendingDevicesMember) {
  auto events = std::make_shared<RecordingEventSink>();
  // In place before the devices join, so the notices shown on the hosting device are recorded from
  // the first one on.
  d.context->events = events;
  auto a = joined("dev-a", 0x57);
  auto b = joined("dev-b", 0x58);
  // The join carried no member, so one is set here. dev-b is left without, which the last part of
  // the test relies on.
  d.run(member_of(server_state, "dev-a", "u-ana"));
  send_text(*a, sealed(SyncMessage::make<MessageKind::ChatTyping>({"room-1", "u-luis"})));
  send_text(*a, sealed(SyncMessage::make<MessageKind::ChatTyping>({"room-1", "u-ana"})));
  // The notice for u-luis was sent first. Had it been passed on, it would be the frame read here.
  auto passed = open_frame(next_text(*b));
  ASSERT_TRUE(passed && passed->get<MessageKind::ChatTyping>());
  EXPECT_EQ(passed->get<MessageKind::ChatTyping>()->user_id, "u-ana");
  EXPECT_TRUE(err_has("[LocalSync] dropping a ChatTyping from dev-a: user_id u-luis is not its member"));
  // dev-b's connection carries no member: whatever it says of typing is dropped.
  send_text(*b, sealed(SyncMessage::make<MessageKind::ChatTyping>({"room-1", "u-ana"})));
  ASSERT_TRUE(d.pump_until([&] { return err_has("dropping a ChatTyping from dev-b"); }, 3s));
  // The sink records other events too, so the typing notices are picked out by name before they
  // are compared.
  std::vector<std::string> shown;
  for (const auto& e : events->events())
    if (e.name == "chat://typing") shown.push_back(e.payload.dump());
  EXPECT_EQ(shown, (std::vector<std::string>{R"({"roomId":"room-1","userId":"u-ana"})"}));
}


// The hosting device's own work behind real admitted connections and a real database: changes
// applied and relayed, dropped, or refused back with the catch-up ask rules; pages it asked for;
// and its catch-up answers.
class LeaderWorkOnLoopback : public LeaderMessages {
 protected:
  AfterAdmission make_after() override {
    // These hooks go on the host before the server's coroutine starts, because SetUp calls this
    // function while it puts together the arguments for the server. From then on a change goes
    // through the program's own bridges into the test's database.
    d.host->bridges = &main::program_modules().bridges();
    std::shared_ptr<const Clock> clock = d.context->clock;
    // The hook owns a share of the clock, so it does not lean on the fixture to keep it alive.
    d.host->judge_device_removal = [clock](SharedServerState server, std::optional<std::string> token,
                                           std::string sender, std::string target, DirectedFrameSender send) {
      return judge_device_removal(std::move(server), clock, std::move(token), std::move(sender), std::move(target),
                                  std::move(send));
    };
    d.host->read_peer_cursor = [](const db::PoolHandle& p, const std::string& peer) {
      // The cursor is kept in two parts, the version and the change id at that version, and the
      // ask to a peer needs both.
      return PeerCursor{read_peer_cursor(p, peer), read_cursor_change_id(p, peer)};
    };
    AdmissionSetup setup{d.host, server_state, "host-device", std::string(kOrgHash), d.sync_state()};
    return serve_admitted_peers(setup, make_leader_message_handler(setup, make_leader_work(setup, pool)));
  }
  // last_name is the id, so reading it back tells which change was stored. The stamps name dev-a
  // whichever connection sends the change.
  static SyncMessage patient(const std::string& id, std::int64_t at = 1000) {
    const nlohmann::json row{{"first_name", "Ana"}, {"last_name", id}};
    return kalvoro::testing::entity_sync("patient", id, row,
                                         kalvoro::testing::stamps_of(row, kalvoro::testing::stamp_at(at), "dev-a"));
  }
  // The room decides what becomes of it. Without one the host has nothing to judge the message by
  // and answers with a refusal; with the id of a private room the frame is dropped and its sender
  // is told nothing.
  static SyncMessage chat_message(const std::string& id, std::optional<std::string> room) {
    nlohmann::json row{{"body", "hola"}};
    if (room) row["room_id"] = *room;
    return kalvoro::testing::entity_sync("chat_message", id, row,
                                         kalvoro::testing::stamps_of(row, kalvoro::testing::stamp_at(1000), "dev-a"));
  }
  // The frames the client receives, opened, up to and including the first that `last` accepts;
  // rosters are skipped, catch-up asks kept in `asks` as well.
  std::vector<SyncMessage> frames_until(Ws& ws, std::function<bool(const SyncMessage&)> last) {
    std::vector<SyncMessage> out;
    // The bound of 50 frames turns an answer that does not come among them into a failure instead
    // of a loop without end. What was passed on the way is returned too, so a test can compare the
    // whole sequence and not just its last frame.
    for (int i = 0; i < 50; ++i) {
      const std::string text = d.run(read_task(ws));
      if (text == "<closed>") {
        ADD_FAILURE() << "closed";
        return out;
      }
      auto m = open_frame(text);
      if (!m) {
        ADD_FAILURE() << "a frame that does not open: " << text;
        return out;
      }
      if (m->get<MessageKind::PeerRoster>()) continue;
      if (auto* ask = m->get<MessageKind::SyncRequest>()) asks.push_back(*ask);
      out.push_back(*m);
      if (last(out.back())) return out;
    }
    ADD_FAILURE() << "the frame looked for never came";
    return out;
  }
  static std::vector<std::string> kinds(const std::vector<SyncMessage>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.emplace_back(f.kind_name());
    return out;
  }
  static bool is_kind(const SyncMessage& m, MessageKind k) { return m.kind() == k; }
  std::string one(const std::string& query) {
    auto conn = pool->acquire();
    EXPECT_TRUE(conn.has_value());
    auto v = db::query_scalar<std::optional<std::string>>(conn->get(), query, std::optional<std::string>());
    return v && *v ? **v : std::string("<none>");
  }
  bool out_has(std::string_view line) { return d.out.str().find(line) != std::string::npos; }
};

TEST_F(LeaderWorkOnLoopback, AChangeIsAppliedAndRelayedWhileForbiddenAndPrivateOnesGoNowhere) {
  auto a = joined("dev-a", 0x61);
  auto b = joined("dev-b", 0x62);
  struct Dropped {
    std::string what;
    SyncMessage frame;
    std::string line;  // on standard output, or standard error when it begins with '!'
  };
  // The row named is the sender's own, so ownership cannot be what gets this frame dropped; that
  // it is a restore is.
  EntityRestorePayload restore{"org_device_keys", "dev-a", "2023-11-14T22:13:20+00:00", "dev-a", 1};
  EntityDeletePayload removal;
  removal.entity_type = "org_device_keys";
  removal.entity_id = "dev-q";
  removal.device_id = "dev-a";
  const std::vector<Dropped> dropped{
      {"another device's key row", kalvoro::testing::entity_sync("org_device_keys", "dev-z", {{"label", "x"}}, {}),
       "[LocalSync] dropped org_device_keys frame for dev-z from dev-a (a device may only write its own row, and a "
       "restore comes only from the leader)"},
      {"a restore of a key row", SyncMessage::make<MessageKind::EntityRestore>(restore),
       "[LocalSync] dropped org_device_keys frame for dev-a from dev-a (a device may only write its own row, and a "
       "restore comes only from the leader)"},
      {"a private room's message", chat_message("m-dm", "dm-room"),
       "[LocalSync] dropped member-scoped chat frame chat_message m-dm from dev-a (not stored, not relayed)"},
      {"another device's removal without a token", SyncMessage::make<MessageKind::EntityDelete>(removal),
       "![LocalSync] did not take the removal of dev-q from dev-a: "},
  };
  for (const auto& c : dropped) send_text(*a, sealed(c.frame));
  send_text(*a, sealed(patient("p1")));

  // b sees only the patient: nothing dropped was relayed before it.
  auto relayed = frames_until(*b, [](const SyncMessage&) { return true; });
  ASSERT_EQ(kinds(relayed), (std::vector<std::string>{"EntitySync"}));
  EXPECT_EQ(relayed[0].get<MessageKind::EntitySync>()->entity_id, "p1");
  EXPECT_EQ(one("SELECT last_name FROM patients WHERE id = 'p1'"), "p1");
  EXPECT_TRUE(d.pump_until([&] { return out_has("[LocalSync] relayed patient p1 from dev-a"); }, 3s));
  for (const auto& c : dropped) {
    // The mark '!' only says where to look and is cut off before the search.
    const bool on_err = c.line.front() == '!';
    const std::string line = on_err ? c.line.substr(1) : c.line;
    EXPECT_NE((on_err ? d.err.str() : d.out.str()).find(line), std::string::npos) << c.what;
  }
  EXPECT_EQ(one("SELECT id FROM chat_messages WHERE id = 'm-dm'"), "<none>");

  // Of the dropped frames only the refused removal answers its sender.
  auto told = frames_until(*a, [](const SyncMessage& m) { return is_kind(m, MessageKind::RemovalRefused); });
  // The relay and a connection's own queue are separate ways to the client, so a relayed change
  // may be read before the refusal that is looked for.
  for (const auto& k : kinds(told)) EXPECT_TRUE(k == "RemovalRefused" || k == "EntitySync") << k;
  EXPECT_EQ(told.back().get<MessageKind::RemovalRefused>()->device_id, "dev-q");
  EXPECT_EQ(read_when_free(d, server_state).value()->removal_refusals.size(), 1u);
}

TEST_F(LeaderWorkOnLoopback, ARefusedChangeIsToldBackAndAsksAgainAtMostOnceAMinute) {
  auto a = joined("dev-a", 0x63);
  auto b = joined("dev-b", 0x64);
  ASSERT_EQ(asks.size(), 2u) << "each device was asked on admission";
  asks.clear();

  // Asked on admission a moment ago: the refusal only defers the next ask.
  send_text(*a, sealed(chat_message("m-1", std::nullopt)));
  auto first = frames_until(*a, [](const SyncMessage& m) { return is_kind(m, MessageKind::ChangeRejected); });
  EXPECT_EQ(kinds(first), (std::vector<std::string>{"UndeliveredReport", "ChangeRejected"}));
  EXPECT_EQ(*first.back().get<MessageKind::ChangeRejected>(), (ChangeRejectedPayload{"chat_message", "m-1"}));
  EXPECT_TRUE(first.front().get<MessageKind::UndeliveredReport>()->entries.empty()) << "one failed pass is not five";
  EXPECT_TRUE(err_has("[LocalSync] leader could not apply chat_message m-1 from dev-a; not relaying it: no room came "
                      "with it to judge it by and the leader holds no such row"));
  EXPECT_EQ(one("SELECT CAST(failed_passes AS TEXT) FROM sync_stuck_changes WHERE peer_device_id = 'dev-a' AND entity_id = 'm-1'"),
            "1");
  EXPECT_TRUE(asks.empty());
  // The minute since the ask at admission is not over, so instead of an ask the refusal leaves
  // this mark. The next step of the test depends on it.
  EXPECT_TRUE(read_when_free(d, server_state).value()->catch_up_asks.at("dev-a").deferred);

  // The last page of the exchange turns the deferred ask into one ask.
  SyncResponsePayload last_page;
  last_page.sender_device_id = "dev-a";
  send_text(*a, sealed(SyncMessage::make<MessageKind::SyncResponse>(last_page)));
  // The ask is written on the connection while the report waits in its queue, so either may come first.
  auto asked = frames_until(*a, [](const SyncMessage& m) { return is_kind(m, MessageKind::SyncRequest); });
  // When the ask came first, the report is still unread. It has to be taken off here, or it would
  // stand at the head of the next sequence, which is compared as a whole.
  if (std::none_of(asked.begin(), asked.end(), [](const SyncMessage& m) { return is_kind(m, MessageKind::UndeliveredReport); }))
    asked = frames_until(*a, [](const SyncMessage& m) { return is_kind(m, MessageKind::UndeliveredReport); });
  EXPECT_EQ(asks.size(), 1u);
  EXPECT_FALSE(read_when_free(d, server_state).value()->catch_up_asks.at("dev-a").deferred);

  // A minute later a refusal asks at once.
  clock().advance(61s);
  send_text(*a, sealed(chat_message("m-2", std::nullopt)));
  auto second = frames_until(*a, [](const SyncMessage& m) { return is_kind(m, MessageKind::SyncRequest); });
  EXPECT_EQ(kinds(second), (std::vector<std::string>{"UndeliveredReport", "ChangeRejected", "SyncRequest"}));
  // One ask came from the last page and one from this refusal.
  EXPECT_EQ(asks.size(), 2u);

  // Nothing refused was relayed: b's next frame is the patient sent after them.
  send_text(*a, sealed(patient("p9")));
  auto relayed = frames_until(*b, [](const SyncMessage&) { return true; });
  ASSERT_EQ(kinds(relayed), (std::vector<std::string>{"EntitySync"}));
  EXPECT_EQ(relayed[0].get<MessageKind::EntitySync>()->entity_id, "p9");
}

TEST_F(LeaderWorkOnLoopback, APageWithMoreToFollowIsAppliedAndAskedAfterAtOnce) {
  auto a = joined("dev-a", 0x65);
  // Takes out the ask made at admission, so that what the page brings is counted alone.
  asks.clear();
  SyncResponsePayload page;
  page.changes.push_back(*patient("p-pulled").get<MessageKind::EntitySync>());
  page.current_version = 7;
  page.current_change_id = "c7";
  page.has_more = true;
  page.sender_device_id = "someone-else";  // the connection says who sent it
  send_text(*a, sealed(SyncMessage::make<MessageKind::SyncResponse>(page)));
  auto asked = frames_until(*a, [](const SyncMessage& m) { return is_kind(m, MessageKind::SyncRequest); });
  ASSERT_EQ(asks.size(), 1u) << "more to follow is asked for whatever the minute says";
  EXPECT_EQ(asks[0].since_version, 7);
  EXPECT_EQ(one("SELECT last_name FROM patients WHERE id = 'p-pulled'"), "p-pulled");
  // The cursor is stored under the device of the connection. The name written in the page gets
  // none, and a peer without a cursor reads as 0.
  EXPECT_EQ(read_peer_cursor(pool, "dev-a"), 7);
  EXPECT_EQ(read_peer_cursor(pool, "someone-else"), 0);
  EXPECT_TRUE(out_has("[LocalSync] page from dev-a: 1 changes, 0 deletions, 0 restorations, up to 7"));
}

// A directory row the host pulls in a page is judged at once, as a pushed one is, so the device it
// names is trusted before the host's next start; a page without one leaves the directory alone.
TEST_F(LeaderWorkOnLoopback, ADirectoryRowPulledInAPageHasTheDirectoryJudgedAgain) {
  // The counter is atomic and the hook owns a share of it, so a call from another thread, or one
  // that comes after this body has returned, still has something to count on.
  auto judged = std::make_shared<std::atomic<int>>(0);
  d.host->verify_device_directory = [judged](const db::PoolHandle&, const std::string& org, const std::string& own) {
    EXPECT_EQ(org, kOrgHash);
    EXPECT_EQ(own, "host-device");
    ++*judged;
  };
  auto a = joined("dev-a", 0x68);
  SyncResponsePayload rows_only;
  rows_only.sender_device_id = "dev-a";
  rows_only.current_version = 3;
  rows_only.changes.push_back(*patient("p-pulled").get<MessageKind::EntitySync>());
  send_text(*a, sealed(SyncMessage::make<MessageKind::SyncResponse>(rows_only)));
  SyncResponsePayload with_key = rows_only;
  with_key.current_version = 4;
  const nlohmann::json key_row{{"user_id", "u1"}, {"public_key_b64", "k"}};
  // Replaces the change copied from the first page, so the key row is the one thing in this page
  // that can bring the directory check about. A count of 1 after both pages means that the first
  // did not.
  with_key.changes = {*kalvoro::testing::entity_sync(
                           "org_device_keys", "dev-a", key_row,
                           kalvoro::testing::stamps_of(key_row, kalvoro::testing::stamp_at(1000), "dev-a"))
                           .get<MessageKind::EntitySync>()};
  send_text(*a, sealed(SyncMessage::make<MessageKind::SyncResponse>(with_key)));
  // Pages of one connection are taken in order: once the second is judged the first was done.
  ASSERT_TRUE(d.pump_until([&] { return judged->load() > 0; }, 10s)) << d.out.str() << "\n" << d.err.str();
  EXPECT_EQ(one("SELECT user_id FROM org_device_keys WHERE id = 'dev-a'"), "u1");
  EXPECT_EQ(judged->load(), 1);
}

TEST_F(LeaderWorkOnLoopback, ACatchUpAskIsAnsweredSealedFromTheHostsLog) {
  auto a = joined("dev-a", 0x66);
  auto b = joined("dev-b", 0x67);
  send_text(*a, sealed(patient("p1")));
  (void)frames_until(*b, [](const SyncMessage& m) { return is_kind(m, MessageKind::EntitySync); });
  // The host applies a change before it relays it. With the relayed frame seen by b, the change is
  // in the host's log, and an ask from version 0 must bring it back.
  SyncRequestPayload ask;
  ask.since_version = 0;
  send_text(*b, sealed(SyncMessage::make<MessageKind::SyncRequest>(ask)));
  // The raw text is kept because open_frame gives back the inner message and hides whether it was
  // sealed.
  std::optional<std::string> raw;
  for (int i = 0; i < 20 && !raw; ++i) {
    std::string text = d.run(read_task(*b));
    auto m = open_frame(text);
    if (m && m->get<MessageKind::SyncResponse>()) raw = text;
  }
  ASSERT_TRUE(raw);
  EXPECT_TRUE(parse_sync_message(*raw)->get<MessageKind::Encrypted>()) << "a catch-up page never leaves in the clear";
  const auto answer = *open_frame(*raw)->get<MessageKind::SyncResponse>();
  EXPECT_FALSE(answer.has_more);
  EXPECT_EQ(answer.sender_device_id, "host-device");
  EXPECT_TRUE(std::any_of(answer.changes.begin(), answer.changes.end(),
                          [](const EntitySyncPayload& c) { return c.entity_id == "p1"; }))
      << "the applied change is in the host's log";
  EXPECT_TRUE(out_has("[LocalSync] Received sync request from dev-b since version 0"));
  EXPECT_TRUE(out_has(fmt::format("[LocalSync] Sending sync response: {} changes, 0 deletions, 0 restorations, up to {} "
                                  "(more to follow: false)",
                                  answer.changes.size(), answer.current_version)));
}


// The hosting device with its attachment store: each connection asks its follower for the files the
// host's rows name and its store lacks, takes chunks only of what it asked for, and serves its own.
class AttachmentsOnLoopback : public LeaderWorkOnLoopback {
 protected:
  AfterAdmission make_after() override {
    (void)LeaderWorkOnLoopback::make_after();  // the host's hooks
    // The handler made by the base class is thrown away; the call above is for the hooks it puts
    // on the host. The store is opened on the same pool and handed over with the setup, and the
    // test keeps a share of it to look at what arrived.
    auto opened = db::open_attachment_store(*d.context, pool);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (opened) store = std::shared_ptr<db::SqlAttachmentStore>(std::move(*opened));
    AdmissionSetup setup{d.host, server_state, "host-device", std::string(kOrgHash), d.sync_state(), store};
    return serve_admitted_peers(setup, make_leader_message_handler(setup, make_leader_work(setup, pool)));
  }
  // Writes a document row that names an attachment and its digest. When the store holds no such
  // file, this row is what tells the host that it lacks one.
  void refer(const std::string& doc, const std::string& attachment, const std::string& digest) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->get()
                    .execute("INSERT INTO documents (id, filename, original_filename, file_type, file_size, "
                             "attachment_id, sha256) VALUES (?, 'f', 'f.pdf', 'pdf', 1, ?, ?)",
                             doc, attachment, digest)
                    .has_value());
  }
  static SyncMessage piece(const std::string& id, const Bytes& bytes, std::uint32_t index, std::uint32_t total) {
    // Chunks are cut by index: a file of kChunkBytes + 10 gives one full chunk and one of 10
    // bytes. The index must lie within the file, since the subtraction on the next line is
    // unsigned and would wrap around. Each chunk carries the digest of the whole file, not its
    // own.
    const std::size_t from = index * kChunkBytes;
    const std::size_t size = std::min(kChunkBytes, bytes.size() - from);
    return SyncMessage::make<MessageKind::AttachmentChunk>(AttachmentChunkPayload{
        id, sha256_hex_bytes(bytes), std::string("application/pdf"), index, total,
        base64_encode(std::span<const std::uint8_t>(bytes).subspan(from, size))});
  }
  // Raw texts up to the first whose opened frame `last` accepts.
  std::vector<std::string> raw_until(Ws& ws, const std::function<bool(const SyncMessage&)>& last) {
    // Like frames_until, but it returns the texts as they came, so a test can check that they were
    // sealed. Texts that do not open and rosters are passed over, though they count toward the 50.
    std::vector<std::string> out;
    for (int i = 0; i < 50; ++i) {
      std::string text = d.run(read_task(ws));
      auto m = open_frame(text);
      if (!m || m->get<MessageKind::PeerRoster>()) continue;
      out.push_back(std::move(text));
      if (last(*m)) return out;
    }
    ADD_FAILURE() << "the frame looked for never came";
    return out;
  }
  static bool is_sealed(const std::string& text) {
    auto parsed = parse_sync_message(text);
    return parsed && parsed->get<MessageKind::Encrypted>();
  }

  std::shared_ptr<db::SqlAttachmentStore> store;
};

TEST_F(AttachmentsOnLoopback, TheHostAsksForWhatItLacksTakesOnlyThatAndServesWhatItHolds) {
  ASSERT_TRUE(store);
  Bytes bytes(kChunkBytes + 10);
  // The sum is cut to a byte, so the contents vary along the file and pieces joined in the wrong
  // order would give another digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  // The row is there before the device joins, so the host finds the file lacking at admission.
  refer("doc-1", "att-lacked", sha256_hex_bytes(bytes));
  // Joined without waiting for the roster: the ask may come before it.
  crypto::Key32 secret{};
  secret.fill(0x68);
  used_invitation("dev-a", secret);
  auto a = join("dev-a", secret);
  const auto asked = frames_until(*a, [](const SyncMessage& m) { return is_kind(m, MessageKind::AttachmentRequest); });
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().get<MessageKind::AttachmentRequest>()->attachment_id, "att-lacked")
      << "asked at once after admission";

  send_text(*a, sealed(piece("att-other", bytes, 0, 2)));
  // The second piece is sent before the first, so the host has to place them by index and not by
  // arrival. The piece before these belongs to a file the host did not ask for.
  send_text(*a, sealed(piece("att-lacked", bytes, 1, 2)));
  send_text(*a, sealed(piece("att-lacked", bytes, 0, 2)));
  ASSERT_TRUE(d.pump_until([&] { return out_has("[LocalSync] attachment att-lacked pulled from follower"); }, 10s))
      << d.err.str();
  EXPECT_TRUE(err_has("[LocalSync] dropping attachment chunks for att-other from dev-a: not asked for on this "
                      "connection"));
  auto held = store->read("att-lacked");
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ(**held, bytes);
  EXPECT_EQ(*store->read("att-other"), std::nullopt);

  // What the host holds goes back sealed, in order; what it lacks is answered "not found", sealed too.
  send_text(*a, sealed(SyncMessage::make<MessageKind::AttachmentRequest>(AttachmentRequestPayload{"att-lacked"})));
  const auto served = raw_until(*a, [](const SyncMessage& m) {
    auto* c = m.get<MessageKind::AttachmentChunk>();
    // Indexes start at 0, so the last of 2 chunks has index 1. The pieces are then joined as they
    // arrive, and equal bytes show that they were served in order.
    return c && c->chunk_index + 1 == c->total_chunks;
  });
  Bytes joined_bytes;
  for (const auto& text : served) {
    auto m = open_frame(text);
    auto* c = m ? m->get<MessageKind::AttachmentChunk>() : nullptr;
    if (!c) continue;
    EXPECT_TRUE(is_sealed(text));
    auto part = base64_decode(c->data);
    ASSERT_TRUE(part.has_value());
    joined_bytes.insert(joined_bytes.end(), part->begin(), part->end());
  }
  EXPECT_EQ(joined_bytes, bytes);
  EXPECT_TRUE(out_has("[LocalSync] serving attachment att-lacked to dev-a (2 chunks)"));
  send_text(*a, sealed(SyncMessage::make<MessageKind::AttachmentRequest>(AttachmentRequestPayload{"att-unknown"})));
  const auto missing = raw_until(*a, [](const SyncMessage& m) { return is_kind(m, MessageKind::AttachmentNotFound); });
  ASSERT_FALSE(missing.empty());
  EXPECT_TRUE(is_sealed(missing.back())) << missing.back();
  EXPECT_EQ(open_frame(missing.back())->get<MessageKind::AttachmentNotFound>()->attachment_id, "att-unknown");
}


// A following device's client against the real hosting server: it signs with its stored secret, is
// admitted, asks for what it missed and gets the page, sends what its queue holds, and stops on its
// shutdown channel.
class FollowerClient : public LeaderWorkOnLoopback {
 protected:
  // Builds the start of a client and keeps the other ends in the fixture: client_stop ends it,
  // `outgoing` feeds its queue and client_state shows how far it is. Another call replaces all
  // three, so it is made once per test. The client shares the host's context, pool and sync state,
  // so both sides work on one database.
  ClientStart client(const std::string& device) {
    auto [stop_tx, stop_rx] = make_stop_channel();
    auto [out_tx, out_rx] = make_channel<SyncMessage>(kOutgoingQueueSlots);
    client_stop = std::move(stop_tx);
    outgoing = std::move(out_tx);
    client_state = std::make_shared<RwLocked<SyncClientState>>();
    ClientStart c;
    c.app = d.host;
    c.leader_address = "127.0.0.1";
    c.leader_port = port;
    c.device_id = device;
    c.org_hash = std::string(kOrgHash);
    c.device_name = "Recepción";
    c.pool = pool;
    // Records what the session passes on, already opened, and applies nothing. The test with the
    // program's own bridge replaces the whole of c.bridge.
    c.bridge.start = [this](const SyncBridgeSpawner&, SyncMessage m) { bridged.push_back(std::move(m)); };
    c.sync_state = d.sync_state();
    c.client_state = client_state;
    c.shutdown = std::move(stop_rx);
    c.outgoing = std::move(out_rx);
    return c;
  }
  // -1 means the state could not be read. The tests meet 1 on the first attempt, 2 once the
  // session is up and 0 after the client has ended.
  int phase() {
    auto c = read_when_free(d, client_state);
    return c ? (*c)->phase : -1;
  }
  bool bridged_kind(MessageKind k) {
    return std::any_of(bridged.begin(), bridged.end(), [&](const SyncMessage& m) { return m.kind() == k; });
  }

  // The next message on the queue, none when nothing comes within 5 s.
  static asio::awaitable<std::optional<SyncMessage>> next_message(Receiver<SyncMessage>& queue) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
    // The two waits race, and the one that loses is cancelled: index 0 is the queue and index 1
    // the timer. A queue that has been closed ends its wait with an error, which also gives none.
    auto got = co_await (queue.recv(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) co_return std::nullopt;
    auto [ec, m] = std::move(std::get<0>(got));
    if (ec) co_return std::nullopt;
    co_return std::move(m);
  }

  std::optional<StopSender> client_stop;
  std::optional<Sender<SyncMessage>> outgoing;
  SharedClientState client_state;
  std::vector<SyncMessage> bridged;
  bool client_ended = false;
};

TEST(SyncClientBackOff, DoublesFromOneSecondToFiveMinutesWithinAQuarterEitherWay) {
  // The seed is new in each run and is printed with a failure, so the same row of numbers can be
  // drawn again.
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 random(seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  // The delay doubles with the attempt: attempt 9 gives 1000 * 2^8 = 256000 ms. Attempt 10 would
  // give 512000 and is held at 300000. The largest 32-bit attempt is in the list because doubling
  // that often would run over.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> nominal{
      {1, 1000}, {2, 2000}, {3, 4000}, {9, 256000}, {10, 300000}, {22, 300000}, {4294967295u, 300000}};
  for (const auto& [attempt, base] : nominal) {
    // The second argument spreads the delay over the range around its base. 0 gives the lower end,
    // three quarters, and 2^63, the middle of the 64-bit range, gives the base itself. For attempt
    // 1 that is 750 and 1000 ms, with the upper end just short of 1250.
    EXPECT_EQ(reconnect_delay_ms(attempt, 0), base * 3 / 4) << attempt;
    EXPECT_EQ(reconnect_delay_ms(attempt, std::uint64_t{1} << 63), base) << "r = 1/2 is the nominal delay";
    for (int i = 0; i < 200; ++i) {
      const auto delay = reconnect_delay_ms(attempt, random());
      EXPECT_GE(delay, base * 3 / 4);
      EXPECT_LT(delay, base * 5 / 4);
    }
  }
}

TEST(SyncClientRefusal, TheReasonIsKeptOnlyWhenTheInterfaceKnowsIt) {
  EXPECT_EQ(compose_admission_refusal("revoked"),
            "ADMISSION_REFUSED:revoked: the device hosting sync did not let this device in");
  EXPECT_EQ(compose_admission_refusal("clock_out_of_step"),
            "ADMISSION_REFUSED:clock_out_of_step: the device hosting sync did not let this device in");
  // An empty reason and one with a capital are both unknown and come out as `refused`: the match
  // is by exact text.
  EXPECT_EQ(compose_admission_refusal(""), "ADMISSION_REFUSED:refused: the device hosting sync did not let this device in");
  EXPECT_EQ(compose_admission_refusal("Revoked"),
            "ADMISSION_REFUSED:refused: the device hosting sync did not let this device in");
  // A clock refusal names how far apart the clocks are, when the host told its own.
  EXPECT_EQ(compose_admission_refusal("clock_out_of_step", 400),
            "ADMISSION_REFUSED:clock_out_of_step: the device hosting sync did not let this device in (this device's "
            "clock is 400 s ahead of the host's)");
  // The sign gives the direction: 400 reads as ahead, -301 as 301 s behind.
  EXPECT_EQ(compose_admission_refusal("clock_out_of_step", -301),
            "ADMISSION_REFUSED:clock_out_of_step: the device hosting sync did not let this device in (this device's "
            "clock is 301 s behind the host's)");
  // The difference belongs to the clock refusal. With another reason it is given but not
  // mentioned.
  EXPECT_EQ(compose_admission_refusal("revoked", 400),
            "ADMISSION_REFUSED:revoked: the device hosting sync did not let this device in");
}

TEST_F(FollowerClient, ASignedFollowerIsAdmittedCatchesUpSendsItsQueueAndStops) {
  crypto::Key32 secret{};
  secret.fill(0x71);
  used_invitation("dev-f", secret);
  // The client takes its signing secret from this store, and the invitation above gives the host
  // the same bytes. Without this entry the client would send no signature, which is the case of
  // the next test.
  PeerSecretStore(d.context->keyring, process_peer_secret_cache())
      .store(kOrgHash, "dev-f", base64_encode(std::span<const std::uint8_t>(secret.data(), secret.size())), *d.host->log);
  asio::co_spawn(d.io, run_sync_client(client("dev-f")), [this](std::exception_ptr) { client_ended = true; });

  // Phase 2 is the client's own view and the record is the host's. The checks that follow look at
  // both sides, so both are waited for.
  ASSERT_TRUE(d.pump_until([&] { return phase() == 2 && record_of("dev-f"); }, 5s)) << d.err.str();
  EXPECT_EQ(read_when_free(d, client_state).value()->leader_device_id, "host-device");
  EXPECT_TRUE(out_has("[LocalSync] Connecting to leader at ws://127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(out_has("[LocalSync] Handshake complete with leader: host-device (peers: "));
  EXPECT_TRUE(out_has("[LocalSync] requesting catch-up from host-device since 0 (leader at "));
  EXPECT_EQ(record_of("dev-f")->device_name, "Recepción");
  // The host's answer, and its own ask for the follower's changes, reach the bridge opened.
  ASSERT_TRUE(d.pump_until([&] { return bridged_kind(MessageKind::SyncResponse) && bridged_kind(MessageKind::SyncRequest); }, 5s))
      << d.out.str();
  EXPECT_TRUE(out_has("[LocalSync] Received sync request from dev-f since version 0"));

  // What the queue holds goes out sealed and is taken by the host.
  ASSERT_EQ(outgoing->offer(patient("p-from-f")), OfferResult::Sent);
  ASSERT_TRUE(d.pump_until([&] { return out_has("[LocalSync] relayed patient p-from-f from dev-f"); }, 5s)) << d.err.str();
  EXPECT_EQ(one("SELECT last_name FROM patients WHERE id = 'p-from-f'"), "p-from-f");
  EXPECT_FALSE(err_has("refusing plaintext entity-data frame"));

  // A stop ends the session at once and the client in its wait.
  client_stop->offer(Unit{});
  // Dropping the sender after the offer is done in the tests whose session is still running, and
  // the log must then show both the session and the retry wait ending. The tests whose client is
  // already waiting to reconnect only offer.
  client_stop.reset();
  ASSERT_TRUE(d.pump_until([&] { return client_ended; }, 5s));
  EXPECT_TRUE(out_has("[LocalSync] Received shutdown signal"));
  EXPECT_TRUE(out_has("[LocalSync] Client shutting down during retry wait"));
  EXPECT_EQ(phase(), 0);
  EXPECT_TRUE(d.pump_until([&] { return !record_of("dev-f"); }, 5s)) << "the host saw it leave";
}

TEST_F(FollowerClient, AnUnsignedDeviceTheHostHoldsASecretForIsRefusedAndTriesAgain) {
  crypto::Key32 secret{};
  secret.fill(0x72);
  used_invitation("dev-g", secret);
  // No secret is stored for this device, so it connects without a signature, while the host holds
  // a secret for it and insists on one.
  asio::co_spawn(d.io, run_sync_client(client("dev-g")), [this](std::exception_ptr) { client_ended = true; });
  ASSERT_TRUE(d.pump_until([&] { return out_has("[LocalSync] Reconnecting in "); }, 5s)) << d.err.str();
  EXPECT_TRUE(err_has("[LocalSync] Connection error: Handshake error: UNAUTHORIZED - "));
  // Copies the text out, and the guard goes with the expression.
  const auto last_error = read_when_free(d, d.sync_state()).value()->last_error;
  ASSERT_TRUE(last_error);
  EXPECT_TRUE(last_error->starts_with("ADMISSION_REFUSED:")) << *last_error;
  // The refusal is kept as such, by the host that made it, for the status to say.
  const auto kept = read_when_free(d, d.sync_state()).value();
  // The state keeps the reason as a value, not as the text of the error, together with the address
  // and port of the host that gave it.
  EXPECT_EQ(kept->refusal, std::optional<HandshakeRefusal>(read_handshake_refusal("key_proof_failed")));
  EXPECT_EQ(kept->refused_by, "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(out_has("(attempt 1)")) << "a refused session still counts as connected: about a second";
  client_stop->offer(Unit{});
  ASSERT_TRUE(d.pump_until([&] { return client_ended; }, 5s));
  EXPECT_TRUE(out_has("[LocalSync] Client shutting down during retry wait"));
}

TEST_F(FollowerClient, ALeaderThatIsNotListeningIsAFailedConnectAndTheWaitGrows) {
  auto c = client("dev-h");
  // The system picks a free port, and closing the acceptor again leaves nobody listening on it.
  // The port has to be read before the close, while there is still an endpoint to ask.
  tcp::acceptor closed(d.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  c.leader_port = closed.local_endpoint().port();
  closed.close();
  // The host as discovery last heard it, a moment ago, beside another device.
  const std::string heard = "2026-01-01T00:00:00+00:00";
  // Both entries share one address and one last_seen. The second is one port higher and does not
  // lead, so a change made by address alone would show up on it as well.
  d.run(LanDevice::edit_of<LocalSyncState>(d.sync_state(), [&](LocalSyncState& s) {
    LanPeer host, other;
    host.device_id = "host-device";
    host.ip_address = "127.0.0.1";
    host.ws_port = c.leader_port;
    host.is_leader = true;
    host.last_seen = heard;
    other = host;
    other.device_id = "other";
    other.ws_port = static_cast<std::uint16_t>(c.leader_port + 1);
    other.is_leader = false;
    s.peers = {host, other};
  }));
  asio::co_spawn(d.io, run_sync_client(std::move(c)), [this](std::exception_ptr) { client_ended = true; });
  ASSERT_TRUE(d.pump_until([&] { return err_has("[LocalSync] Failed to connect: TCP connect failed: "); }, 5s));
  EXPECT_TRUE(out_has("(attempt 1)"));
  EXPECT_EQ(phase(), 1) << "the first attempt";
  // Nothing listens at the host's port on the first try nor on the next: its entry is left to the next
  // check of silent peers, the other device's is not touched.
  EXPECT_FALSE(out_has("Nothing listens at the host's sync port")) << "not on the first closed port alone";
  ASSERT_TRUE(d.pump_until([&] { return out_has("Nothing listens at the host's sync port"); }, 5s)) << d.out.str();
  EXPECT_TRUE(out_has("(attempt 2)"));
  const auto peers = read_when_free(d, d.sync_state()).value()->peers;
  ASSERT_EQ(peers.size(), 2u);
  // The entry is not removed: its last_seen is overwritten with a fixed mark, so the list still
  // has two peers.
  EXPECT_EQ(peers[0].last_seen, kHostNotListening);
  EXPECT_EQ(peers[1].last_seen, heard);
  client_stop->offer(Unit{});
  ASSERT_TRUE(d.pump_until([&] { return client_ended; }, 5s));
}

// A host whose port takes the connection but never answers the upgrade is a timeout, told apart
// from any other failed connect by its kind (the log names it as such).
TEST_F(FollowerClient, AHostThatNeverAnswersTheUpgradeIsATimeout) {
  auto c = client("dev-h");
  tcp::acceptor silent(d.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));  // listens, never accepts
  c.leader_port = silent.local_endpoint().port();
  asio::co_spawn(d.io, run_sync_client(std::move(c)), [this](std::exception_ptr) { client_ended = true; });
  // The system completes a TCP connect to a listening port even when nobody accepts it, so the
  // client gets as far as waiting for the upgrade. The wait has to outlast the client's own
  // deadline, hence the 10 s on top of it.
  ASSERT_TRUE(d.pump_until([&] { return err_has("[LocalSync] Connection timeout"); }, kConnectDeadline + 10s))
      << d.err.str();
  EXPECT_FALSE(err_has("[LocalSync] Failed to connect: timeout"));
  client_stop->offer(Unit{});
  ASSERT_TRUE(d.pump_until([&] { return client_ended; }, 5s));
}

// The follower's bridge as the program installs it: what the host relays and pages in is applied to
// the follower's database, and its answers and next asks go up the session's queue.
TEST_F(FollowerClient, TheProgramsBridgeAppliesWhatComesAndSendsItsAnswersUpTheQueue) {
  FollowerBridgeSetup setup;
  setup.context = d.context;
  setup.bridges = &main::program_modules().bridges();
  setup.executor = d.io.get_executor();
  const auto bridge = make_follower_bridge(setup);
  auto [up_tx, up_rx] = make_channel<SyncMessage>(kOutgoingQueueSlots);
  // The spawner is called directly, with no client and no connection. It gets the sending end of a
  // queue, and the test reads from the other end what a session would have sent to the host.
  SyncBridgeSpawner spawner{"dev-f", std::string(kOrgHash), std::make_shared<AsyncMutex>(), pool, nullptr, bridge,
                            up_tx, std::string("host-device"), std::nullopt};
  auto next_up = [&]() -> std::optional<SyncMessage> {
    // next_message gives up after 5 s, before the 10 s limit of d.run, so an answer that does not
    // come is a plain none for the test to report.
    return d.run(next_message(up_rx), 10s);
  };

  spawner(patient("p-relayed"));
  ASSERT_TRUE(d.pump_until([&] { return one("SELECT last_name FROM patients WHERE id = 'p-relayed'") == "p-relayed"; }, 5s))
      << d.err.str();

  SyncResponsePayload page;
  page.changes.push_back(*patient("p-paged").get<MessageKind::EntitySync>());
  page.current_version = 5;
  page.has_more = true;
  page.sender_device_id = "host-device";
  page.current_change_id = "chg-5";
  spawner(SyncMessage::make<MessageKind::SyncResponse>(std::move(page)));
  auto ask = next_up();
  ASSERT_TRUE(ask && ask->get<MessageKind::SyncRequest>()) << d.err.str();
  EXPECT_EQ(ask->get<MessageKind::SyncRequest>()->since_version, 5) << "more to follow: the next page is asked at once";
  // Read without another wait: the page is applied before the next one is asked for.
  EXPECT_EQ(one("SELECT last_name FROM patients WHERE id = 'p-paged'"), "p-paged");

  spawner(SyncMessage::make<MessageKind::SyncRequest>(SyncRequestPayload{}));
  auto answer = next_up();
  ASSERT_TRUE(answer && answer->get<MessageKind::SyncResponse>()) << d.err.str();
  EXPECT_EQ(answer->get<MessageKind::SyncResponse>()->sender_device_id, "dev-f");

  // Once the session's queue is gone nothing is sent and nothing fails.
  { auto gone = std::move(up_rx); }
  spawner(SyncMessage::make<MessageKind::SyncRequest>(SyncRequestPayload{}));
  // The condition never holds, so this simply runs the loop for 300 ms. A task that was going to
  // fail on the closed queue has that long to write its line.
  d.pump_until([] { return false; }, 300ms);
  EXPECT_EQ(d.err.str().find("Failed to process message"), std::string::npos) << d.err.str();
}

// The real client with the program's bridge: the host's ask at admission is answered from the
// follower's log through the session's queue, and the host takes that page.
TEST_F(FollowerClient, TheHostsAskIsAnsweredThroughTheProgramsBridge) {
  crypto::Key32 secret{};
  secret.fill(0x73);
  used_invitation("dev-b", secret);
  PeerSecretStore(d.context->keyring, process_peer_secret_cache())
      .store(kOrgHash, "dev-b", base64_encode(std::span<const std::uint8_t>(secret.data(), secret.size())), *d.host->log);
  FollowerBridgeSetup setup;
  setup.context = d.context;
  setup.bridges = &main::program_modules().bridges();
  setup.executor = d.io.get_executor();
  auto c = client("dev-b");
  // *outgoing is copied and so is a second sender on the queue this client empties. What the
  // bridge answers therefore leaves through the session, like anything else on its queue.
  c.bridge = SyncBridgeSpawner{"dev-b", std::string(kOrgHash), std::make_shared<AsyncMutex>(), pool, nullptr,
                               make_follower_bridge(setup), *outgoing, std::string("host-device"), std::nullopt};
  asio::co_spawn(d.io, run_sync_client(std::move(c)), [this](std::exception_ptr) { client_ended = true; });
  ASSERT_TRUE(d.pump_until([&] { return out_has("[LocalSync] page from dev-b"); }, 10s)) << d.out.str() << "\n" << d.err.str();
  // One copy is searched from both ends: the line occurs once when the first and the last find
  // meet at the same place.
  const std::string out = d.out.str();
  const std::string_view asked = "[LocalSync] asked dev-b for its changes since";
  EXPECT_NE(out.find(asked), std::string::npos);
  EXPECT_EQ(out.find(asked), out.rfind(asked)) << "the page answers the ask made at admission, not a later one";
  client_stop->offer(Unit{});
  client_stop.reset();
  ASSERT_TRUE(d.pump_until([&] { return client_ended; }, 5s));
}

// What a host played by the test saw: the numbers of the asks the client sent after its catch-up
// ask, in arrival order, and the pings between them.
struct PlayedHost {
  // Filled in the order of arrival, so comparing it with a counted list also checks the order.
  std::vector<std::int64_t> taken;
  int pings = 0;
  bool all_taken = false;
  bool ended = false;
};

class FollowerSession : public FollowerClient {
 protected:
  // since_version serves as a label here: the numbers let a test tell which ask arrived and in
  // what order.
  static SyncMessage ask(std::int64_t since) {
    SyncRequestPayload p;
    p.since_version = since;
    return SyncMessage::make<MessageKind::SyncRequest>(std::move(p));
  }
  // Admits the client without a key, writes `burst` asks numbered from 1 at once, then reads what
  // the client sends until `wanted` asks numbered above 1000 came, and on until the client leaves.
  asio::awaitable<void> play_host(tcp::acceptor& acceptor, int burst, std::size_t wanted, PlayedHost& seen) {
    // The acceptor and `seen` are references to variables of the test, so they have to outlive
    // this coroutine. The test waits for `ended` before it returns.
    auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(aec) << aec.message();
    if (aec) co_return;
    Ws ws(std::move(socket));
    auto [uec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(uec) << uec.message();
    if (uec) co_return;
    ws.read_message_max(kMaxWsMessageBytes);
    const crypto::Key32 challenge = crypto::generate_random_key();
    const std::string hello = serialize_sync_message(SyncMessage::make<MessageKind::HandshakeChallenge>(
        HandshakeChallengePayload{base64_encode(std::span<const std::uint8_t>(challenge.data(), challenge.size())), {}}));
    auto greeting = write_task(ws, hello);
    co_await std::move(greeting);
    auto reading = read_task(ws);
    const std::string handshake_text = co_await std::move(reading);
    auto handshake_frame = parse_sync_message(handshake_text);
    EXPECT_TRUE(handshake_frame && handshake_frame->get<MessageKind::Handshake>()) << handshake_text;
    HandshakeAckPayload ack;
    // The ack carries neither a sealed key nor a proof, so the session starts without a channel
    // key from this host.
    ack.device_id = "played-host";
    ack.peer_count = 2;
    const std::string ack_text = serialize_sync_message(SyncMessage::make<MessageKind::HandshakeAck>(ack));
    auto acking = write_task(ws, ack_text);
    co_await std::move(acking);
    // The burst is written without reading in between. The frames pile up on the client's side
    // while its queue is already filled and its pings fall due.
    for (int i = 1; i <= burst; ++i) {
      auto asking = write_task(ws, serialize_sync_message(ask(i)));
      co_await std::move(asking);
    }
    for (;;) {
      auto next = read_task(ws);
      const std::string text = co_await std::move(next);
      if (text == "<closed>") break;
      auto m = open_frame(text);
      EXPECT_TRUE(m.has_value()) << text;
      if (!m) continue;
      if (m->get<MessageKind::Ping>()) ++seen.pings;
      // The client's own catch-up ask comes first and starts from a low version. Counting from
      // above 1000 leaves it out and keeps the queued ones, which start at 1001.
      if (auto* a = m->get<MessageKind::SyncRequest>(); a && a->since_version > 1000) seen.taken.push_back(a->since_version);
      // Only a mark for the test. Reading goes on until the client leaves, so later pings are
      // still taken and the coroutine ends by the close.
      if (seen.taken.size() >= wanted) seen.all_taken = true;
    }
  }
};

// Everything that is ready at once, the host's frames, the queue toward it and pings due every
// millisecond, is taken, and each source in its own order.
TEST_F(FollowerSession, FramesQueuedMessagesAndPingsReadyTogetherAreAllTakenInTheirOrder) {
  constexpr int kBurst = 300;
  constexpr int kQueued = 60;
  tcp::acceptor acceptor(d.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto c = client("dev-q");
  // Turns the client away from the fixture's own server, which is running as well, and to the
  // played host.
  c.leader_port = acceptor.local_endpoint().port();
  c.ping_interval = 1ms;
  // Queued before the client starts, so the 60 messages are ready the moment the session opens.
  // Their numbers, 1001 to 1060, cannot be mixed up with the host's 1 to 300.
  for (int i = 1; i <= kQueued; ++i) ASSERT_EQ(outgoing->offer(ask(1000 + i)), OfferResult::Sent);
  PlayedHost seen;
  asio::co_spawn(d.io, play_host(acceptor, kBurst, kQueued, seen), [&seen](std::exception_ptr) { seen.ended = true; });
  asio::co_spawn(d.io, run_sync_client(std::move(c)), [this](std::exception_ptr) { client_ended = true; });

  ASSERT_TRUE(d.pump_until([&] { return seen.all_taken && bridged.size() >= kBurst; }, 10s))
      << "queued taken " << seen.taken.size() << ", frames bridged " << bridged.size() << "\n" << d.err.str();
  // The asks are picked out by kind, and their numbers must be exactly the host's 1 to 300: a
  // frame lost, doubled or out of turn breaks the comparison.
  std::vector<std::int64_t> frames;
  for (const auto& m : bridged) {
    if (auto* a = m.get<MessageKind::SyncRequest>()) frames.push_back(a->since_version);
  }
  std::vector<std::int64_t> sent(kBurst);
  std::iota(sent.begin(), sent.end(), 1);
  EXPECT_EQ(frames, sent) << "every frame of the host, in order";
  std::vector<std::int64_t> queued(kQueued);
  std::iota(queued.begin(), queued.end(), 1001);
  EXPECT_EQ(seen.taken, queued) << "every queued message, in order";
  EXPECT_GT(seen.pings, 1) << "the pings went on meanwhile";
  EXPECT_FALSE(err_has("not sent before the connection ended"));

  client_stop->offer(Unit{});
  client_stop.reset();
  ASSERT_TRUE(d.pump_until([&] { return client_ended && seen.ended; }, 5s));
  EXPECT_TRUE(out_has("[LocalSync] Received shutdown signal"));
}

// A follower with its own attachment store, against a host played by the test: at the start of its
// loop it asks for the file its rows name, stores it once checked, drops chunks it never asked for,
// and serves what it holds, sealed.
struct PlayedAttachmentHost {
  std::vector<std::string> asked;
  // Kept as they came, so the test can see that they were sealed before it opens them.
  std::vector<std::string> served_raw;
  bool ended = false;
};

class FollowerAttachments : public FollowerSession {
 protected:
  // Accepts the follower and answers its handshake as the played host; none when the connection fails.
  static asio::awaitable<std::optional<Ws>> greet(tcp::acceptor& acceptor) {
    // A connection that fails gives none and no failure of its own. The test then reports it
    // through the wait for the result that does not come.
    auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return std::nullopt;
    std::optional<Ws> ws(std::in_place, std::move(socket));
    auto [uec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (uec) co_return std::nullopt;
    ws->read_message_max(kMaxWsMessageBytes);
    const crypto::Key32 challenge = crypto::generate_random_key();
    const std::string hello = serialize_sync_message(SyncMessage::make<MessageKind::HandshakeChallenge>(
        HandshakeChallengePayload{base64_encode(std::span<const std::uint8_t>(challenge.data(), challenge.size())), {}}));
    auto greeting = write_task(*ws, hello);
    co_await std::move(greeting);
    auto reading = read_task(*ws);
    (void)co_await std::move(reading);
    HandshakeAckPayload ack;
    ack.device_id = "played-host";
    ack.peer_count = 2;
    auto acking = write_task(*ws, serialize_sync_message(SyncMessage::make<MessageKind::HandshakeAck>(ack)));
    co_await std::move(acking);
    co_return ws;
  }

  asio::awaitable<void> play(tcp::acceptor& acceptor, Bytes lacked, std::string held_id, PlayedAttachmentHost& seen) {
    auto greeting = greet(acceptor);
    std::optional<Ws> greeted = co_await std::move(greeting);
    if (!greeted) co_return;
    Ws& ws = *greeted;
    const std::string digest = sha256_hex_bytes(lacked);
    const auto piece = [&](std::string id, std::uint32_t index, std::uint32_t total) {
      // The lower of the two keeps the start within the file, so an index past the end gives an
      // empty piece and the size below cannot wrap around.
      const std::size_t from = std::min<std::size_t>(lacked.size(), index * kChunkBytes);
      const std::size_t size = std::min(kChunkBytes, lacked.size() - from);
      return sealed(SyncMessage::make<MessageKind::AttachmentChunk>(AttachmentChunkPayload{
          std::move(id), digest, std::nullopt, index, total,
          base64_encode(std::span<const std::uint8_t>(lacked).subspan(from, size))}));
    };
    for (;;) {
      auto next = read_task(ws);
      const std::string text = co_await std::move(next);
      if (text == "<closed>") break;
      auto m = open_frame(text);
      if (!m) continue;
      if (auto* request = m->get<MessageKind::AttachmentRequest>()) {
        seen.asked.push_back(request->attachment_id);
        // The condition counts the asks, so the answers below are sent once, for the first.
        if (seen.asked.size() > 1) continue;  // the sweep asks again until a first chunk came
        // The order matters: a chunk of a file that was not asked for, then the two halves with
        // the second one first, then two requests of the host's own, one for a file the follower
        // holds and one for a file it lacks. The answers to these two are what the test finds
        // first and second in served_raw.
        std::vector<std::string> answer;
        answer.push_back(piece("never-asked", 0, 1));
        answer.push_back(piece(request->attachment_id, 1, 2));
        answer.push_back(piece(request->attachment_id, 0, 2));
        answer.push_back(sealed(SyncMessage::make<MessageKind::AttachmentRequest>(AttachmentRequestPayload{held_id})));
        answer.push_back(sealed(SyncMessage::make<MessageKind::AttachmentRequest>(AttachmentRequestPayload{"nowhere"})));
        for (auto& t : answer) {
          auto writing = write_task(ws, std::move(t));
          co_await std::move(writing);
        }
      }
      if (m->get<MessageKind::AttachmentChunk>() || m->get<MessageKind::AttachmentNotFound>())
        seen.served_raw.push_back(text);
    }
  }
};

TEST_F(FollowerAttachments, TheSessionAsksStoresCheckedTakesOnlyWhatItAskedAndServesSealed) {
  auto opened = db::open_attachment_store(*d.context, pool);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  std::shared_ptr<db::SqlAttachmentStore> store(std::move(*opened));
  Bytes lacked(kChunkBytes + 3);
  for (std::size_t i = 0; i < lacked.size(); ++i) lacked[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const Bytes own{1, 2, 3, 4};
  auto held = store->store(own, std::string("image/png"));
  ASSERT_TRUE(held.has_value()) << held.error();
  // Names a file the store does not hold, with the digest of the bytes the played host will send.
  // The digest is what the arriving file is checked against. The second document names the file
  // just stored, so the follower lacks only the first.
  sql("INSERT INTO documents (id, filename, original_filename, file_type, file_size, attachment_id, sha256) VALUES "
      "('doc-f', 'f', 'f.pdf', 'pdf', 1, 'att-f', '" + sha256_hex_bytes(lacked) + "')");
  sql("INSERT INTO documents (id, filename, original_filename, file_type, file_size, attachment_id, sha256) VALUES "
      "('doc-own', 'g', 'g.png', 'png', 1, '" + held->id + "', '" + held->sha256 + "')");

  // The session serves and asks only with a copy of the practice's key.
  ASSERT_TRUE(org_key_store(*d.context).load_or_create_org_channel_key(kOrgHash).has_value());
  tcp::acceptor acceptor(d.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto c = client("dev-f");
  c.leader_port = acceptor.local_endpoint().port();
  c.attachments = store;
  PlayedAttachmentHost seen;
  asio::co_spawn(d.io, play(acceptor, lacked, held->id, seen), [&seen](std::exception_ptr) { seen.ended = true; });
  asio::co_spawn(d.io, run_sync_client(std::move(c)), [this](std::exception_ptr) { client_ended = true; });

  ASSERT_TRUE(d.pump_until([&] { return out_has("[LocalSync] attachment att-f replicated locally"); }, 10s))
      << "asked " << seen.asked.size() << "\n" << d.out.str() << "\n" << d.err.str();
  // The two requests were sent after the pieces, so their answers may still be on the way when the
  // file is stored.
  ASSERT_TRUE(d.pump_until([&] { return seen.served_raw.size() >= 2; }, 10s)) << d.err.str();
  ASSERT_FALSE(seen.asked.empty());
  EXPECT_EQ(seen.asked.front(), "att-f") << "asked at the start of the loop";
  auto stored = store->read("att-f");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, lacked);
  EXPECT_EQ(*store->read("never-asked"), std::nullopt);
  EXPECT_TRUE(err_has("[LocalSync] dropping attachment chunks for never-asked from the host: not asked for on this "
                      "connection"));
  for (const auto& text : seen.served_raw) EXPECT_TRUE(parse_sync_message(text)->get<MessageKind::Encrypted>()) << text;
  const auto chunk = open_frame(seen.served_raw[0]);
  ASSERT_TRUE(chunk && chunk->get<MessageKind::AttachmentChunk>());
  // The file has 4 bytes, so a single chunk carries it and the decoded data is the whole of it.
  EXPECT_EQ(base64_decode(chunk->get<MessageKind::AttachmentChunk>()->data).value(), own);
  EXPECT_EQ(chunk->get<MessageKind::AttachmentChunk>()->mime_type, "image/png");
  const auto missing = open_frame(seen.served_raw[1]);
  ASSERT_TRUE(missing && missing->get<MessageKind::AttachmentNotFound>());
  EXPECT_EQ(missing->get<MessageKind::AttachmentNotFound>()->attachment_id, "nowhere");

  client_stop->offer(Unit{});
  client_stop.reset();
  ASSERT_TRUE(d.pump_until([&] { return client_ended && seen.ended; }, 5s));
}

// A host played by the test that answers every request from what it holds, and remembers the asks.
struct HoldingHost {
  std::map<std::string, Bytes> files;
  std::vector<std::string> asked;
  bool ended = false;
};

class FollowerAttachmentRounds : public FollowerAttachments {
 protected:
  asio::awaitable<void> hold(tcp::acceptor& acceptor, HoldingHost& host) {
    auto greeting = greet(acceptor);
    std::optional<Ws> greeted = co_await std::move(greeting);
    if (!greeted) co_return;
    Ws& ws = *greeted;
    for (;;) {
      auto next = read_task(ws);
      const std::string text = co_await std::move(next);
      if (text == "<closed>") break;
      auto m = open_frame(text);
      if (!m) continue;
      const auto* request = m->get<MessageKind::AttachmentRequest>();
      if (!request) continue;
      host.asked.push_back(request->attachment_id);
      std::string answer;
      if (auto it = host.files.find(request->attachment_id); it != host.files.end()) {
        // A file is answered in one chunk, index 0 of 1, so this host is for files that fit a
        // single chunk; the ones here have 3 and 4 bytes. An id that is not in `files` is answered
        // as not found.
        answer = sealed(SyncMessage::make<MessageKind::AttachmentChunk>(AttachmentChunkPayload{
            request->attachment_id, sha256_hex_bytes(it->second), std::nullopt, 0, 1, base64_encode(it->second)}));
      } else {
        answer = sealed(SyncMessage::make<MessageKind::AttachmentNotFound>(AttachmentRequestPayload{request->attachment_id}));
      }
      auto writing = write_task(ws, std::move(answer));
      co_await std::move(writing);
    }
  }
};

TEST_F(FollowerAttachmentRounds, ARowArrivingMidSessionIsPulledAtTheNextSweepAndWhatArrivedIsNotAskedAgain) {
  auto opened = db::open_attachment_store(*d.context, pool);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  std::shared_ptr<db::SqlAttachmentStore> store(std::move(*opened));
  HoldingHost host;
  host.files["att-first"] = Bytes{1, 2, 3};
  host.files["att-later"] = Bytes{4, 5, 6, 7};
  // The digest is taken from host.files, so the file has to be put there before its row is
  // written. The index operator would make an empty file for an unknown id.
  const auto document = [&](const std::string& id, const std::string& attachment) {
    sql("INSERT INTO documents (id, filename, original_filename, file_type, file_size, attachment_id, sha256) VALUES "
        "('" + id + "', 'f', 'f.pdf', 'pdf', 1, '" + attachment + "', '" +
        sha256_hex_bytes(host.files[attachment]) + "')");
  };
  document("doc-first", "att-first");
  ASSERT_TRUE(org_key_store(*d.context).load_or_create_org_channel_key(kOrgHash).has_value());
  tcp::acceptor acceptor(d.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto c = client("dev-r");
  c.leader_port = acceptor.local_endpoint().port();
  c.attachments = store;
  asio::co_spawn(d.io, hold(acceptor, host), [&host](std::exception_ptr) { host.ended = true; });
  asio::co_spawn(d.io, run_sync_client(std::move(c)), [this](std::exception_ptr) { client_ended = true; });

  ASSERT_TRUE(d.pump_until([&] { return out_has("[LocalSync] attachment att-first replicated locally"); }, 10s))
      << d.out.str() << "\n" << d.err.str();
  // A row that arrives while the session runs names a file this device lacks.
  document("doc-later", "att-later");
  // The row was written straight into the database and no frame announced it, so the session finds
  // it when it next sweeps. The wait is one interval of the sweep and 10 s more.
  ASSERT_TRUE(d.pump_until([&] { return out_has("[LocalSync] attachment att-later replicated locally"); },
                           kAttachmentSweepInterval + 10s))
      << d.out.str() << "\n" << d.err.str();
  auto later = store->read("att-later");
  ASSERT_TRUE(later.has_value() && later->has_value());
  EXPECT_EQ(**later, host.files["att-later"]);
  // Each id stands here once: the sweep that found the second file did not ask for the first
  // again.
  EXPECT_EQ(host.asked, (std::vector<std::string>{"att-first", "att-later"}));

  client_stop->offer(Unit{});
  client_stop.reset();
  ASSERT_TRUE(d.pump_until([&] { return client_ended && host.ended; }, 5s));
}

// A follower that holds no channel key yet takes no patient data in the clear either: a played host
// sends a plain EntitySync beside a plain catch-up ask; only the ask reaches the bridge.
class KeylessFollower : public FollowerAttachments {
 protected:
  asio::awaitable<void> send_plain_rows(tcp::acceptor& acceptor, bool& ended) {
    auto greeting = greet(acceptor);
    std::optional<Ws> greeted = co_await std::move(greeting);
    if (!greeted) co_return;
    // A row without fields is enough, since the frame has to be refused for travelling in the
    // clear, before its contents matter.
    EntitySyncPayload row;
    row.entity_type = "patient";
    row.entity_id = "p-plain";
    auto rows = write_task(*greeted, serialize_sync_message(SyncMessage::make<MessageKind::EntitySync>(row)));
    co_await std::move(rows);
    // Sent after the row. The client takes frames in order, so once this ask has reached the
    // bridge the row before it has been judged, and its absence there means something.
    auto asking = write_task(*greeted, serialize_sync_message(ask(7)));
    co_await std::move(asking);
    for (;;) {
      auto next = read_task(*greeted);
      if (co_await std::move(next) == "<closed>") break;
    }
    ended = true;
  }
};

TEST_F(KeylessFollower, RefusesPatientDataInTheClear) {
  tcp::acceptor acceptor(d.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto c = client("dev-keyless");
  c.leader_port = acceptor.local_endpoint().port();
  bool host_ended = false;
  // The handler sets the mark as well, for the case that the greeting fails and the coroutine
  // returns early.
  asio::co_spawn(d.io, send_plain_rows(acceptor, host_ended), [&host_ended](std::exception_ptr) { host_ended = true; });
  asio::co_spawn(d.io, run_sync_client(std::move(c)), [this](std::exception_ptr) { client_ended = true; });
  ASSERT_TRUE(d.pump_until([&] { return bridged_kind(MessageKind::SyncRequest); }, 10s)) << d.err.str();
  EXPECT_FALSE(bridged_kind(MessageKind::EntitySync));
  EXPECT_TRUE(err_has("[LocalSync] refusing plaintext entity-data frame (patient data travels sealed only)"))
      << d.err.str();
  client_stop->offer(Unit{});
  client_stop.reset();
  ASSERT_TRUE(d.pump_until([&] { return client_ended && host_ended; }, 5s));
}

// The hosting device serving the practice to joiners that came with an invite code, and a real
// client joining that way.
class SnapshotServing : public FollowerClient {
 protected:
  void SetUp() override {
    FollowerClient::SetUp();
    // The server is already running at this point, so the name is set through the lock, by a task
    // on the loop.
    d.run(name_practice(server_state));
    sql("INSERT INTO patients (id, first_name, last_name, created_at, updated_at) VALUES ('p-served', 'Lucía', "
        "'Paredes', '2023-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00')");
  }
  static asio::awaitable<void> name_practice(SharedServerState state) {
    auto pending = state->write();
    auto s = co_await std::move(pending);
    s->organization_id = "test";  // whose org hash is kOrgHash
  }
  // Ends with either a completion or an error, next to the chunks that came before it. Both are
  // empty when the connection closed or neither came.
  struct Served {
    std::vector<SnapshotChunkPayload> chunks;
    std::optional<SnapshotCompletePayload> complete;
    std::optional<ErrorPayload> error;
  };
  // Sends a SnapshotRequest on `ws` and reads up to the completion or an error.
  Served ask(Ws& ws, std::optional<std::string> pubkey) {
    // Sent in the clear, since a joiner has no channel key yet. The device id in it does not
    // count: the host goes by the connection, and the claim is noted under the name of the
    // handshake.
    SnapshotRequestPayload request{std::nullopt, "ignored-id", std::nullopt, std::move(pubkey)};
    send_text(ws, serialize_sync_message(SyncMessage::make<MessageKind::SnapshotRequest>(std::move(request))));
    Served out;
    for (int i = 0; i < 200; ++i) {
      const std::string text = d.run(read_task(ws));
      if (text == "<closed>") {
        ADD_FAILURE() << "closed";
        return out;
      }
      auto m = open_frame(text);
      if (!m) continue;
      if (auto* c = m->get<MessageKind::SnapshotChunk>()) out.chunks.push_back(*c);
      if (auto* c = m->get<MessageKind::SnapshotComplete>()) {
        out.complete = *c;
        return out;
      }
      if (auto* e = m->get<MessageKind::Error>()) {
        out.error = *e;
        return out;
      }
    }
    ADD_FAILURE() << "neither a completion nor an error came";
    return out;
  }
  std::optional<SyncInvitation> invitation(const std::string& code) {
    auto found = find_invitation_by_code(pool, code);
    // A lookup that failed and a code that does not exist both give none.
    return found && *found ? std::optional<SyncInvitation>(**found) : std::nullopt;
  }
};

TEST_F(SnapshotServing, TheJoinerGetsThePracticeAndTheKeysSealedToItsKeyInCheckedPieces) {
  auto inv = create_invitation(pool, clock(), "host-device");
  ASSERT_TRUE(inv.has_value());
  const crypto::Key32 secret = crypto::generate_random_key();
  // The key bound here is also the one named in the request. The host compares the two and serves
  // nothing when they differ.
  auto j = join_by_code("joiner", inv->code, &secret);
  const Served served = ask(*j, crypto::x25519_public_key_b64(secret.view()));
  ASSERT_TRUE(served.complete) << (served.error ? served.error->message : d.err.str());
  ASSERT_FALSE(served.chunks.empty());
  // The code never travels back either, and the host notes whom it served and to which key.
  for (const auto& c : served.chunks) EXPECT_FALSE(c.invite_code);
  EXPECT_FALSE(served.complete->invite_code);
  // The note holds the invitation, the key the snapshot was sealed to and whether the completion
  // went out. The key is what a joiner that lost its connection has to prove before it is served
  // again.
  EXPECT_EQ(served_claim(pool, "joiner"),
            (ServedClaim{inv->id, crypto::x25519_public_key_b64(secret.view()), true}));
  for (std::size_t i = 0; i < served.chunks.size(); ++i) {
    EXPECT_EQ(served.chunks[i].chunk_index, i);
    EXPECT_EQ(served.chunks[i].total_chunks, served.chunks.size());
  }
  const auto& done = *served.complete;
  EXPECT_TRUE(done.snapshot_encrypted);
  EXPECT_FALSE(done.org_channel_key_b64) << "keys travel sealed only";
  EXPECT_FALSE(done.peer_auth_secret_b64);
  // The way back has three steps: the pieces are joined and held against the completion, the
  // result is read as a sealed envelope, and the envelope is opened with the joiner's private key.
  // Only then is it the document.
  SnapshotAssembly assembly;
  for (const auto& c : served.chunks) ASSERT_TRUE(assembly.keep(c));
  auto joined = assembly.finish(done);
  ASSERT_TRUE(joined.has_value()) << joined.error();
  // total_size counts the sealed envelope, not the document inside it.
  EXPECT_EQ(joined->size(), done.total_size);
  auto envelope = crypto::deserialize_sealed_envelope(std::string(joined->begin(), joined->end()));
  ASSERT_TRUE(envelope.has_value()) << envelope.error();
  auto plain = crypto::open_sealed_envelope(secret.view(), *envelope);
  ASSERT_TRUE(plain.has_value());
  auto document = deserialize_snapshot_data(std::string(plain->begin(), plain->end()));
  ASSERT_TRUE(document.has_value()) << document.error();
  EXPECT_NE(std::string(plain->begin(), plain->end()).find("p-served"), std::string::npos);

  // The keys come in an envelope of their own within the completion, sealed to the same recipient
  // key as the snapshot.
  auto keys_envelope = crypto::envelope_from_carrier(*done.sealed_keys_b64);
  ASSERT_TRUE(keys_envelope.has_value());
  auto keys_plain = crypto::open_sealed_envelope(secret.view(), *keys_envelope);
  ASSERT_TRUE(keys_plain.has_value());
  const auto keys = nlohmann::json::parse(keys_plain->begin(), keys_plain->end());
  const auto org_key = org_key_store(*d.context).load_org_channel_key(kOrgHash);
  ASSERT_TRUE(org_key.found());
  EXPECT_EQ(keys["org_channel_key_b64"], base64_encode(std::span<const std::uint8_t>(org_key.key.data(), 32)));
  const auto claimed = invitation(inv->code);
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(claimed->is_used);
  EXPECT_EQ(claimed->used_by_device, "joiner");
  // The secret handed over must be the one now on the claimed invitation, because the host checks
  // this device's later signatures against that row.
  EXPECT_EQ(keys["peer_auth_secret_b64"], one("SELECT auth_secret_b64 FROM sync_invitations WHERE code = '" +
                                              inv->code + "'"));
  EXPECT_TRUE(out_has("[LocalSync] Snapshot transfer complete for joiner"));

  // Not asked at admission, as it could not seal an answer yet: what the joiner logged before its
  // connection opened is asked for once its keys have gone out, sealed.
  std::optional<SyncRequestPayload> asked;
  for (int i = 0; i < 20 && !asked; ++i) {
    const std::string text = d.run(read_task(*j));
    if (text == "<closed>") break;
    EXPECT_EQ(text.find("\"SyncRequest\""), std::string::npos) << "never in the clear";
    if (auto m = open_frame(text))
      if (auto* r = m->get<MessageKind::SyncRequest>()) asked = *r;
  }
  ASSERT_TRUE(asked) << d.err.str();
  EXPECT_EQ(asked->since_version, 0);
  EXPECT_TRUE(out_has("[LocalSync] asked joiner for its changes since 0"));
}

// Serving that stops before the completion gives the claim back (the same code joins again), and
// the rate limit, a request naming another key than the handshake's, the missing key and a used code
// each have their answer.
TEST_F(SnapshotServing, RefusedRequestsAndTheClaimThatIsGivenBack) {
  auto inv = create_invitation(pool, clock(), "host-device");
  ASSERT_TRUE(inv.has_value());
  const crypto::Key32 secret = crypto::generate_random_key();
  auto j = join_by_code("joiner", inv->code, &secret);
  const std::string pub = crypto::x25519_public_key_b64(secret.view());
  const std::string other_key = crypto::x25519_public_key_b64(crypto::generate_random_key().view());

  // `wait` is how far the clock moves before the request, counted from the case before.
  struct Case {
    std::string what;
    std::optional<std::string> pubkey;
    std::chrono::seconds wait;
    std::string code;
    std::string message;
  };
  const std::string no_key =
      "A recipient public key is required to receive an encrypted snapshot; refusing to send patient data "
      "unencrypted.";
  // The waits add up to 0, 29, 30 and 60 s after the first request. The one at 29 s is turned away
  // by the rate limit, and the one a second later is judged again, so a request that was limited
  // does not start the 30 s anew. 31 bytes is one short of the 32 of an X25519 key.
  const std::vector<Case> cases{
      {"no key", std::nullopt, 0s, "SNAPSHOT_ENCRYPTION_REQUIRED", no_key},
      {"a key of 31 bytes, 29 s later", base64_encode(std::string(31, 'k')), 29s, "SNAPSHOT_RATE_LIMITED",
       "Snapshot requests are rate-limited; wait a few seconds before retrying."},
      {"a key of 31 bytes, 30 s after the first", base64_encode(std::string(31, 'k')), 1s,
       "SNAPSHOT_ENCRYPTION_REQUIRED", no_key},
      {"another key than the handshake bound", other_key, 30s, "SNAPSHOT_ENCRYPTION_REQUIRED", no_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock().advance(c.wait);
    const Served served = ask(*j, c.pubkey);
    ASSERT_TRUE(served.error);
    EXPECT_EQ(served.error->code, c.code);
    EXPECT_EQ(served.error->message, c.message);
    EXPECT_TRUE(served.chunks.empty());
    const auto held = invitation(inv->code);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->is_used) << "nothing was claimed, so the code is still good";
    EXPECT_FALSE(served_claim(pool, "joiner"));
  }
  EXPECT_TRUE(err_has("[LocalSync] Refusing snapshot: no valid recipient pubkey; will not send patient data in plaintext"));
  EXPECT_TRUE(err_has("[LocalSync] Refusing snapshot for joiner: its recipient key is not the one its handshake bound"));

  // Half a minute after the last judged request, so the limit does not stand in the way of the
  // good one.
  clock().advance(30s);
  ASSERT_TRUE(ask(*j, pub).complete);
  // Now used: by its claimer once more on the same connection.
  clock().advance(30s);
  Served again = ask(*j, pub);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->code, "SNAPSHOT_ERROR");
  EXPECT_EQ(again.error->message, "This invite code could not be claimed. Ask for a new code and try again.");
  EXPECT_EQ(served_claim(pool, "joiner"), (ServedClaim{inv->id, pub, true})) << "the earlier completion stands";
  // Another device proving the used code is not let in by it.
  const auto stranger = exchange([code = inv->code](const HandshakeChallengePayload& c) {
    auto hs = handshake("second-joiner");
    hs.invite_proof_b64 = make_invite_proof(code, kOrgHash, transcript_inputs(hs, c.challenge_b64));
    return frame(hs);
  });
  EXPECT_EQ(error_code_of(stranger), "UNAUTHORIZED");
}

#ifdef KALVORO_TEST_OVERRIDES
// A practice past the cap is refused by name (its details say "too_large" and the cap), nothing of
// it is sent, and the claim is given back: the same code is served once the practice fits.
TEST_F(SnapshotServing, APracticePastTheCapIsRefusedByNameAndItsCodeStaysGood) {
  auto inv = create_invitation(pool, clock(), "host-device");
  ASSERT_TRUE(inv.has_value());
  const crypto::Key32 secret = crypto::generate_random_key();
  auto j = join_by_code("joiner", inv->code, &secret);
  const std::string pub = crypto::x25519_public_key_b64(secret.view());

  ::setenv("KALVORO_TEST_SNAPSHOT_CAP_BYTES", "200", 1);
  // The cap is read from the environment on each call, so it is lowered around this one request
  // and is back to its normal size before the next. 200 bytes is less than the sealed practice of
  // this fixture takes.
  EXPECT_EQ(lan_snapshot_cap(), 200u);
  const Served refused = ask(*j, pub);
  ::unsetenv("KALVORO_TEST_SNAPSHOT_CAP_BYTES");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "SNAPSHOT_ERROR");
  EXPECT_TRUE(refused.error->message.starts_with("Snapshot is too large for LAN transfer (")) << refused.error->message;
  ASSERT_TRUE(refused.error->details);
  // The details name the cause and the cap as data, so the joiner does not have to read them out
  // of the message.
  EXPECT_EQ(refused.error->details->value, (nlohmann::json{{"snapshot", "too_large"}, {"cap_bytes", 200}}));
  EXPECT_TRUE(refused.chunks.empty());
  EXPECT_FALSE(refused.complete);
  const auto held = invitation(inv->code);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->is_used) << "the claim is given back for the file route";
  EXPECT_TRUE(err_has("[LocalSync] Refusing snapshot for joiner: Snapshot is too large for LAN transfer"));

  // Under the cap the same code is served.
  EXPECT_EQ(lan_snapshot_cap(), kMaxSnapshotBytes);
  // The refused request was judged, so it counts for the rate limit and 30 s have to pass before
  // the next.
  clock().advance(30s);
  ASSERT_TRUE(ask(*j, pub).complete);
}
#endif

// A joiner that died once the completion went out, before it kept its secret, comes back with its
// code and the key its snapshot was sealed to, proven: it is served again, under the same secret.
// Its code alone, the key replayed without its proof, or another key proven, lets nobody in; once it
// signs with the secret, its code and key no longer do either.
TEST_F(SnapshotServing, AClaimServedOnceIsServedAgainOnlyToTheHolderOfItsRecipientKey) {
  auto inv = create_invitation(pool, clock(), "host-device");
  ASSERT_TRUE(inv.has_value());
  const crypto::Key32 recipient = crypto::generate_random_key();
  const std::string pub = crypto::x25519_public_key_b64(recipient.view());
  // Opens the sealed keys with the recipient's private key and takes the device's secret out of
  // them. For use after a completion, which it reads without asking whether there is one.
  const auto secret_in = [&](const Served& served) -> std::string {
    auto envelope = crypto::envelope_from_carrier(*served.complete->sealed_keys_b64);
    EXPECT_TRUE(envelope.has_value());
    if (!envelope) return {};
    auto plain = crypto::open_sealed_envelope(recipient.view(), *envelope);
    EXPECT_TRUE(plain.has_value());
    if (!plain) return {};
    return nlohmann::json::parse(plain->begin(), plain->end())["peer_auth_secret_b64"].get<std::string>();
  };
  // A handshake of `device` with an invite proof, binding `rekey` and proving `prover`'s key.
  const auto attempt = [&](const std::string& device, const std::string& rekey,
                           const crypto::Key32* prover) {
    // The code's proof is good in each attempt. What varies is the public key bound in the
    // handshake and whose private key proves it, if any does, so a refusal comes down to the
    // recipient key.
    return exchange([&, device, rekey](const HandshakeChallengePayload& c) {
      auto hs = handshake(device);
      hs.rekey_pubkey_b64 = rekey;
      hs.invite_proof_b64 = make_invite_proof(inv->code, kOrgHash, transcript_inputs(hs, c.challenge_b64));
      if (prover)
        hs.recipient_key_proof_b64 =
            make_recipient_key_proof(prover->view(), *c.admission_pubkey_b64, transcript_inputs(hs, c.challenge_b64));
      return frame(hs);
    });
  };

  std::string first_secret;
  {
    // Lives in this block only. Its connection goes at the closing brace, after the snapshot was
    // received and before the device has signed with the secret.
    auto j = join_by_code("joiner", inv->code, &recipient);
    const Served served = ask(*j, pub);
    ASSERT_TRUE(served.complete) << (served.error ? served.error->message : d.err.str());
    first_secret = secret_in(served);
  }

  // The attack: the code proven again (as a passive listener cannot, but say it knew the code), the
  // recipient key replayed without its proof, or its own key proven.
  const crypto::Key32 attacker = crypto::generate_random_key();
  const std::string attacker_pub = crypto::x25519_public_key_b64(attacker.view());
  // The four attempts run while the list is being built, in the order written, and the loop then
  // only compares their outcomes.
  for (const auto& [what, got] :
       std::vector<std::pair<std::string, Exchange>>{{"the code alone", attempt("joiner", attacker_pub, nullptr)},
                                                     {"the key replayed", attempt("joiner", pub, nullptr)},
                                                     {"the key, proven by another", attempt("joiner", pub, &attacker)},
                                                     {"its own key proven", attempt("joiner", attacker_pub, &attacker)}}) {
    EXPECT_EQ(error_code_of(got), "UNAUTHORIZED") << what;
    EXPECT_EQ(admission_of(got), "key_proof_failed") << what;
  }
  // The refused attempts must not have given the invitation a new secret, or the joiner's own
  // would no longer match.
  EXPECT_EQ(one("SELECT auth_secret_b64 FROM sync_invitations WHERE id = '" + inv->id + "'"), first_secret);

  // The joiner itself, started again within the rate limit's 30 s, proves its key and is served.
  clock().advance(5s);
  {
    // The same code and key as the first time, now with the proof that this device holds the key.
    // The host serves the claim it already has on file.
    auto j = join_by_code("joiner", inv->code, &recipient, true);
    const Served served = ask(*j, pub);
    ASSERT_TRUE(served.complete) << (served.error ? served.error->message : d.err.str());
    EXPECT_FALSE(served.chunks.empty());
    EXPECT_EQ(secret_in(served), first_secret) << "the same secret: the device may have kept it already";
  }
  EXPECT_TRUE(out_has("[LocalSync] joiner never signed with its secret; its invitation is served again"));
  // Served twice, but still a single used invitation: coming back did not use up or create
  // another.
  EXPECT_EQ(one("SELECT CAST(COUNT(*) AS TEXT) FROM sync_invitations WHERE is_used = 1 AND used_by_device = 'joiner'"),
            "1");

  // It signs with what it kept: the claim is proven and its code and key let nothing in from then on.
  const auto kept = base64_decode(first_secret);
  // The size is checked before the bytes are taken as a 32-byte key.
  ASSERT_TRUE(kept && kept->size() == 32);
  const crypto::Key32 secret = crypto::Key32::from(*kept);
  { auto signed_in = join("joiner", secret); }
  // The signed handshake takes the note of the served claim away. The attempt below would have
  // been let in before it, with the right code and the right key proven, and is now asked for a
  // signature.
  EXPECT_FALSE(served_claim(pool, "joiner"));
  const auto refused = attempt("joiner", pub, &recipient);
  EXPECT_EQ(error_code_of(refused), "UNAUTHORIZED");
  EXPECT_EQ(refused.reply->get<MessageKind::Error>()->message, "Handshake signature required");
}

// The real client with a code: it asks for the snapshot instead of a catch-up, lays it in, keeps
// the channel key and its handshake secret, notes that it is bootstrapped and then catches up.
TEST_F(SnapshotServing, AClientWithACodeImportsTheSnapshotKeepsItsKeysAndThenCatchesUp) {
  auto inv = create_invitation(pool, clock(), "host-device");
  ASSERT_TRUE(inv.has_value());
  auto c = client("dev-new");
  // The code sends the client down the joining route. It has no stored secret to sign with, so it
  // proves the code and asks for the snapshot with a key of its own.
  c.invite_code = inv->code;
  asio::co_spawn(d.io, run_sync_client(std::move(c)), [this](std::exception_ptr) { client_ended = true; });
  ASSERT_TRUE(d.pump_until([&] { return out_has("[LocalSync] Snapshot imported: "); }, 20s))
      << d.out.str() << "\n" << d.err.str();
  EXPECT_TRUE(out_has("[LocalSync] Snapshot requested for onboarding (encrypted)"));
  ASSERT_TRUE(d.pump_until([&] { return out_has("[LocalSync] Received sync request from dev-new"); }, 5s))
      << d.out.str();
  EXPECT_TRUE(out_has("[LocalSync] Org channel key stored")) << d.out.str() << "\n" << d.err.str();
  EXPECT_TRUE(read_when_free(d, client_state).value()->snapshot_imported);
  // Host and client share one database in this fixture, so the mark the client writes can be read
  // from the host's pool.
  EXPECT_EQ(one("SELECT value FROM settings WHERE key = 'lan_sync_bootstrapped'"), "true");
  // The secret it keeps signs what the host checks against the claimed invitation.
  HandshakePayload hs = handshake("dev-new");
  // Any transcript will do here, as long as both sides sign the same one. HMAC-like comparison is
  // not needed beyond that: equal signatures mean equal secrets.
  const TranscriptInputs in = transcript_inputs(hs, "Y2hhbGxlbmdl");
  const auto signature = PeerSecretStore(d.context->keyring, process_peer_secret_cache()).sign(in);
  ASSERT_TRUE(signature);
  // The host's side of the comparison, read from the invitation that the client's snapshot request
  // claimed.
  const auto on_file = peer_auth_secret_on_file(pool, "dev-new", *d.host->log);
  ASSERT_TRUE(on_file);
  EXPECT_EQ(*signature, sign_handshake(on_file->view(), in));
  EXPECT_FALSE(read_when_free(d, d.sync_state()).value()->last_error);
  client_stop->offer(Unit{});
  client_stop.reset();
  ASSERT_TRUE(d.pump_until([&] { return client_ended; }, 5s)) << d.out.str() << "\n" << d.err.str();
}

}  // namespace
}  // namespace kalvoro::local_sync
